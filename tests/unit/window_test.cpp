// Window lists, target resolution, raise, descriptions and tracking over a scripted desktop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "live/window.hpp"
#include "live/window_list.hpp"
#include "live/window_ops.hpp"
#include "live/window_resolve.hpp"
#include "live/window_track.hpp"
#include "live/window_watcher.hpp"
#include "platform/fake/desktop.hpp"

namespace {

using platform::AppWindow;
using platform::Rect;
using platform::fake::AxNode;
using platform::fake::Window;

Window win(std::uint32_t id, std::optional<std::string> title, std::string app, std::int32_t pid,
           Rect frame = {0, 0, 800, 600}) {
  return Window{id, std::move(title), platform::OwningApp{std::move(app), pid}, frame, true, 0, {}};
}

struct Desk {
  std::shared_ptr<platform::fake::Desktop> desktop = std::make_shared<platform::fake::Desktop>();
  std::shared_ptr<platform::fake::Accessibility> ax =
      std::make_shared<platform::fake::Accessibility>();
  window::Desk d{desktop, ax};
  Desk() { desktop->displays = {{7, {0, 0, 1920, 1080}, 3840, 2160}}; }
};

std::vector<std::uint32_t> ids(const std::vector<platform::ContentWindow>& ws) {
  std::vector<std::uint32_t> out;
  for (const auto& w : ws) out.push_back(w.id);
  return out;
}

// The capturable windows: what counts, and the order they come in.
struct RealCase {
  const char* name;
  std::vector<Window> windows;
  std::vector<std::uint32_t> expected;
};

void PrintTo(const RealCase& c, std::ostream* os) {
  *os << c.name;
}

class RealWindows : public testing::TestWithParam<RealCase> {};

TEST_P(RealWindows, FilterAndOrder) {
  Desk k;
  k.desktop->windows = GetParam().windows;
  auto got = window::real_windows(k.d);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(ids(*got), GetParam().expected);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Window layered(Window w, std::int64_t layer, bool on_screen = true) {
  w.layer = layer;
  w.on_screen = on_screen;
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Window, RealWindows,
    testing::Values(
        RealCase{"limits_inclusive",
                 {win(1, "a", "A", 1, {0, 0, 400, 300}), win(2, "b", "B", 2, {0, 0, 399, 300}),
                  win(3, "c", "C", 3, {0, 0, 400, 299.5})},
                 {1}},
        RealCase{"nan_side_fails", {win(1, "a", "A", 1, {0, 0, kNaN, 600})}, {}},
        RealCase{"off_screen_and_other_layers_left_out",
                 {layered(win(1, "a", "A", 1), 0, false), layered(win(2, "b", "B", 2), 3),
                  layered(win(3, "c", "C", 3), -1), win(4, "d", "D", 4)},
                 {4}},
        RealCase{"untitled_after_every_titled",
                 {win(1, std::nullopt, "A", 1), win(2, "", "B", 2), win(3, "c", "C", 3)},
                 {3, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Window, RealWindowsFollowTheWindowOrderAndPutUnlistedLast) {
  Desk k;
  // The on-screen list leaves out windows that are not on screen there (the content says
  // otherwise): such a window sorts after every listed one, titled ones still first.
  k.desktop->windows = {win(1, "a", "A", 1), win(2, "b", "B", 2), win(3, "c", "C", 3)};
  k.desktop->list_available = false;
  auto got = window::real_windows(k.d);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), (std::vector<std::uint32_t>{1, 2, 3}));  // content order kept
  EXPECT_TRUE(window::window_order(k.d).empty());
}

TEST(Window, ContentFailures) {
  Desk k;
  k.desktop->granted = false;
  EXPECT_EQ(window::real_windows(k.d).error(), window::kNotAllowed);
  EXPECT_EQ(window::list_real(k.d).error(), window::kNotAllowed);
  EXPECT_EQ(window::list(k.d).error(), window::kNotAllowed);
  EXPECT_FALSE(window::current_frame(1, k.d));
  k.desktop->granted = true;
  k.desktop->content_error = "the X server does not answer";
  EXPECT_EQ(window::shareable_content(k.d).error(),
            "screen capture unavailable: the X server does not answer");
  auto r = window::resolve_source({window::TargetQuery::Screen{}}, k.d);
  EXPECT_EQ(r.error(), "screen capture unavailable: the X server does not answer");
}

TEST(Window, RectDebugForm) {
  EXPECT_EQ(window::debug({10, 0.5, 400, -3}),
            "Rect { x: 10.0, y: 0.5, width: 400.0, height: -3.0 }");
  EXPECT_EQ(window::debug({0.1, 1e-7, 1234.25, 0}),
            "Rect { x: 0.1, y: 1e-07, width: 1234.25, height: 0.0 }");
}

// Resolution: each rule, its choice and its exact log line.
struct ResolveCase {
  const char* name;
  window::TargetQuery query;
  std::vector<Window> windows;
  std::variant<std::uint32_t, std::string> expected;  // window id, or the error
  std::string log;                                    // "" for none
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<Window> base() {
  return {win(10, "Terminal \u2014 build", "XTerm", 100),
          win(11, "Inbox - Mail", "Thunderbird", 200),
          win(12, "Docs - Firefox", "firefox", 300),
          win(13, std::nullopt, "firefox", 300),
          win(14, "Tiny", "Tiny", 400, {0, 0, 399, 600}),
          layered(win(15, "Hidden", "XTerm", 100), 0, false),
          win(16, "\u00c9t\u00e9 \u00e0 Paris", "Photos", 500)};
}

window::TargetQuery hints(std::optional<std::string> app, std::optional<std::string> title,
                          std::vector<std::uint32_t> recent = {}) {
  return {window::TargetQuery::Hints{std::move(app), std::move(title), std::move(recent)}};
}

class Resolve : public testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, ChoosesAndLogs) {
  const auto& c = GetParam();
  Desk k;
  k.desktop->windows = c.windows;
  testing::internal::CaptureStdout();
  auto r = window::resolve_source(c.query, k.d);
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, c.log.empty() ? "" : c.log + "\n");
  if (const auto* id = std::get_if<std::uint32_t>(&c.expected)) {
    ASSERT_TRUE(r) << r.error();
    const auto* w = std::get_if<window::Source::Window>(&r->source.v);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->id, *id);
    EXPECT_EQ(r->target.id, *id);
    EXPECT_EQ(w->frame, r->target.frame);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::get<std::string>(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Window, Resolve,
    testing::Values(
        ResolveCase{"window_id", {window::TargetQuery::Window{11}}, base(), 11u, ""},
        ResolveCase{"window_id_too_small_is_gone",
                    {window::TargetQuery::Window{14}},
                    base(),
                    "that window is gone",
                    ""},
        ResolveCase{"window_id_off_screen_is_gone",
                    {window::TargetQuery::Window{15}},
                    base(),
                    "that window is gone",
                    ""},
        ResolveCase{"window_id_unknown",
                    {window::TargetQuery::Window{99}},
                    base(),
                    "that window is gone",
                    ""},
        ResolveCase{"title_anywhere_any_case", hints(std::nullopt, "INBOX"), base(), 11u, ""},
        ResolveCase{"title_unicode_case", hints(std::nullopt, "\u00c9T\u00c9 \u00c0"), base(), 16u,
                    ""},
        ResolveCase{"title_with_app_in_other_case", hints("FIREFOX", "docs"), base(), 12u, ""},
        ResolveCase{"title_of_another_app_does_not_match", hints("Photos", "inbox"), base(), 16u,
                    "[window] no title match for Some(\"inbox\"); using Photos's frontmost window "
                    "\"\u00c9t\u00e9 \u00e0 Paris\""},
        ResolveCase{"app_whole_name_frontmost", hints("xterm", "nothing"), base(), 10u,
                    "[window] no title match for Some(\"nothing\"); using XTerm's frontmost window "
                    "\"Terminal \u2014 build\""},
        ResolveCase{"app_prefix_is_no_match", hints("Thunder", std::nullopt), base(), 10u,
                    "[window] no match for app=Some(\"Thunder\") title=None; using frontmost "
                    "window \"Terminal \u2014 build\" (XTerm)"},
        ResolveCase{"recent_of_another_app_before_frontmost_rules",
                    hints("Nope", std::nullopt, {12}), base(), 12u,
                    "[window] using recently opened/changed window \"Docs - Firefox\" (firefox) "
                    "for app=Some(\"Nope\") title=None"},
        ResolveCase{"recent_of_the_app_first", hints("firefox", "zzz", {11, 13}), base(), 13u,
                    "[window] using recently opened/changed window \"\" (firefox) for "
                    "app=Some(\"firefox\") title=Some(\"zzz\")"},
        ResolveCase{"most_recent_wins", hints(std::nullopt, std::nullopt, {16, 11}), base(), 16u,
                    "[window] using recently opened/changed window \"\u00c9t\u00e9 \u00e0 Paris\" "
                    "(Photos) for app=None title=None"},
        ResolveCase{"recent_not_capturable_is_skipped", hints(std::nullopt, std::nullopt, {14, 15}),
                    base(), 10u, ""},
        ResolveCase{"no_hints_frontmost_silently", hints(std::nullopt, std::nullopt), base(), 10u,
                    ""},
        ResolveCase{
            "hints_quoted_with_escapes", hints("No\"pe", "a\\b\nc\td\x01"), base(), 10u,
            "[window] no match for app=Some(\"No\\\"pe\") title=Some(\"a\\\\b\\nc\\td\\u{1}\"); "
            "using frontmost window \"Terminal \u2014 build\" (XTerm)"},
        ResolveCase{"nothing_capturable",
                    hints("xterm", "x"),
                    {win(14, "Tiny", "Tiny", 400, {0, 0, 399, 600})},
                    "no capturable window on screen",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Window, ScreenInAnyCaseEvenWithATitle) {
  Desk k;
  k.desktop->windows = base();
  k.desktop->displays.push_back({8, {1920, 0, 1280, 1024}, 1280, 1024});
  for (auto q : {hints("SCREEN", "Inbox"), hints("sCrEeN", std::nullopt),
                 window::TargetQuery{window::TargetQuery::Screen{}}}) {
    auto r = window::resolve_source(q, k.d);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->target, (window::Target{"Screen", "", {0, 0, 1920, 1080}, 0, 0}));
    const auto* d = std::get_if<window::Source::Display>(&r->source.v);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d, (window::Source::Display{7, {0, 0, 1920, 1080}, 3840, 2160}));
  }
  // Only the word itself: "screens" is an application's name like any other.
  auto r = window::resolve_source(hints("screens", std::nullopt), k.d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target.id, 10u);
  k.desktop->displays.clear();
  EXPECT_EQ(window::resolve_source(hints("Screen", std::nullopt), k.d).error(), "no display");
}

// The tab walk over a scripted accessibility tree.
std::shared_ptr<AxNode> node(std::string name, std::string role, std::string subrole = "",
                             std::optional<std::string> title = std::nullopt,
                             std::vector<std::shared_ptr<AxNode>> children = {}) {
  auto n = std::make_shared<AxNode>();
  n->name = std::move(name);
  n->strings["AXRole"] = std::move(role);
  if (!subrole.empty()) n->strings["AXSubrole"] = std::move(subrole);
  if (title) n->strings["AXTitle"] = *title;
  n->lists["AXChildren"] = std::move(children);
  return n;
}

std::shared_ptr<AxNode> tab(std::string name, std::string title) {
  return node(std::move(name), "AXRadioButton", "AXTabButton", std::move(title));
}

std::shared_ptr<AxNode> app_with(std::vector<std::shared_ptr<AxNode>> tabs) {
  auto app = std::make_shared<AxNode>();
  app->name = "app";
  app->lists["AXWindows"] = {
      node("window", "AXWindow", "", "w", {node("bar", "AXGroup", "", {}, std::move(tabs))})};
  return app;
}

struct TabCase {
  const char* name;
  std::vector<std::shared_ptr<AxNode>> tabs;
  std::vector<std::string> presses;
};

void PrintTo(const TabCase& c, std::ostream* os) {
  *os << c.name;
}

class TabPhase : public testing::TestWithParam<TabCase> {};

TEST_P(TabPhase, PressesTheRightTab) {
  Desk k;
  k.desktop->windows = base();
  k.ax->applications[300] = app_with(GetParam().tabs);
  testing::internal::CaptureStdout();
  auto r = window::resolve_source(hints("Firefox", "Rust docs"), k.d);
  auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(k.ax->presses, GetParam().presses);
  EXPECT_EQ(out.find("[window] selected tab \"") == 0, !GetParam().presses.empty()) << out;
  EXPECT_EQ(k.ax->timeouts, (std::vector<std::pair<std::int32_t, double>>{{300, 1.0}}));
}

INSTANTIATE_TEST_SUITE_P(
    Window, TabPhase,
    testing::Values(TabCase{"last_that_begins_with_the_hint",
                            {tab("t1", "Rust docs - std"), tab("t2", "Learn Rust Docs here"),
                             tab("t3", "Other")},
                            {"t1 AXPress"}},
                    TabCase{"both_begin_the_second",
                            {tab("t1", "rust docs a"), tab("t2", "Rust Docs b")},
                            {"t2 AXPress"}},
                    TabCase{"none_begins_the_last_candidate",
                            {tab("t1", "my rust docs"), tab("t2", "your rust docs")},
                            {"t2 AXPress"}},
                    TabCase{"no_candidate_no_press", {tab("t1", "Other")}, {}},
                    TabCase{"web_content_and_tab_children_not_walked",
                            {node("web", "AXWebArea", "", {}, {tab("inweb", "Rust docs")}),
                             [] {
                               auto t = tab("outer", "elsewhere");
                               t->lists["AXChildren"] = {tab("inner", "Rust docs")};
                               return t;
                             }()},
                            {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Window, TabPhaseLogLineAndWhatFollows) {
  Desk k;
  k.desktop->windows = base();
  std::string long_title(70, 'x');
  k.ax->applications[300] = app_with({tab("t1", "RUST DOCS " + long_title)});
  testing::internal::CaptureStdout();
  auto r = window::resolve_source(hints("firefox", "Rust\"docs"), k.d);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_TRUE(k.ax->presses.empty());  // the hint with its quote matches nothing

  testing::internal::CaptureStdout();
  r = window::resolve_source(hints("firefox", "Rust docs"), k.d);
  auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  // 60 characters of the lowercased tab title; then the list is read again and, as the
  // scripted windows kept their titles, the app's frontmost window is chosen.
  EXPECT_EQ(out, "[window] selected tab \"rust docs " + std::string(50, 'x') +
                     "\" for title \"Rust docs\"\n"
                     "[window] no title match for Some(\"Rust docs\"); using firefox's frontmost "
                     "window \"Docs - Firefox\"\n");
  EXPECT_EQ(r->target.id, 12u);
}

TEST(Window, TabPhaseSkippedWhenAWindowShowsTheTitleOrAHintIsMissing) {
  Desk k;
  k.desktop->windows = base();
  k.ax->applications[300] = app_with({tab("t1", "Docs tab")});
  k.ax->applications[200] = app_with({tab("t2", "Inbox tab")});
  testing::internal::CaptureStdout();
  EXPECT_EQ(window::resolve_source(hints("firefox", "docs"), k.d)->target.id, 12u);
  EXPECT_EQ(window::resolve_source(hints(std::nullopt, "tab"), k.d)->target.id, 10u);
  EXPECT_EQ(window::resolve_source(hints("Nobody", "tab"), k.d)->target.id, 10u);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(k.ax->presses.empty());
  EXPECT_EQ(k.ax->reads, 0u);
}

TEST(Window, TabPhaseGoesOnAfterAFailedPressOrAMissingApplication) {
  Desk k;
  k.desktop->windows = {win(1, "one", "Browser", 301), win(2, "two", "browser", 302),
                        win(3, "three", "BROWSER", 303)};
  auto failing = app_with({tab("t1", "wanted")});
  failing->lists["AXWindows"][0]->lists["AXChildren"][0]->lists["AXChildren"][0]->press_fails =
      true;
  k.ax->applications[301] = failing;
  // 302 has no application element.
  k.ax->applications[303] = app_with({tab("t3", "wanted")});
  testing::internal::CaptureStdout();
  auto r = window::resolve_source(hints("browser", "Wanted"), k.d);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(k.ax->presses, (std::vector<std::string>{"t1 AXPress", "t3 AXPress"}));
}

TEST(Window, CollectTabsDepthLimit) {
  // A tab at depth 12 is examined; one at depth 13 is below the last listed children.
  auto chain = [](std::size_t tab_depth) {
    auto leaf = tab("deep", "t");
    for (std::size_t d = tab_depth; d > 0; --d) leaf = node("g", "AXGroup", "", {}, {leaf});
    return leaf;
  };
  for (auto [depth, found] : {std::pair{12u, true}, std::pair{13u, false}}) {
    Desk k;
    std::vector<window::Tab> tabs;
    window::collect_tabs({chain(depth)}, 0, tabs, k.d);
    EXPECT_EQ(tabs.size(), found ? 1u : 0u) << depth;
  }
}

TEST(Window, AxReadersGiveNothingOnWrongKinds) {
  Desk k;
  auto n = node("n", "AXGroup", "", "Title");
  platform::AxElement e{n};
  EXPECT_EQ(window::ax_string(e, "AXTitle", k.d), "Title");
  EXPECT_FALSE(window::ax_string(e, "AXChildren", k.d));  // an array, not a string
  EXPECT_FALSE(window::ax_string(e, "AXMissing", k.d));
  EXPECT_TRUE(window::ax_children(e, "AXTitle", k.d).empty());
  EXPECT_TRUE(window::ax_children(e, "AXMissing", k.d).empty());
}

// Raise: which of the application's windows, and the failures.
struct RaiseCase {
  const char* name;
  window::Target target;
  std::vector<AppWindow> windows;
  std::optional<std::uint32_t> raised;
  std::string error;
};

void PrintTo(const RaiseCase& c, std::ostream* os) {
  *os << c.name;
}

class Raise : public testing::TestWithParam<RaiseCase> {};

TEST_P(Raise, Chooses) {
  const auto& c = GetParam();
  Desk k;
  k.desktop->apps[42] = c.windows;
  auto r = window::raise(c.target, k.d);
  std::vector<std::string> actions{"forward 42"};
  if (c.raised) actions.push_back("raise " + std::to_string(*c.raised));
  EXPECT_EQ(k.desktop->actions, actions);
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    EXPECT_EQ(r.error(), c.error);
  }
}

const Rect kFrame{100, 100, 800, 600};

INSTANTIATE_TEST_SUITE_P(
    Window, Raise,
    testing::Values(RaiseCase{"first_exact_title",
                              {"App", "Doc", kFrame, 9, 42},
                              {{1, "doc", Rect{}}, {2, "Doc", Rect{}}, {3, "Doc", kFrame}},
                              2u,
                              ""},
                    RaiseCase{"frame_within_two_points",
                              {"App", "Other", kFrame, 9, 42},
                              {{1, "x", Rect{0, 0, 10, 10}}, {2, "y", Rect{102, 98, 802, 598}}},
                              2u,
                              ""},
                    RaiseCase{"frame_beyond_two_points",
                              {"App", "Other", kFrame, 9, 42},
                              {{1, "x", Rect{102.01, 100, 800, 600}}},
                              std::nullopt,
                              "window \"Other\" not found via Accessibility"},
                    RaiseCase{"later_title_beats_earlier_frame",
                              {"App", "Doc", kFrame, 9, 42},
                              {{1, "x", kFrame}, {2, "Doc", Rect{}}},
                              2u,
                              ""},
                    RaiseCase{"untitled_falls_back_to_first",
                              {"App", "", kFrame, 9, 42},
                              {{5, "x", Rect{}}, {6, std::nullopt, std::nullopt}},
                              5u,
                              ""},
                    RaiseCase{"unreadable_frames_never_match",
                              {"App", "T", kFrame, 9, 42},
                              {{5, "x", std::nullopt}},
                              std::nullopt,
                              "window \"T\" not found via Accessibility"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Window, RaiseFailures) {
  Desk k;
  EXPECT_EQ(window::raise({"App", "T", kFrame, 9, 42}, k.d).error(),
            "no accessibility element for app");
  EXPECT_TRUE(k.desktop->actions.empty());
  k.desktop->apps[42] = {{9, "T", kFrame}};
  k.desktop->refuse_raise = {9};
  EXPECT_EQ(window::raise({"App", "T", kFrame, 9, 42}, k.d).error(),
            "AXRaise failed (is Accessibility granted?)");
  // The application came forward all the same.
  EXPECT_EQ(k.desktop->actions, (std::vector<std::string>{"forward 42", "raise 9"}));
}

TEST(Window, CurrentFrameOfAnyKnownWindow) {
  Desk k;
  k.desktop->windows = base();
  EXPECT_EQ(window::current_frame(15, k.d), (Rect{0, 0, 800, 600}));  // off screen
  EXPECT_EQ(window::current_frame(14, k.d), (Rect{0, 0, 399, 600}));  // too small to capture
  EXPECT_FALSE(window::current_frame(99, k.d));
}

TEST(Window, Lists) {
  Desk k;
  k.desktop->windows = {
      win(1, std::nullopt, "A", 1), layered(win(2, "menu", "A", 1, {1, 2, 30, 40}), 101),
      win(3, "Big", "B", 2, {0.5, kNaN, 800, 600}), layered(win(4, "gone", "C", 3), 0, false),
      Window{5, "no app", std::nullopt, {0, 0, 500, 500}, true, 0, {}}};
  auto real = window::list_real(k.d);
  ASSERT_TRUE(real);
  // A NaN position does not keep a window out; only its size counts.
  EXPECT_EQ(*real,
            (std::vector<window::WindowInfo>{{3, "B", "Big"}, {5, "", "no app"}, {1, "A", ""}}));
  EXPECT_EQ(window::to_json((*real)[1]).dump(), R"({"id":5,"app":"","title":"no app"})");
  auto all = window::list(k.d);
  ASSERT_TRUE(all);
  EXPECT_EQ(
      all->dump(),
      R"([{"app":"A","frame":[0.0,0.0,800.0,600.0],"id":1,"layer":0,"pid":1,"title":""},)"
      R"({"app":"A","frame":[1.0,2.0,30.0,40.0],"id":2,"layer":101,"pid":1,"title":"menu"},)"
      R"({"app":"B","frame":[0.5,null,800.0,600.0],"id":3,"layer":0,"pid":2,"title":"Big"},)"
      R"({"app":"","frame":[0.0,0.0,500.0,500.0],"id":5,"layer":0,"pid":0,"title":"no app"}])");
}

// Popups: the test of one window against the target.
struct PopupCase {
  const char* name;
  window::Shown shown;
  bool counts;
};

void PrintTo(const PopupCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr std::int32_t kOwnPid = 1;
const window::Target kTarget{"App", "T", {100, 100, 1000, 1000}, 9, 42};

window::Shown shown(Rect b, std::int64_t layer = 0, std::int32_t pid = 77, double alpha = 1.0,
                    std::uint32_t number = 50) {
  return {"Other", layer, alpha, b, number, pid};
}

class PopupTest : public testing::TestWithParam<PopupCase> {};

TEST_P(PopupTest, Counts) {
  EXPECT_EQ(window::popups_in(GetParam().shown, kTarget, {60}, kOwnPid), GetParam().counts);
}

INSTANTIATE_TEST_SUITE_P(
    Window, PopupTest,
    testing::Values(
        PopupCase{"layer0_80x30", shown({200, 200, 80, 30}), true},
        PopupCase{"layer0_79_wide", shown({200, 200, 79, 30}), false},
        PopupCase{"layer3_8x8", shown({200, 200, 8, 8}, 3), true},
        PopupCase{"layer3_7_high", shown({200, 200, 8, 7}, 3), false},
        PopupCase{"menu_bar_strip", shown({0, 0, 3000, 20}, 25), false},
        PopupCase{"strip_below_top_counts", shown({0, 1, 3000, 20}, 25), false},
        PopupCase{"same_process_sheet_inside_any_size", shown({100, 100, 1000, 1000}, 0, 42), true},
        PopupCase{"same_process_sheet_1pt_out_large", shown({100, 101, 800, 1000}, 0, 42), false},
        PopupCase{"same_process_sheet_1pt_out_small", shown({100, 101, 500, 1000}, 0, 42), true},
        PopupCase{"other_app_60_percent", shown({100, 100, 600, 1000}), false},
        PopupCase{"other_app_below_60_percent", shown({100, 100, 599, 1000}), true},
        PopupCase{"touching_left_edge", shown({0, 200, 100, 100}), false},
        PopupCase{"touching_bottom_edge", shown({200, 1100, 100, 100}), false},
        PopupCase{"resident_overlay", shown({200, 200, 100, 100}, 3, 77, 1, 60), false},
        PopupCase{"own_process", shown({200, 200, 100, 100}, 0, kOwnPid), false},
        PopupCase{"transparent", shown({200, 200, 100, 100}, 0, 77, 0.009), false},
        PopupCase{"faint_but_visible", shown({200, 200, 100, 100}, 0, 77, 0.01), true},
        PopupCase{"large_menu_no_area_limit", shown({0, 50, 3000, 3000}, 101), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Window, PopupsAreTheWindowsInFrontOfTheTarget) {
  Desk k;
  auto pid = static_cast<std::int32_t>(::getpid());
  k.desktop->windows = {layered(win(1, "menu", "Menus", 5, {150, 150, 100, 100}), 101),
                        layered(win(2, "own", "Us", pid, {150, 150, 100, 100}), 101),
                        layered(win(3, "overlay", "Dock", 6, {150, 150, 100, 100}), 20),
                        win(9, "target", "App", 42, {100, 100, 1000, 1000}),
                        win(4, "behind", "Big", 7, {150, 150, 300, 300}),
                        Window{5, "no pid", std::nullopt, {150, 150, 100, 100}, true, 101, {}}};
  auto resident = window::resident_overlays(k.d);
  EXPECT_EQ(resident, (window::Overlays{1, 2, 3}));
  EXPECT_TRUE(window::popups(kTarget, {3}, k.d) ==
              (std::vector<window::Popup>{{"Menus", {150, 150, 100, 100}}}));
  EXPECT_TRUE(window::popups(kTarget, resident, k.d).empty());
  window::Target screen{"Screen", "", {0, 0, 1920, 1080}, 0, 0};
  EXPECT_TRUE(window::popups(screen, {}, k.d).empty());
  // A target no longer in the list: every entry is looked at, the target's own former window
  // (a sheet of its process inside its frame) and the one that was behind it included.
  auto gone = kTarget;
  gone.id = 99;
  std::vector<std::string> owners;
  for (const auto& p : window::popups(gone, {3}, k.d)) owners.push_back(p.owner);
  EXPECT_EQ(owners, (std::vector<std::string>{"Menus", "App", "Big"}));
}

// The watcher's memory.
std::vector<platform::ContentWindow> titled(
    std::vector<std::pair<std::uint32_t, std::optional<std::string>>> ws) {
  std::vector<platform::ContentWindow> out;
  for (auto& [id, t] : ws) out.push_back({id, t, std::nullopt, {}, true, 0});
  return out;
}

TEST(WindowWatcher, RemembersWhenWindowsAppearAndChange) {
  window::WindowWatcher w;
  w.update(titled({{1, "a"}, {2, std::nullopt}}), true, 1000);
  EXPECT_TRUE(w.changed_since(0).empty());  // there at the first poll
  w.update(titled({{1, "a"}, {2, std::nullopt}, {3, "new"}}), false, 2000);
  w.update(titled({{1, "b"}, {2, ""}, {3, "new"}}), false, 3000);  // none to empty: same title
  EXPECT_EQ(w.changed_since(0), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(w.changed_since(2001), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(w.changed_since(3001).empty());
  w.update(titled({{1, "c"}, {3, "new"}}), false, 4000);  // retitled twice: the latest
  EXPECT_EQ(w.seen.at(1).at, 4000u);
  EXPECT_EQ(w.seen.at(3).at, 2000u);
  EXPECT_FALSE(w.seen.contains(2));
  w.update(titled({{1, "c"}, {2, ""}, {3, "new"}}), false, 5000);  // back: new again
  EXPECT_EQ(w.changed_since(0), (std::vector<std::uint32_t>{2, 1, 3}));
}

TEST(WindowWatcher, ThreadPollsAndWaitsForTheFirstSuccessfulList) {
  Desk k;
  k.desktop->granted = false;  // no permission at start: nothing is listed, nothing marked
  k.desktop->windows = {win(1, "one", "A", 1)};
  auto w = window::WindowWatcher::spawn(k.d);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(w->mu);
    EXPECT_TRUE(w->seen.empty());
  }
  {
    std::lock_guard lock(k.desktop->mu);
    k.desktop->granted = true;
  }
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 60; ++i) {
      {
        std::lock_guard lock(w->mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(wait_for([&] { return w->seen.contains(1); }));
  EXPECT_TRUE(w->changed_since(0).empty());  // present at the first successful poll: time 0
  {
    std::lock_guard lock(k.desktop->mu);
    k.desktop->windows[0].title = "retitled";
  }
  ASSERT_TRUE(wait_for([&] { return w->seen.at(1).title == "retitled"; }));
  EXPECT_EQ(w->changed_since(0), (std::vector<std::uint32_t>{1}));
}

}  // namespace
