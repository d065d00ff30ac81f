// The injector, its thread and the clipboard over scripted devices: what each message posts,
// the decisions of fill and login, the focus guard's pacing, and the clipboard's caps,
// markers and watcher.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "live/clipboard.hpp"
#include "live/injector.hpp"
#include "live/input.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/input.hpp"

namespace {

using namespace std::chrono_literals;
using platform::KeyEvent;
using platform::MouseEvent;
using platform::ScrollEvent;
using protocol::Button;
using protocol::InputMessage;
using protocol::PointerPhase;
using protocol::ScrollPhase;
using M = InputMessage;

// The frame starts at (100, 50) and is 400 wide and 500 tall, so the normalised point (0.5, 0.5)
// maps to (100 + 200, 50 + 250) = (300, 300).
const window::Rect kFrame{100, 50, 400, 500};

struct Fixture : testing::Test {
  // Records every posted event; its fail_after, fail_text and held fields let a test script
  // failures and already-held modifier flags.
  std::shared_ptr<platform::fake::Input> in = std::make_shared<platform::fake::Input>();
  std::shared_ptr<platform::fake::Pasteboard> board =
      std::make_shared<platform::fake::Pasteboard>();
  input::Injector inj;

  // The devices are rebuilt for each test, so a test may swap the poster, helpers or restore delay
  // after this without touching other tests.
  void SetUp() override { inj.dev = input::Devices{in, board, {}, 1500ms}; }

  // Drains everything recorded so far and keeps only events of type E; the others are discarded,
  // so a second call sees only events posted after the first.
  template <class E>
  std::vector<E> posted() {
    std::vector<E> out;
    for (auto& p : in->take())
      if (auto* e = std::get_if<E>(&p.e)) out.push_back(*e);
    return out;
  }
  // Posts a press of button b at a normalised point in kFrame; an ASSERT in a helper ends only the
  // helper, not the calling test.
  void press(double x, double y, Button b = Button::Left) {
    ASSERT_TRUE(inj.apply(M{M::Pointer{PointerPhase::Down, x, y, b}}, kFrame));
  }
};

// Points: clamping of every kind of outside value, NaN and infinities included.
struct PointCase {
  // Used as the generated test name.
  const char* name;
  // Normalised input coordinates, 0 to 1 inside the frame.
  double x, y;
  // Expected absolute coordinates after clamping.
  double want_x, want_y;
};
class PointMapping : public testing::TestWithParam<PointCase> {};
TEST_P(PointMapping, ClampsToTheFrame) {
  auto c = GetParam();
  // Clamps to the frame's edges: -0.2 lands on the left edge 100, NaN falls back to the top-left
  // corner (100, 50), +infinity in x goes to the right edge 500, and -infinity in y goes to the
  // top edge 50.
  auto p = input::point_in(kFrame, c.x, c.y);
  EXPECT_DOUBLE_EQ(p.x, c.want_x);
  EXPECT_DOUBLE_EQ(p.y, c.want_y);
}
INSTANTIATE_TEST_SUITE_P(Table, PointMapping,
                         testing::Values(PointCase{"top_left", 0, 0, 100, 50},
                                         PointCase{"centre", 0.5, 0.5, 300, 300},
                                         PointCase{"bottom_right", 1, 1, 500, 550},
                                         PointCase{"left_of_frame", -0.2, 0.5, 100, 300},
                                         PointCase{"right_of_frame", 1.7, 0.5, 500, 300},
                                         PointCase{"nan", NAN, NAN, 100, 50},
                                         PointCase{"infinities", INFINITY, -INFINITY, 500, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// Click counting: (delay before the press, distance from the last press, button) -> count.
struct ClickCase {
  // Used as the generated test name.
  const char* name;
  // Each press waits `delay`, moves `moved` points along x from the previous press, and then
  // counts with its button.
  std::vector<std::tuple<std::chrono::milliseconds, double, Button>> presses;
  // The click count expected for each press, in order.
  std::vector<std::int64_t> counts;
};
class ClickCounting : public Fixture, public testing::WithParamInterface<ClickCase> {};
// Real sleeps drive the timing, so the cases keep well inside or well outside the window: 50 ms
// still counts, while 420 ms starts again at 1.
TEST_P(ClickCounting, CountsAsTheDesktopWould) {
  std::vector<std::int64_t> got;
  double x = 200;
  // Distance is measured from the last press, not the first: in triple_then_one the third press is
  // 4 points from the first but only 2 from the second, and it counts 3.
  for (auto [delay, moved, b] : GetParam().presses) {
    std::this_thread::sleep_for(delay);
    x += moved;
    got.push_back(inj.click_count(b, {x, 100}));
  }
  EXPECT_EQ(got, GetParam().counts);
}
// After a triple click the fourth quick press at the same spot counts 1 again. A change of button
// resets the count, and a move of exactly 6.0 points resets it while 5.9 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, ClickCounting,
    testing::Values(
        ClickCase{"triple_then_one",
                  {{0ms, 0, Button::Left},
                   {50ms, 2, Button::Left},
                   {50ms, 2, Button::Left},
                   {50ms, 0, Button::Left}},
                  {1, 2, 3, 1}},
        ClickCase{"other_button", {{0ms, 0, Button::Left}, {10ms, 0, Button::Right}}, {1, 1}},
        ClickCase{"too_late", {{0ms, 0, Button::Left}, {420ms, 0, Button::Left}}, {1, 1}},
        ClickCase{"six_points_away", {{0ms, 0, Button::Left}, {10ms, 6.0, Button::Left}}, {1, 1}},
        ClickCase{"under_six_points", {{0ms, 0, Button::Left}, {10ms, 5.9, Button::Left}}, {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each expected pair is (event type, click count), one per posted mouse event in the order of the
// calls below.
TEST_F(Fixture, PointerEventTypesFollowTheHeldButton) {
  auto up = [&](Button b) {
    return inj.apply(M{M::Pointer{PointerPhase::Up, 0.5, 0.5, b}}, kFrame);
  };
  auto move = [&] {
    return inj.apply(M{M::Pointer{PointerPhase::Move, 0.6, 0.5, Button::Left}}, kFrame);
  };
  // An up with nothing held still posts, with the type a left up gets and a click count of 1.
  ASSERT_TRUE(up(Button::Left));  // before any press
  ASSERT_TRUE(move());
  press(0.5, 0.5);
  // With the left button held, the move posts a different type (6) than a free move (5).
  ASSERT_TRUE(move());
  press(0.5, 0.5);  // a double click at the same point
  // The up carries the count of the press it ends: 2 here.
  ASSERT_TRUE(up(Button::Left));
  ASSERT_TRUE(move());
  // A right press after a left one counts 1, and the following move posts the right-drag type 7.
  press(0.5, 0.5, Button::Right);
  ASSERT_TRUE(move());
  ASSERT_TRUE(up(Button::Right));
  std::vector<std::pair<int, std::int64_t>> got;
  for (auto& e : posted<MouseEvent>()) got.emplace_back(e.type, e.clicks);
  std::vector<std::pair<int, std::int64_t>> want = {{2, 1}, {5, 0}, {1, 1}, {6, 0}, {1, 2},
                                                    {2, 2}, {5, 0}, {3, 1}, {7, 0}, {4, 1}};
  EXPECT_EQ(got, want);
}

TEST_F(Fixture, FailedPressChangesNothing) {
  // fail_after 0 makes the very first post fail, with fail_text as its error.
  in->fail_after = 0;
  in->fail_text = "event source";
  auto r = inj.apply(M{M::Pointer{PointerPhase::Down, 0.5, 0.5, Button::Left}}, kFrame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "event source");
  // A failed press must not leave a last click or a held button, or the next press would count as
  // a double click and moves would post drag types.
  EXPECT_FALSE(inj.last_click);
  EXPECT_FALSE(inj.held);
}

TEST_F(Fixture, ScrollCarriesTheResidualAndBeganResetsIt) {
  // With a frame 500 high, a normalised dy of 0.004 is 2 points and 0.003 is 1.5 points.
  window::Rect tall{0, 0, 400, 500};
  auto scroll = [&](double dy, std::optional<ScrollPhase> ph) {
    ASSERT_TRUE(inj.apply(M{M::Scroll{0.5, 0.5, 0, dy, ph}}, tall));
  };
  scroll(0.004, std::nullopt);  // 2 points
  // Whole points go out negated and truncated, and the fraction waits in the residual for the next
  // step.
  scroll(0.003, std::nullopt);  // 1.5: -1, half carried
  scroll(0.003, std::nullopt);  // 1.5 + 0.5: -2
  // Residual is 0 here: 1.5 points post -1 and carry 0.5.
  scroll(0.003, ScrollPhase::Changed);
  scroll(0.003, ScrollPhase::Began);  // the half point is dropped
  std::vector<std::int32_t> wheels;
  std::vector<int> moves;
  // Counts mouse events posted since the previous scroll, that is, the moves that preceded each
  // wheel step.
  int since_move = 0;
  for (auto& p : in->take()) {
    if (std::holds_alternative<MouseEvent>(p.e)) ++since_move;
    if (auto* s = std::get_if<ScrollEvent>(&p.e)) {
      wheels.push_back(s->wheel1);
      moves.push_back(since_move);
      since_move = 0;
    }
  }
  EXPECT_EQ(wheels, (std::vector<std::int32_t>{-2, -1, -2, -1, -1}));
  // A move before each plain wheel step and before "began", none before "changed".
  EXPECT_EQ(moves, (std::vector<int>{1, 1, 1, 0, 1}));
}

struct PhaseCase {
  // No phase gives 0 in both fields, as the first table row shows.
  std::optional<ScrollPhase> phase;
  // The expected phase and momentum values of the posted event.
  std::int64_t field99, field123;
};
class ScrollPhases : public Fixture, public testing::WithParamInterface<PhaseCase> {};
TEST_P(ScrollPhases, FillBothFields) {
  // Even zero deltas at the frame's corner post exactly one scroll event.
  ASSERT_TRUE(inj.apply(M{M::Scroll{0, 0, 0, 0, GetParam().phase}}, kFrame));
  auto s = posted<ScrollEvent>();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].phase, GetParam().field99);
  EXPECT_EQ(s[0].momentum, GetParam().field123);
}
// Plain phases fill only the phase field (1, 2, 4) and momentum phases fill only the momentum
// field (1, 2, 3).
INSTANTIATE_TEST_SUITE_P(Table, ScrollPhases,
                         testing::Values(PhaseCase{std::nullopt, 0, 0},
                                         PhaseCase{ScrollPhase::Began, 1, 0},
                                         PhaseCase{ScrollPhase::Changed, 2, 0},
                                         PhaseCase{ScrollPhase::Ended, 4, 0},
                                         PhaseCase{ScrollPhase::MomentumBegan, 0, 1},
                                         PhaseCase{ScrollPhase::Momentum, 0, 2},
                                         PhaseCase{ScrollPhase::MomentumEnded, 0, 3}));

TEST_F(Fixture, AbsurdScrollDistancesStayFinite) {
  // Infinities, NaN and a huge finite value must each still post without error.
  for (double d : {double(INFINITY), -double(INFINITY), double(NAN), 1e300})
    ASSERT_TRUE(inj.apply(M{M::Scroll{0, 0, d, d, std::nullopt}}, kFrame));
  // Every step stays within 10 times the frame height of 500, and the residual stays finite so
  // that later ordinary scrolls are not poisoned.
  for (auto& s : posted<ScrollEvent>()) EXPECT_LE(std::abs(s.wheel1), 10 * 500);
  EXPECT_TRUE(std::isfinite(inj.residual.x) && std::isfinite(inj.residual.y));
}

struct ChordCase {
  const char* name;
  protocol::Key k;
  std::vector<protocol::Modifier> mods;
  // Flags the fake reports as already held before the press.
  std::uint64_t held;
  std::uint16_t code;
  // Expected flags on the key-down and on the key-up.
  std::uint64_t down_flags, up_flags;
};
class Chords : public Fixture, public testing::WithParamInterface<ChordCase> {};
TEST_P(Chords, CodesAndFlags) {
  auto c = GetParam();
  in->held = c.held;
  // A key press always yields exactly one down and one up with the same code.
  ASSERT_TRUE(inj.apply(M{M::KeyPress{c.k, c.mods}}, kFrame));
  auto keys = posted<KeyEvent>();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].down);
  EXPECT_FALSE(keys[1].down);
  EXPECT_EQ(keys[0].code, c.code);
  EXPECT_EQ(keys[1].code, c.code);
  EXPECT_EQ(keys[0].flags, c.down_flags);
  EXPECT_EQ(keys[1].flags, c.up_flags);
}
using protocol::Key;
using protocol::Modifier;
// Requested modifiers appear only on the key-down: cmd_a has 0x100000 down and 0 up. Held flags
// are merged into both events, so 0x20000 held gives 0x120000 down and 0x20000 up. In the last
// case 0x10000 of the held flags is dropped while 0x40000 is kept on both events.
INSTANTIATE_TEST_SUITE_P(
    Table, Chords,
    testing::Values(
        ChordCase{"enter", Key::Enter, {}, 0, 36, 0, 0},
        ChordCase{"backspace", Key::Backspace, {}, 0, 51, 0, 0},
        ChordCase{"tab", Key::Tab, {}, 0, 48, 0, 0},
        ChordCase{"escape", Key::Escape, {}, 0, 53, 0, 0},
        ChordCase{"left", Key::Left, {}, 0, 123, 0, 0},
        ChordCase{"right", Key::Right, {}, 0, 124, 0, 0},
        ChordCase{"up", Key::Up, {}, 0, 126, 0, 0}, ChordCase{"down", Key::Down, {}, 0, 125, 0, 0},
        ChordCase{"cmd_a", Key::A, {Modifier::Cmd}, 0, 0, 0x100000, 0},
        ChordCase{"all_mods_c",
                  Key::C,
                  {Modifier::Cmd, Modifier::Shift, Modifier::Alt, Modifier::Ctrl},
                  0,
                  8,
                  0x1E0000,
                  0},
        ChordCase{"cmd_a_with_shift_held", Key::A, {Modifier::Cmd}, 0x20000, 0, 0x120000, 0x20000},
        ChordCase{"caps_lock_not_held", Key::Tab, {}, 0x10000 | 0x40000, 48, 0x40000, 0x40000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, TextGoesOutOneCharacterAtATime) {
  // Four code points of one, two, three and four UTF-8 bytes: each becomes one down/up pair
  // carrying the character, with code 0 and no flags.
  ASSERT_TRUE(inj.apply(M{M::Text{"a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"}}, kFrame));  // aé日😀
  auto posted = in->take();
  std::vector<char32_t> chars;
  for (auto& p : posted) {
    auto& k = std::get<KeyEvent>(p.e);
    EXPECT_EQ(k.code, 0);
    EXPECT_EQ(k.flags, 0u);
    if (k.down) chars.push_back(k.character);
  }
  EXPECT_EQ(chars, (std::vector<char32_t>{U'a', U'é', U'日', U'😀'}));
  // Four characters make eight events: the gap is checked from the up of the first character to
  // the down of the second.
  ASSERT_EQ(posted.size(), 8u);
  EXPECT_GE(posted[2].at - posted[1].at, 4ms);  // between characters, not inside a pair
  // The whole message counts as one typing run for the fake.
  EXPECT_EQ(in->typing_runs, 1u);
  // Empty text succeeds and posts nothing.
  ASSERT_TRUE(inj.apply(M{M::Text{""}}, kFrame));
  EXPECT_TRUE(in->take().empty());
}

TEST_F(Fixture, ControlCharactersPostNothingAndNulIsNoKeyPress) {
  // Character 0 of a key event means "the key itself": U+0000 would type key code 0, an "a".
  ASSERT_TRUE(inj.apply(M{M::Text{std::string("a\0b\0", 4)}}, kFrame));
  std::vector<char32_t> chars;
  for (auto& k : posted<KeyEvent>()) {
    EXPECT_NE(k.character, 0) << "a key press with no character";
    if (k.down) chars.push_back(k.character);
  }
  EXPECT_EQ(chars, (std::vector<char32_t>{U'a', U'b'}));
  // A lone NUL still succeeds but posts nothing.
  ASSERT_TRUE(inj.apply(M{M::Text{std::string(1, '\0')}}, kFrame));
  EXPECT_TRUE(in->take().empty());
}

// Stands for the keyboard while the session ends: the key-down of `at` is held until the test
// lets it go, with the thread inside its typing.
struct HeldKeyboard final : platform::InputPoster {
  // Where every event is recorded; this poster adds only the hold.
  std::shared_ptr<platform::fake::Input> rec;
  // The character whose key-down blocks; 0 matches a key press that carries no character.
  char32_t at;
  // Set once the blocking key-down is recorded; posting that key-down a second time would throw
  // std::future_error from set_value, so each use must reach it only once.
  std::promise<void> reached;
  std::shared_future<void> go;
  std::expected<void, std::string> post(const MouseEvent& e) override { return rec->post(e); }
  std::expected<void, std::string> post(const ScrollEvent& e) override { return rec->post(e); }
  // The event is recorded before blocking, so the held key-down counts as typed whatever happens
  // after.
  std::expected<void, std::string> post(const KeyEvent& e) override {
    auto r = rec->post(e);
    if (e.down && e.character == at) {
      reached.set_value();
      go.wait();
    }
    return r;
  }
  // Reports no held flags, unlike the fake, so chord flags come only from the message.
  std::uint64_t held_flags() override { return 0; }
  void typing_done() override {}
};

// The injector reads the shared ended flag between characters, so the thread must be inside a
// key-down when it is set.
TEST_F(Fixture, TypingStopsOnceTheSessionHasEnded) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  inj.ended = ended;
  std::promise<void> go;
  auto kb = std::make_shared<HeldKeyboard>();
  kb->rec = in;
  kb->at = U'c';
  kb->go = go.get_future().share();
  auto reached = kb->reached.get_future();
  inj.dev.poster = kb;
  // The thread captures locals by reference and is joined before they go out of scope.
  std::thread t([&] {
    EXPECT_TRUE(inj.apply(M{M::Text{"abc\xC3\xA9"
                                    "fg"}},
                          kFrame));
  });
  // The thread is now blocked in the key-down of 'c', which is already recorded.
  reached.wait();
  ended->store(true);
  go.set_value();
  t.join();
  std::string typed;
  for (auto& k : posted<KeyEvent>())
    if (k.down) typed += static_cast<char>(k.character);
  EXPECT_EQ(typed, "abc");
  // Counts characters, not bytes: the two-byte é counts as one, with f and g.
  EXPECT_EQ(inj.untyped, 3u);  // é, f and g
}

TEST_F(Fixture, TypingStopsAtTheFailingCharacter) {
  // Three posts succeed (a down, a up, b down) and the fourth fails with the fake's default error
  // text.
  in->fail_after = 3;
  auto r = inj.apply(M{M::Text{"abc"}}, kFrame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keyboard event");
  EXPECT_EQ(in->take().size(), 3u);
}

TEST_F(Fixture, LoginIsRefusedHere) {
  // The injector refuses a login when called directly; only the session thread handles it, as the
  // decision tests show.
  auto r = inj.apply(M{M::Login{"u", "p"}}, kFrame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "login goes through the session");
}

// Paste through helper programs that keep the "clipboard" in a file.
struct PasteFixture : Fixture {
  // Named after the process id so that test processes running at once do not share a board file.
  std::filesystem::path dir;
  std::filesystem::path file;
  void SetUp() override {
    Fixture::SetUp();
    dir = std::filesystem::temp_directory_path() / ("paste_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    file = dir / "board";
    // Seeds the board so that a restore can be seen putting "before" back.
    std::ofstream(file) << "before";
    inj.dev.helpers = {
        {"/bin/sh", "-c", "cat > '" + file.string() + "'"}, {"/bin/cat", file.string()}, false};
    inj.dev.restore_after = 300ms;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string board_text() {
    std::ifstream f(file);
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

TEST_F(PasteFixture, PastesWithCommandVAndRestoresLater) {
  // Restores 500 ms after each paste: the first at about 0.5 s, the second at about 0.75 s.
  inj.dev.restore_after = 500ms;
  // The fake's change count after the write is what the injector records as its own, so the
  // watcher can skip it.
  board->count = 7;
  ASSERT_TRUE(inj.apply(M{M::Paste{"first"}}, kFrame));
  EXPECT_EQ(board_text(), "first");
  EXPECT_EQ(clipboard::OWN_COUNT.load(), 7);
  // The own-write marker is cleared again once the paste's write is done.
  EXPECT_FALSE(clipboard::OWN_WRITE.load());
  auto keys = posted<KeyEvent>();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].code, input::kCodeV);
  EXPECT_EQ(keys[0].flags, platform::kFlagCommand);
  std::this_thread::sleep_for(250ms);
  // The second paste saves "first", which the board holds at this moment, as its value to restore.
  ASSERT_TRUE(inj.apply(M{M::Paste{"second"}}, kFrame));  // before the first restore
  EXPECT_EQ(board_text(), "second");
  // About 620 ms in: past the first restore at 500 ms, before the second at 750 ms.
  std::this_thread::sleep_for(370ms);  // the first restore has run, the second not yet
  EXPECT_EQ(board_text(), "before");
  // About 920 ms in: the later restore wins, so the board ends on "first", not on the original
  // "before".
  std::this_thread::sleep_for(300ms);  // and the second's, with what it had saved
  EXPECT_EQ(board_text(), "first");
}

TEST_F(PasteFixture, WithoutAReaderStillPastesAndRestoresNothing) {
  // With no reader the old contents cannot be saved, but the paste itself still goes ahead.
  inj.dev.helpers.paste = {"/nonexistent/pbpaste"};
  ASSERT_TRUE(inj.apply(M{M::Paste{"x"}}, kFrame));
  EXPECT_EQ(posted<KeyEvent>().size(), 2u);
  // 450 ms is past the 300 ms restore delay, yet "x" stays: nothing was saved, so nothing is
  // restored.
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(board_text(), "x");
}

TEST_F(PasteFixture, AWriterThatCannotStartSendsNoCommandV) {
  // When the writer fails to start, the error is the system's message for the failed launch and
  // nothing else happens.
  inj.dev.helpers.copy = {"/nonexistent/pbcopy"};
  auto r = inj.apply(M{M::Paste{"x"}}, kFrame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_TRUE(posted<KeyEvent>().empty());
  // The marker must not stay set, or the watcher would keep treating real copies as the injector's
  // own.
  EXPECT_FALSE(clipboard::OWN_WRITE.load());
}

TEST_F(PasteFixture, TheTextNeverReachesACommandLine) {
  // Text built to run commands under a shell, whether expanded inside $(…) or after the quote is
  // broken.
  std::string evil = "$(touch " + (dir / "ran").string() + ")';touch " + (dir / "ran2").string();
  ASSERT_TRUE(inj.apply(M{M::Paste{evil}}, kFrame));
  EXPECT_EQ(board_text(), evil);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran2"));
  // Waits past the 300 ms restore so that it runs before TearDown removes the directory.
  std::this_thread::sleep_for(400ms);
}

// The injector thread over a scripted desktop, focus probe and devices.
struct ThreadFixture : Fixture {
  // The desktop holds a single window, id 7 of pid 1234, whose frame matches the target's.
  std::shared_ptr<platform::fake::Desktop> desk = std::make_shared<platform::fake::Desktop>();
  std::shared_ptr<session::FocusCell> cell = std::make_shared<session::FocusCell>();
  std::shared_ptr<window::Overlays> overlays = std::make_shared<window::Overlays>();
  // Guards focus_script and probes, which read_focus touches from the injector thread while the
  // test sets them.
  std::mutex mu;
  std::vector<std::optional<focus::Field>> focus_script;  // one per probe; the last repeats
  std::size_t probes = 0;
  session::InjectorEnv env;
  // Names the same app, title, frame, window id and pid as the scripted window.
  window::Target target{"Editor", "doc", {0, 0, 400, 300}, 7, 1234};

  void SetUp() override {
    Fixture::SetUp();
    desk->windows = {platform::fake::Window{
        7, "doc", platform::OwningApp{"Editor", 1234}, {0, 0, 400, 300}, true, 0, std::nullopt}};
    env.desk = window::Desk{desk, std::make_shared<platform::fake::Accessibility>()};
    // Copied once here, so later changes to inj.dev do not reach the thread; end_while_typing sets
    // env.dev.poster directly.
    env.dev = inj.dev;
    // The probe ignores its argument. With an empty script it reports no field; otherwise probe n
    // reads entry n, and past the end it keeps reading the last entry.
    env.read_focus = [this](std::int32_t) {
      std::lock_guard g(mu);
      focus::Focus f;
      if (!focus_script.empty()) f.field = focus_script[std::min(probes, focus_script.size() - 1)];
      ++probes;
      return f;
    };
  }

  // Runs the messages through a thread to its end; what went to the control channel.
  std::vector<session::Control> run(std::vector<InputMessage> msgs) {
    // An unbounded channel, so control messages are never dropped on the test's side.
    auto [ctx, crx] = rt::unbounded<session::Control>();
    {
      // The session lives exactly as long as tx; leaving the block ends it.
      auto tx = session::spawn_injector(ctx, cell, overlays, env);
      for (auto& m : msgs) EXPECT_TRUE(tx.send(m, target));
      // The session ends only then: what still waits at its end is dropped.
      while (!tx.caught_up()) std::this_thread::sleep_for(1ms);
    }
    // Drops the test's own sender, so recv_blocking returns empty only once the thread has
    // released its sender, that is, once it has finished.
    ctx = rt::Sender<session::Control>(nullptr);
    std::vector<session::Control> out;
    while (auto c = crx.recv_blocking()) out.push_back(std::move(*c));
    return out;
  }
  // Runs `first` through a thread whose keyboard holds the key-down of `at` while `more` goes
  // in and the session ends; what went to the control channel.
  std::vector<session::Control> end_while_typing(char32_t at, InputMessage first,
                                                 std::vector<InputMessage> more = {}) {
    std::promise<void> go;
    auto kb = std::make_shared<HeldKeyboard>();
    kb->rec = in;
    kb->at = at;
    kb->go = go.get_future().share();
    auto reached = kb->reached.get_future();
    // Set before spawning because the thread takes its own copy of env.
    env.dev.poster = kb;
    auto [ctx, crx] = rt::unbounded<session::Control>();
    {
      auto tx = session::spawn_injector(ctx, cell, overlays, env);
      EXPECT_TRUE(tx.send(std::move(first), target));
      // Blocks until the held key-down is recorded; if `at` is never typed this waits forever.
      reached.wait();
      // These queue behind the blocked message and are still waiting when tx goes out of scope.
      for (auto& m : more) EXPECT_TRUE(tx.send(std::move(m), target));
    }
    // Released only after the session has ended, so the thread sees the end as soon as its post
    // returns.
    go.set_value();
    ctx = rt::Sender<session::Control>(nullptr);
    std::vector<session::Control> out;
    while (auto c = crx.recv_blocking()) out.push_back(std::move(*c));
    return out;
  }
  // Drains every recorded event and keeps only the key-downs. A key-down with character 0, such as
  // the Tab of a login, shows as '#'.
  std::string typed() {
    std::string s;
    for (auto& p : in->take())
      if (auto* k = std::get_if<KeyEvent>(&p.e); k && k->down)
        s += k->character != 0 ? static_cast<char>(k->character) : '#';
    return s;
  }
};

// Keeps only the control messages the tests check: a Notice becomes its text and Filled becomes
// "filled true" or "filled false" by its password flag; every other kind is skipped.
std::vector<std::string> notices(const std::vector<session::Control>& cs) {
  std::vector<std::string> out;
  for (auto& c : cs) {
    if (auto* n = std::get_if<session::Control::Notice>(&c.v)) out.push_back(n->text);
    if (auto* f = std::get_if<session::Control::Filled>(&c.v))
      out.push_back(f->password ? "filled true" : "filled false");
  }
  return out;
}

struct DecisionCase {
  const char* name;
  InputMessage msg;
  std::vector<std::optional<focus::Field>> focus;  // what each probe sees
  std::string typed;                               // '#' a key press
  std::vector<std::string> control;
};
class Decisions : public ThreadFixture, public testing::WithParamInterface<DecisionCase> {};
TEST_P(Decisions, TypeOrRefuse) {
  const auto& c = GetParam();
  // Each probe of the focus reads the next entry, and the last entry repeats.
  focus_script = c.focus;
  auto cs = run({c.msg});
  EXPECT_EQ(typed(), c.typed);
  EXPECT_EQ(notices(cs), c.control);
}
constexpr auto P = focus::Field::Password;
constexpr auto T = focus::Field::Text;
const std::optional<focus::Field> None;
// A password fill needs a password field and a text fill a text field; otherwise each is refused
// with its notice and nothing is typed. A login typed straight into a password field types only
// the password. From a text field it types the user name and a Tab, then types the password once a
// later probe sees a password field (the third probe, in the follows-tab case), and reports false
// if none comes.
INSTANTIATE_TEST_SUITE_P(
    Table, Decisions,
    testing::Values(
        DecisionCase{"fill_password_into_password", M{M::Fill{"pw", P}}, {P}, "pw", {}},
        DecisionCase{"fill_password_into_text",
                     M{M::Fill{"pw", P}},
                     {T},
                     "",
                     {std::string(session::kPasswordNotice)}},
        DecisionCase{"fill_password_nothing_focused",
                     M{M::Fill{"pw", P}},
                     {None},
                     "",
                     {std::string(session::kPasswordNotice)}},
        DecisionCase{"fill_text_nothing_focused",
                     M{M::Fill{"me", T}},
                     {None},
                     "",
                     {std::string(session::kTextNotice)}},
        DecisionCase{"fill_text_into_text", M{M::Fill{"me", T}}, {T}, "me", {}},
        DecisionCase{
            "login_in_password_field", M{M::Login{"ann", "pw"}}, {P}, "pw", {"filled true"}},
        DecisionCase{"login_password_follows_tab",
                     M{M::Login{"ann", "pw"}},
                     {T, None, P},
                     "ann#pw",
                     {"filled true"}},
        DecisionCase{"login_password_never_comes",
                     M{M::Login{"ann", "pw"}},
                     {T, T},
                     "ann#",
                     {"filled false"}},
        DecisionCase{"login_nothing_focused",
                     M{M::Login{"ann", "pw"}},
                     {None},
                     "",
                     {std::string(session::kLoginNotice)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadFixture, UnderAPopupTheLastReportedFocusDecides) {
  // A window of the same app, with no title, is put in front of the target and covers part of it.
  desk->windows.insert(desk->windows.begin(),
                       platform::fake::Window{9,
                                              std::nullopt,
                                              platform::OwningApp{"Editor", 1234},
                                              {10, 10, 300, 200},
                                              true,
                                              101,
                                              std::nullopt});
  // The probe itself sees no field, so the decision can come only from the cell.
  focus_script = {None};
  // The focus last reported through the cell says "password field", and the fill goes ahead on
  // that.
  cell->focus = focus::Focus{std::nullopt, P};
  run({M{M::Fill{"pw", P}}});
  EXPECT_EQ(typed(), "pw");
  // With the report cleared, the same fill is refused.
  cell->focus.reset();  // "input" reopened, nothing reported since
  auto cs = run({M{M::Fill{"pw", P}}});
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(notices(cs), (std::vector<std::string>{std::string(session::kPasswordNotice)}));
}

TEST_F(ThreadFixture, FocusGuardPacesChecksAndRaises) {
  // Another window is in front and will not move: one raise per 2 s, one check per 0.5 s.
  desk->windows.insert(
      desk->windows.begin(),
      platform::fake::Window{
          8, "other", platform::OwningApp{"Other", 99}, {0, 0, 400, 300}, true, 0, std::nullopt});
  // The target cannot be raised, so the other window stays in front for every check.
  desk->refuse_raise.insert(7);
  // Lists the target window among its app's windows.
  desk->apps[1234] = {platform::AppWindow{7, "doc", window::Rect{0, 0, 400, 300}}};
  session::FocusGuard g;
  auto raises = [&] {
    std::lock_guard l(desk->mu);
    return std::count_if(desk->actions.begin(), desk->actions.end(),
                         [](const std::string& a) { return a.starts_with("raise"); });
  };
  g.ensure_front(target, env.desk);
  auto first = raises();
  // Set by the first check, which also made the first raise.
  auto checked = g.last_check;
  std::this_thread::sleep_for(300ms);
  g.ensure_front(target, env.desk);
  EXPECT_EQ(g.last_check, checked);  // 0.3 s later: not looked at again
  std::this_thread::sleep_for(300ms);
  g.ensure_front(target, env.desk);
  EXPECT_NE(g.last_check, checked);
  EXPECT_EQ(raises(), first);  // looked, but no second raise within 2 s
  session::FocusGuard screen;
  // A target with window id 0 and pid 0 is never checked: last_check stays empty.
  window::Target whole{"Screen", "", {0, 0, 800, 600}, 0, 0};
  screen.ensure_front(whole, env.desk);
  EXPECT_FALSE(screen.last_check);
}

TEST_F(ThreadFixture, MovesAndScrollsNeverCheckTheFront) {
  // None of these three messages leads to any desktop action being recorded, check or raise.
  run({M{M::Pointer{PointerPhase::Move, 0.5, 0.5, Button::Left}},
       M{M::Scroll{0.5, 0.5, 0, 0.1, std::nullopt}},
       M{M::Pointer{PointerPhase::Up, 0.5, 0.5, Button::Left}}});
  std::lock_guard l(desk->mu);
  EXPECT_TRUE(desk->actions.empty());
}

TEST_F(ThreadFixture, WhenTheSessionEndsWaitingInputIsDroppedAndSaidOnce) {
  // The thread is held inside "abc" at its "b" while more input waits and the session ends.
  testing::internal::CaptureStdout();
  // The thread is held in the key-down of b, with three messages queued behind it when the session
  // ends.
  end_while_typing(U'b', M{M::Text{"abc"}},
                   {M{M::Text{"hello"}}, M{M::Pointer{PointerPhase::Down, 0.5, 0.5, Button::Left}},
                    M{M::Login{"ann", "pw"}}});
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(typed(), "ab");
  EXPECT_TRUE(posted<MouseEvent>().empty());
  // "c", "hello", "ann" and "pw".
  EXPECT_NE(out.find("[input] session ended: dropped 3 waiting input messages and 11 characters "
                     "of text\n"),
            std::string::npos)
      << out;
  // The end of a session reports with its own line, not the flood's "dropped" line.
  EXPECT_EQ(out.find("[input] dropped"), std::string::npos) << out;
}

struct CutOffCase {
  const char* name;
  std::optional<focus::Field> focus;
  // Existing field comment already covers this.
  char32_t held_at;   // the key the thread is inside of when the session ends; 0 the Tab
  std::string typed;  // '#' a key press
};
// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const CutOffCase& c, std::ostream* os) {
  *os << c.name;
}
class LoginCutOff : public ThreadFixture, public testing::WithParamInterface<CutOffCase> {};

// A login the end of the session stops half way was not filled, and nobody is told it was.
TEST_P(LoginCutOff, IsSaidToBeCutOff) {
  const auto& c = GetParam();
  // One entry, so every probe during the login sees the same field.
  focus_script = {c.focus};
  testing::internal::CaptureStdout();
  const auto cs = end_while_typing(c.held_at, M{M::Login{"ann", "pwd"}});
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(typed(), c.typed);
  EXPECT_NE(out.find("[input] login cut off: the session ended\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[input] login filled"), std::string::npos) << out;
  // No Filled message goes out at all, neither true nor false.
  EXPECT_EQ(notices(cs), std::vector<std::string>{});
}
// With a password field only "pwd" is typed, so it stops after "pw". With a text field it stops
// inside the first n of "ann". Holding at character 0 blocks on the Tab key-down, which is
// recorded as '#'.
INSTANTIATE_TEST_SUITE_P(Table, LoginCutOff,
                         testing::Values(CutOffCase{"in_the_password", P, U'w', "pw"},
                                         CutOffCase{"in_the_user_name", T, U'n', "an"},
                                         CutOffCase{"in_the_tab", T, U'\0', "ann#"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadFixture, AFloodIsBoundedNotQueued) {
  auto [ctx, crx] = rt::unbounded<session::Control>();
  auto slow = env;
  // Shared by every copy of the lambda, so only the first probe, whatever the copy, sleeps.
  auto first = std::make_shared<std::atomic<bool>>(true);
  slow.read_focus = [first](std::int32_t) {
    if (first->exchange(false)) std::this_thread::sleep_for(1s);  // holds the thread a while
    return focus::Focus{};
  };
  testing::internal::CaptureStdout();
  std::size_t refused = 0;
  {
    auto tx = session::spawn_injector(ctx, cell, overlays, slow);
    // An empty fill into no field: it is refused with a notice once the probe returns, and that
    // notice is the "1 +" below.
    ASSERT_TRUE(tx.send(M{M::Fill{"", T}}, target));
    std::this_thread::sleep_for(200ms);  // taken by the thread, which now waits
    // Refused fills: the thread gets through them at once once it goes on.
    std::size_t taken = 0;
    // 1 MiB each, so the byte limit admits kMaxWaitingBytes / 1 MiB of them and refuses the rest.
    std::string big(1 << 20, 'a');
    for (int i = 0; i < 64; ++i) taken += tx.send(M{M::Fill{big, T}}, target) ? 1 : 0;
    EXPECT_EQ(taken, session::kMaxWaitingBytes / big.size());
    std::size_t small = 0;
    for (std::size_t i = 0; i < session::kMaxWaiting + 10; ++i)
      small += tx.send(M{M::Pointer{PointerPhase::Move, 0, 0, Button::Left}}, target) ? 1 : 0;
    EXPECT_EQ(small, session::kMaxWaiting - taken);
    // Every refused send, fills and moves together.
    refused = 64 - taken + session::kMaxWaiting + 10 - small;
    while (!tx.caught_up()) std::this_thread::sleep_for(1ms);
  }
  ctx = rt::Sender<session::Control>(nullptr);
  std::size_t notices = 0;
  while (auto c = crx.recv_blocking()) ++notices;  // until the thread has ended
  // Each admitted fill is also refused at the focus check, since every probe after the first
  // reports no field, so each adds one notice to the first fill's.
  EXPECT_EQ(notices, 1 + session::kMaxWaitingBytes / (1 << 20));
  // One line for the whole burst, once the thread has caught up.
  auto out = testing::internal::GetCapturedStdout();
  auto line = fmt::format("[input] dropped {} input messages", refused);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  // The first and last occurrences are the same, so the burst is reported exactly once.
  EXPECT_EQ(out.find("[input] dropped"), out.rfind("[input] dropped")) << out;
}

// The clipboard over a scripted pasteboard.
struct ReadCase {
  const char* name;
  std::string text;
  // Additional pasteboard types and their values, copied alongside the text.
  std::map<std::string, std::string> extra;
  clipboard::Copied want;
};
class ClipboardRead : public testing::TestWithParam<ReadCase> {};
TEST_P(ClipboardRead, CapsAndMarkers) {
  platform::fake::Pasteboard b;
  b.copy(GetParam().text, GetParam().extra);
  // Reads from a fresh fake board holding the case's text and types.
  EXPECT_EQ(clipboard::read(b), GetParam().want);
}
using clipboard::Copied;
// The unit cap is checked before trimming: 16384 units with a leading space are too long even
// though trimming would leave 16383, and 16385 spaces are too long rather than Nothing. The byte
// cap is checked after trimming: 5000 bytes that trim to 4096 pass, and 4097 do not. A
// password-manager hint blocks the read only when its value is "secret", while the concealed and
// transient types block it whatever their value. Invalid UTF-8 is replaced with U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipboardRead,
    testing::Values(
        ReadCase{"trimmed", "  abc\n", {}, {Copied::Text{"abc"}}},
        ReadCase{"only_blanks", " \t\n\xE3\x80\x80", {}, {Copied::Nothing{}}},
        ReadCase{"units_at_the_cap",
                 std::string(16384, 'a').replace(0, 1, " "),
                 {},
                 {Copied::TooLong{}}},
        ReadCase{"units_over_the_cap", std::string(16385, ' '), {}, {Copied::TooLong{}}},
        ReadCase{"bytes_at_the_cap",
                 std::string(452, ' ') + std::string(4096, 'b') + std::string(452, ' '),
                 {},
                 {Copied::Text{std::string(4096, 'b')}}},
        ReadCase{"bytes_over_the_cap", std::string(4097, 'b'), {}, {Copied::TooLong{}}},
        ReadCase{"password_manager_secret",
                 "hunter2",
                 {{"x-kde-passwordManagerHint", "secret"}},
                 {Copied::Nothing{}}},
        ReadCase{"password_manager_other_hint",
                 "hunter2",
                 {{"x-kde-passwordManagerHint", "public"}},
                 {Copied::Text{"hunter2"}}},
        ReadCase{
            "concealed", "hunter2", {{"org.nspasteboard.ConcealedType", ""}}, {Copied::Nothing{}}},
        ReadCase{
            "transient", "hunter2", {{"org.nspasteboard.TransientType", ""}}, {Copied::Nothing{}}},
        ReadCase{"invalid_utf8_replaced", "a\xFF", {}, {Copied::Text{"a\xEF\xBF\xBD"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClipboardRead, UnitsCountSurrogatePairs) {
  // 8192 emoji are 16384 UTF-16 units and 32768 bytes: over the byte cap, not the unit cap.
  platform::fake::Pasteboard b;
  std::string emoji;
  for (int i = 0; i < 8192; ++i) emoji += "\xF0\x9F\x98\x80";
  // 8193 emoji, each a surrogate pair, count 16386 UTF-16 units.
  b.copy(emoji + "\xF0\x9F\x98\x80");
  EXPECT_EQ(clipboard::read(b), Copied{Copied::TooLong{}});
}

TEST(ClipboardRead, NothingOnItOrNoText) {
  platform::fake::Pasteboard b;
  // An empty board reads as Nothing.
  EXPECT_EQ(clipboard::read(b), Copied{Copied::Nothing{}});
  b.offered = std::vector<std::string>{"TARGETS", "image/png"};
  b.items["image/png"] = "\x89PNG";
  // Only an image is offered, with no text type, so this is Nothing too.
  EXPECT_EQ(clipboard::read(b), Copied{Copied::Nothing{}});
  b.offered = std::vector<std::string>{"TARGETS", "STRING"};
  b.items = {{"STRING", "caf\xE9"}};  // Latin-1
  // The STRING target is read as Latin-1 and converted, with the one byte becoming two in UTF-8.
  EXPECT_EQ(clipboard::read(b), Copied{Copied::Text{"caf\xC3\xA9"}});
}

struct Watcher : testing::Test {
  std::shared_ptr<platform::fake::Pasteboard> b = std::make_shared<platform::fake::Pasteboard>();
  // Read by the watcher's liveness callback; clearing it stops the watcher.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // Shared with the report callback, so the sender lives as long as the watcher can call it.
  std::shared_ptr<rt::Sender<std::uint64_t>> tx;
  std::optional<rt::Receiver<std::uint64_t>> rx;
  void start() {
    auto [t, r] = rt::unbounded<std::uint64_t>();
    tx = std::make_shared<rt::Sender<std::uint64_t>>(std::move(t));
    rx.emplace(std::move(r));
    // The board is polled every 20 ms while alive is true, and each new copy is reported as a
    // number.
    clipboard::watch(
        b, [a = alive] { return a->load(); }, [t = tx](std::uint64_t n) { t->send(n); }, 20ms);
  }
  std::vector<std::uint64_t> reports() {
    // Takes what has arrived without blocking.
    std::vector<std::uint64_t> out;
    while (auto v = rx->try_recv()) out.push_back(*v);
    return out;
  }
  void TearDown() override {
    alive->store(false);
    // Three poll intervals, so the watcher can see alive false and stop before the fixture goes
    // away.
    std::this_thread::sleep_for(60ms);
  }
};

TEST_F(Watcher, AnnouncesNewCopiesOnly) {
  // Already on the board before watching starts, so it is never reported.
  b->copy("from before");
  start();
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(reports().empty());
  b->copy("  abc\n");
  std::this_thread::sleep_for(150ms);
  // A new copy counts even when its text matches an earlier one.
  b->copy("from before");  // the same text again counts
  std::this_thread::sleep_for(150ms);
  b->copy("pw", {{"x-kde-passwordManagerHint", "secret"}});
  std::this_thread::sleep_for(150ms);
  // The trimmed length of each reported copy: "  abc\n" trims to 3 and "from before" is 11. The
  // secret copy is not reported.
  EXPECT_EQ(reports(), (std::vector<std::uint64_t>{3, 11}));
}

TEST_F(Watcher, IgnoresOwnWrites) {
  start();
  std::this_thread::sleep_for(40ms);
  // Marks the next change as the injector's own, the way a paste does around its write.
  clipboard::OWN_WRITE.store(true);
  b->copy("pasted by the phone");
  std::this_thread::sleep_for(100ms);
  // Records the change count of the own write before clearing the marker, so later polls skip that
  // change as well.
  clipboard::OWN_COUNT.store(b->change_count());
  clipboard::OWN_WRITE.store(false);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(reports().empty());
  b->copy("mine");
  std::this_thread::sleep_for(150ms);
  // A later copy of "mine" is reported normally, with its length 4.
  EXPECT_EQ(reports(), (std::vector<std::uint64_t>{4}));
}

}  // namespace
