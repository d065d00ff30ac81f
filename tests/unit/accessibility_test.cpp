// The accessibility service of this machine (AT-SPI 2) against real clients: a GTK 3
// application on a private X display with its own session and accessibility buses. The
// focused-field probe classifies each focused widget; the notebook's page tabs are found as
// tab buttons with their titles and pressed; an application that stops answering costs the
// probe no more than its time-out.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "a11y_desktop.hpp"
#include "live/focus.hpp"
#include "platform/accessibility.hpp"
#include "platform/desktop.hpp"
#include "platform/permissions.hpp"

namespace {

using namespace std::chrono_literals;
using focus::Field;
using focus::Focus;

// The tab buttons under an element, with their titles, the way the session's tab walk finds
// them: no deeper than 12 levels, never into a tab or a web page.
std::vector<std::pair<std::string, platform::AxElement>> tabs_of(platform::Accessibility& ax,
                                                                 const platform::AxElement& app) {
  auto list = [&](const platform::AxElement& e, std::string_view name) {
    auto v = ax.attribute(e, name);
    auto* items = v ? std::get_if<std::vector<platform::AxElement>>(&*v) : nullptr;
    return items ? *items : std::vector<platform::AxElement>{};
  };
  std::vector<std::pair<std::string, platform::AxElement>> tabs;
  std::function<void(const platform::AxElement&, int)> walk = [&](const auto& e, int depth) {
    auto role = focus::string(ax, e, "AXRole");
    if (role == "AXRadioButton" && focus::string(ax, e, "AXSubrole") == "AXTabButton") {
      tabs.emplace_back(focus::string(ax, e, "AXTitle").value_or(""), e);
      return;
    }
    if (role == "AXWebArea" || depth > 11) return;
    for (const auto& child : list(e, "AXChildren")) walk(child, depth + 1);
  };
  for (const auto& window : list(app, "AXWindows")) walk(window, 0);
  return tabs;
}

// Whether the window list shows a window of that process whose title contains `part`.
bool window_titled(std::int32_t pid, const std::string& part) {
  auto content = platform::desktop()->shareable_content();
  if (!content) return false;
  for (const auto& w : content->windows)
    if (w.app && w.app->pid == pid && w.title && w.title->find(part) != std::string::npos)
      return true;
  return false;
}

// One desktop for the whole process: the accessibility service stays on the bus it first
// found for as long as the process lives.
struct DesktopEnvironment : ::testing::Environment {
  static inline A11yDesktop desktop;
  static inline std::string skip;
  void SetUp() override {
    if (!desktop.start(skip) && skip.empty()) skip = "the test desktop did not start";
  }
  void TearDown() override { desktop.stop(); }
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

class GtkApp : public ::testing::Test {
 protected:
  static inline LineChild app;
  static inline std::string skip;

  static void SetUpTestSuite() {
    skip = DesktopEnvironment::skip;
    if (!skip.empty()) return;
    if (!app.start({"/usr/bin/python3", GTK_FIELDS_APP}) || !app.expect("ready", 20s))
      skip = "the GTK test application did not start (python3-gi, gir1.2-gtk-3.0)";
  }

  static void TearDownTestSuite() { app.stop(); }

  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
  }

  void focus_on(const std::string& widget) {
    app.say("focus " + widget);
    ASSERT_TRUE(app.expect("focused " + widget, 5s));
  }
};

TEST_F(GtkApp, ProbeClassifiesEachFocusedWidget) {
  struct Case {
    std::string widget;
    std::optional<Field> field;
  };
  const std::vector<Case> cases = {
      {"entry", Field::Text}, {"password", Field::Password}, {"textview", Field::Text},
      {"combo", Field::Text}, {"button", std::nullopt},      {"password", Field::Password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.widget);
    focus_on(c.widget);
    // A native window has no page: a field comes without a host.
    EXPECT_EQ(focus::read(app.pid), (Focus{std::nullopt, c.field}));
  }
}

TEST_F(GtkApp, AFieldThatChangesKindIsReadAnew) {
  // "Show password" turns the field into plain text and back; no probe may answer from what
  // an earlier one saw.
  focus_on("password");
  EXPECT_EQ(focus::read(app.pid).field, Field::Password);
  app.say("reveal on");
  ASSERT_TRUE(app.expect("revealed on", 5s));
  EXPECT_EQ(focus::read(app.pid).field, Field::Text);
  app.say("reveal off");
  ASSERT_TRUE(app.expect("revealed off", 5s));
  EXPECT_EQ(focus::read(app.pid).field, Field::Password);
}

TEST_F(GtkApp, AnApplicationThatWentAwayIsNotProbedAgain) {
  LineChild other;
  ASSERT_TRUE(other.start({"/usr/bin/python3", GTK_FIELDS_APP}));
  ASSERT_TRUE(other.expect("ready", 20s));
  other.say("focus password");
  ASSERT_TRUE(other.expect("focused password", 5s));
  EXPECT_EQ(focus::read(other.pid).field, Field::Password);
  auto gone = other.pid;
  other.stop();
  EXPECT_EQ(focus::read(gone), Focus{});
  focus_on("entry");
  EXPECT_EQ(focus::read(app.pid).field, Field::Text);
}

TEST_F(GtkApp, ProbesOnSeveralThreadsAtOnceAllAnswer) {
  // The peer task's poll and the injector's check run on different threads.
  focus_on("password");
  std::vector<std::thread> threads;
  std::vector<Focus> got(4 * 25);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) got[t * 25 + i] = focus::read(i % 2 == 0 ? app.pid : 0);
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, (Focus{std::nullopt, Field::Password}));
}

TEST_F(GtkApp, ThePermissionHoldsWhereABusIsNamed) {
  EXPECT_TRUE(platform::accessibility_trusted());
}

TEST_F(GtkApp, ProcessZeroProbesTheApplicationWithTheKeyboard) {
  focus_on("password");
  EXPECT_EQ(focus::read(0), (Focus{std::nullopt, Field::Password}));
}

TEST_F(GtkApp, NotebookTabsAreTabButtonsThatAPressSelects) {
  auto ax = platform::accessibility();
  auto application = ax->application(app.pid);
  ASSERT_TRUE(application);
  ax->set_timeout(*application, 1.0);

  auto tabs = tabs_of(*ax, *application);
  std::vector<std::string> titles;
  for (const auto& [title, _] : tabs) titles.push_back(title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Sign in", "Billing settings", "Account security"}));
  ASSERT_EQ(tabs.size(), 3u);

  ASSERT_TRUE(ax->perform(tabs[2].second, "AXPress"));
  EXPECT_TRUE(app.expect("switched 2", 5s));
  app.say("page");
  EXPECT_TRUE(app.expect("page 2", 5s));

  // The window list, which chooses the session's window, sees the title the tab brought.
  EXPECT_TRUE(window_titled(app.pid, "Account security - Fields"));
  // An action the element does not offer fails.
  EXPECT_FALSE(ax->perform(tabs[0].second, "AXRaise"));
}

TEST_F(GtkApp, AnApplicationThatStopsAnsweringCostsNoMoreThanTheTimeOut) {
  focus_on("password");
  ASSERT_EQ(focus::read(app.pid).field, Field::Password);
  app.say("hang 3");
  ASSERT_TRUE(app.expect("hanging", 5s));
  auto t0 = std::chrono::steady_clock::now();
  auto got = focus::read(app.pid);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got, Focus{});
  // The first call into the application gives up within its 0.25 s; libatspi's own default
  // is 0.8 s (15 s for an application it has just met), and its wait on a direct connection
  // can run to twice the time-out it is given.
  EXPECT_LT(took, 400ms);
}

// Chromium with renderer accessibility on the same kind of desktop, showing pages that a
// local server serves at an upper-case host with a port. Each test starts its own browser.
class ChromiumPage : public ::testing::Test {
 protected:
  PageServer pages;
  Chromium chromium;
  pid_t browser = -1;

  void SetUp() override {
    if (!Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
    if (!DesktopEnvironment::skip.empty()) GTEST_SKIP() << DesktopEnvironment::skip;
    ASSERT_TRUE(DesktopEnvironment::desktop.switch_accessibility_on());
    // The deep page's field sits under 70 labelled groups: its web area is further up than
    // the probe looks.
    std::string deep = "<!doctype html><title>Deep form</title>";
    for (int i = 0; i < 70; ++i)
      deep += "<div role=group aria-label=\"level " + std::to_string(i) + "\">";
    deep += "<input type=password autofocus>";
    for (int i = 0; i < 70; ++i) deep += "</div>";
    ASSERT_TRUE(pages.start(DesktopEnvironment::desktop.runtime / "site",
                            {{"login.html",
                              "<!doctype html><title>Sign in</title><form><input name=user>"
                              "<input type=password autofocus></form>"},
                             {"deep.html", deep},
                             {"choice.html",
                              "<!doctype html><title>Plan</title><select autofocus>"
                              "<option>monthly<option>yearly</select>"},
                             {"suggest.html",
                              "<!doctype html><title>City</title><input list=cities autofocus>"
                              "<datalist id=cities><option>Oslo<option>Bergen</datalist>"}}))
        << "the page server did not start";
  }

  void TearDown() override {
    chromium.stop();
    pages.stop();
  }

  void open(const std::vector<std::string>& names) {
    std::vector<std::string> urls;
    for (const auto& n : names) urls.push_back(pages.base + n);
    chromium.open(DesktopEnvironment::desktop.runtime / "profile", urls);
    browser = chromium.pid;
  }

  // The probe's answer once the page's field has the focus (the browser takes a while to
  // start and build its tree); the last answer when it never does.
  Focus settled(std::int32_t pid) {
    Focus got;
    for (int i = 0; i < 150; ++i) {
      got = focus::read(pid);
      if (got.field) return got;
      std::this_thread::sleep_for(200ms);
    }
    return got;
  }
};

TEST_F(ChromiumPage, PasswordFieldGivesTheLowerCaseHostWithoutPort) {
  open({"login.html"});
  EXPECT_EQ(settled(browser), (Focus{"localhost", Field::Password}));
  EXPECT_EQ(focus::read(0), (Focus{"localhost", Field::Password}));
}

TEST_F(ChromiumPage, ATextFieldWithSuggestionsIsATextField) {
  open({"suggest.html"});
  EXPECT_EQ(settled(browser), (Focus{"localhost", Field::Text}));
}

TEST_F(ChromiumPage, ADropDownListIsNoTextField) {
  open({"choice.html"});
  // Once the list has the focus (the browser takes a while to start), the probe finds no field.
  auto ax = platform::accessibility();
  std::optional<std::string> role;
  for (int i = 0; i < 150 && role != "AXPopUpButton"; ++i) {
    std::this_thread::sleep_for(200ms);
    auto app = ax->application(browser);
    auto v = app ? ax->attribute(*app, "AXFocusedUIElement") : std::nullopt;
    if (v && std::holds_alternative<platform::AxElement>(*v))
      role = focus::string(*ax, std::get<platform::AxElement>(*v), "AXRole");
  }
  ASSERT_EQ(role, "AXPopUpButton");
  EXPECT_EQ(focus::read(browser), Focus{});
}

TEST_F(ChromiumPage, AFieldTooDeepForTheWalkTakesTheWindowsDocument) {
  open({"deep.html"});
  EXPECT_EQ(settled(browser), (Focus{"localhost", Field::Password}));

  // The web area really is out of the probe's reach: more than 63 parents up.
  auto ax = platform::accessibility();
  auto app = ax->application(browser);
  ASSERT_TRUE(app);
  auto v = ax->attribute(*app, "AXFocusedUIElement");
  ASSERT_TRUE(v && std::holds_alternative<platform::AxElement>(*v));
  auto e = std::get<platform::AxElement>(*v);
  int up = 0;
  while (focus::string(*ax, e, "AXRole") != "AXWebArea") {
    auto parent = ax->attribute(e, "AXParent");
    ASSERT_TRUE(parent && std::holds_alternative<platform::AxElement>(*parent)) << up;
    e = std::get<platform::AxElement>(*parent);
    ++up;
  }
  EXPECT_GT(up, 63);
}

TEST_F(ChromiumPage, ATabOfTheTabStripIsFoundAndPressed) {
  open({"login.html", "deep.html"});
  ASSERT_TRUE(settled(browser).field);
  auto ax = platform::accessibility();
  auto app = ax->application(browser);
  ASSERT_TRUE(app);
  ax->set_timeout(*app, 1.0);
  auto tabs = tabs_of(*ax, *app);
  ASSERT_EQ(tabs.size(), 2u);
  // Chromium's tab names carry more than the page title.
  auto deep = std::find_if(tabs.begin(), tabs.end(),
                           [](auto& t) { return t.first.find("Deep form") != std::string::npos; });
  ASSERT_NE(deep, tabs.end());
  bool was_showing = window_titled(browser, "Deep form");
  ASSERT_TRUE(ax->perform(deep->second, "AXPress"));
  bool now_showing = false;
  for (int i = 0; i < 50 && !now_showing; ++i) {
    std::this_thread::sleep_for(100ms);
    now_showing = window_titled(browser, "Deep form");
  }
  EXPECT_FALSE(was_showing);
  EXPECT_TRUE(now_showing);
}

}  // namespace
