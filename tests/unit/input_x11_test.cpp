// The phone's input and the clipboard on a real X server (Xvfb), with and without a window
// manager: a recording client (tests/x/input_recorder.py) reports what each message posted,
// xclip and a small selection owner (tests/x/clip_owner.py) stand for the applications that
// copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "json_lines.hpp"
#include "live/clipboard.hpp"
#include "live/input.hpp"
#include "x_client.hpp"
#include "xvfb_server.hpp"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef None
#undef KeyPress

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using protocol::Button;
using protocol::InputMessage;
using protocol::PointerPhase;
using M = InputMessage;

using Lines = JsonLines;

// xclip leaves a process behind that owns the selection, so its output is not waited for.
void copy_with_xclip(const std::string& text) {
  // The text goes in through the pipe in to, and closing it is the end of input that xclip waits
  // for. Only the first process is reaped here; its detached child keeps serving the selection.
  int to = -1;
  pid_t pid = xtest::spawn({"/usr/bin/xclip", "-selection", "clipboard", "-in"}, &to);
  (void)!::write(to, text.data(), text.size());
  ::close(to);
  ::waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(100ms);  // until the process left behind owns it
}

// The parameter chooses the desktop: true runs each test under openbox as window manager, false
// runs it on the bare server.
class X11Input : public testing::TestWithParam<bool> {
 protected:
  XvfbServer server;
  // Stays -1 in the bare run, and it is passed to xtest::end either way.
  pid_t wm = -1;
  pid_t recorder = -1;
  // Reads the recorder's JSON lines from its stdout; next_of and drain are the test's only view of
  // what the X server delivered.
  Lines rec;
  // The recorder window's rectangle, as it reported it. Every message's fractional coordinates are
  // mapped into it.
  window::Rect frame;
  // One injector serves the whole test, so its counters (clicks, last_click) and any carried
  // scroll remainder persist across apply calls.
  input::Injector inj;

  // Every skip comes before anything is started, so a skipped test leaves no Xvfb, openbox or
  // recorder running.
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(server.start("1280x800x24")) << "Xvfb did not start";
    // With a window manager, the recorder must be started only after openbox manages the screen so
    // that its window gets managed too.
    if (GetParam()) {
      if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
      wm = xtest::spawn({"/usr/bin/openbox", "--sm-disable"});
      // A loaded machine (the whole suite in parallel) can take seconds to bring openbox up.
      for (int i = 0; i < 400 && !xtest::manager_running(); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(xtest::manager_running()) << "openbox did not start";
    }
    FILE* from = nullptr;
    recorder = xtest::spawn({"/usr/bin/python3", RECORDER}, nullptr, &from);
    // The descriptor is duplicated before fclose closes the FILE, so rec owns its own copy of the
    // pipe.
    rec.fd = ::dup(::fileno(from));
    std::fclose(from);
    // The ready line carries the window's position and size after any window manager has placed
    // it; the test waits up to 10 s for it.
    auto ready = rec.next_of("ready", 10s);
    ASSERT_TRUE(ready) << "the recording client did not come up";
    frame = {(*ready)["x"].get<double>(), (*ready)["y"].get<double>(), (*ready)["w"].get<double>(),
             (*ready)["h"].get<double>()};
    // Drops whatever the recorder printed while coming up, so later reads see only events caused
    // by the test's own messages.
    rec.drain(200ms);
  }
  // Clients end before the server stops, and restore_display puts back the DISPLAY value that the
  // server object saved.
  void TearDown() override {
    xtest::end(recorder);
    if (rec.fd >= 0) ::close(rec.fd);
    xtest::end(wm);
    server.stop();
    server.restore_display();
  }
  void apply(InputMessage m) {
    auto r = inj.apply(std::move(m), frame);
    // As an ASSERT inside a void helper, a failure ends only this helper; the calling test records
    // it and continues.
    ASSERT_TRUE(r) << r.error();
  }
  // Opens a fresh connection on each call and reports the pointer in root coordinates, with the
  // button and modifier state in mask when asked.
  std::pair<int, int> pointer(unsigned* mask = nullptr) {
    Display* d = XOpenDisplay(nullptr);
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned m = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &m);
    XCloseDisplay(d);
    if (mask != nullptr) *mask = m;
    return {rx, ry};
  }
};

// Fractions are clamped to [0, 1], and NaN becomes 0 while infinity becomes 1. For example, y =
// 1.7 lands on frame.y + frame.height, the bottom edge.
TEST_P(X11Input, PointerGoesToTheMappedPointClamped) {
  struct Case {
    double x, y, want_x, want_y;
  };
  for (auto c : {Case{0, 0, 0, 0}, Case{0.5, 0.5, 0.5, 0.5}, Case{1, 1, 1, 1},
                 Case{-0.2, 1.7, 0, 1}, Case{NAN, INFINITY, 0, 1}}) {
    apply(M{M::Pointer{PointerPhase::Move, c.x, c.y, Button::Left}});
    auto [x, y] = pointer();
    EXPECT_EQ(x, frame.x + c.want_x * frame.width) << c.x;
    EXPECT_EQ(y, frame.y + c.want_y * frame.height) << c.y;
  }
}

TEST_P(X11Input, PressDragAndReleaseWithEitherButton) {
  apply(M{M::Pointer{PointerPhase::Down, 0.25, 0.25, Button::Left}});
  apply(M{M::Pointer{PointerPhase::Move, 0.5, 0.5, Button::Left}});
  apply(M{M::Pointer{PointerPhase::Up, 0.5, 0.5, Button::Left}});
  // The recorder's coordinates are window-relative, and 0.25 gives 100 and 125, which means a 400
  // by 500 window.
  auto press = rec.next_of("press");
  ASSERT_TRUE(press);
  EXPECT_EQ((*press)["button"], 1);
  EXPECT_EQ((*press)["x"], 100);
  EXPECT_EQ((*press)["y"], 125);
  auto drag = rec.next_of("motion");
  ASSERT_TRUE(drag);
  while (drag && (*drag)["x"] != 200) drag = rec.next_of("motion");
  ASSERT_TRUE(drag);
  EXPECT_NE((*drag)["state"].get<int>() & Button1Mask, 0);
  auto release = rec.next_of("release");
  ASSERT_TRUE(release);
  EXPECT_EQ((*release)["button"], 1);
  apply(M{M::Pointer{PointerPhase::Down, 0.5, 0.5, Button::Right}});
  apply(M{M::Pointer{PointerPhase::Up, 0.5, 0.5, Button::Right}});
  press = rec.next_of("press");
  ASSERT_TRUE(press);
  EXPECT_EQ((*press)["button"], 3);
  release = rec.next_of("release");
  ASSERT_TRUE(release);
  EXPECT_EQ((*release)["button"], 3);
  unsigned mask = 0;
  pointer(&mask);
  // After both releases, the server itself must report neither button as down.
  EXPECT_EQ(mask & (Button1Mask | Button3Mask), 0u);
}

// Back to back, as a phone's burst reaches the injector: under openbox the second click was lost.
TEST_P(X11Input, ADoubleClickArrivesWithinTheDoubleClickTime) {
  for (int i = 0; i < 2; ++i) {
    apply(M{M::Pointer{PointerPhase::Down, 0.5, 0.5, Button::Left}});
    apply(M{M::Pointer{PointerPhase::Up, 0.5, 0.5, Button::Left}});
  }
  // Counts both clicks, even under openbox, where the second was once lost.
  EXPECT_EQ(inj.clicks, 2);
  auto first = rec.next_of("press");
  auto second = rec.next_of("press");
  ASSERT_TRUE(first && second);
  // The X server's timestamps are in milliseconds, so the two presses must land within 400 ms of
  // each other.
  EXPECT_LT((*second)["time"].get<long>() - (*first)["time"].get<long>(), 400);
}

TEST_P(X11Input, ScrollBecomesWheelStepsWithTheRemainderCarried) {
  using protocol::ScrollPhase;
  // 500 pixels high: 0.06 is 30 pixels, a step is 50.
  apply(M{M::Scroll{0.5, 0.5, 0, 0.06, ScrollPhase::Began}});
  apply(M{M::Scroll{0.5, 0.5, 0, 0.06, ScrollPhase::Changed}});  // 60: one step down
  apply(M{M::Scroll{0.5, 0.5, 0, 0.06, ScrollPhase::Began}});    // 30 again, from nothing
  apply(M{M::Scroll{0.5, 0.5, 0, -0.2, std::nullopt}});          // -100 + 30: one step up
  apply(M{M::Scroll{0.5, 0.5, -0.25, 0, std::nullopt}});         // 100 to the left: two
  // X delivers each wheel step as a press and release of button 4 (up), 5 (down) or 6 (left), so
  // only the presses are counted. A Began phase discards the carried remainder, and the step after
  // it leaves -20.
  std::vector<int> buttons;
  for (auto& j : rec.drain())
    if (j["ev"] == "press") buttons.push_back(j["button"]);
  EXPECT_EQ(buttons, (std::vector<int>{5, 4, 6, 6}));
}

// Cmd is sent as Control, and Cmd together with Ctrl still gives a single ControlMask.
TEST_P(X11Input, KeysWithEachModifier) {
  using protocol::Key;
  using protocol::Modifier;
  struct Case {
    Key k;
    std::vector<Modifier> mods;
    unsigned keysym;
    unsigned state;
  };
  std::vector<Case> cases = {
      {Key::Enter, {}, XK_Return, 0},
      {Key::Backspace, {}, XK_BackSpace, 0},
      {Key::Tab, {Modifier::Shift}, XK_ISO_Left_Tab, ShiftMask},  // Shift-Tab's own keysym
      {Key::Escape, {}, XK_Escape, 0},
      {Key::Left, {Modifier::Alt}, XK_Left, Mod1Mask},
      {Key::Right, {}, XK_Right, 0},
      {Key::Up, {}, XK_Up, 0},
      {Key::Down, {Modifier::Ctrl}, XK_Down, ControlMask},
      {Key::A, {Modifier::Cmd}, XK_a, ControlMask},
      {Key::C, {Modifier::Cmd, Modifier::Ctrl}, XK_c, ControlMask},
  };
  for (const auto& c : cases) {
    apply(M{M::KeyPress{c.k, c.mods}});
    auto down = rec.next_of("key");
    // The chord's own modifier keys come first.
    while (down && (*down)["keysym"] >= XK_Shift_L && (*down)["keysym"] <= XK_Hyper_R)
      down = rec.next_of("key");
    ASSERT_TRUE(down);
    EXPECT_TRUE((*down)["down"].get<bool>());
    EXPECT_EQ((*down)["keysym"], c.keysym) << protocol::log_name(c.k);
    // Only Shift, Control and Mod1 are compared, so lock states such as NumLock on the server
    // cannot make a case fail.
    EXPECT_EQ((*down)["state"].get<unsigned>() & (ShiftMask | ControlMask | Mod1Mask), c.state)
        << protocol::log_name(c.k);
    // Consumes the releases of this chord before the next case reads its first key event.
    rec.drain(100ms);
    unsigned mask = 0;
    // Asks the server itself whether a modifier is still held, which would spoil every later case.
    pointer(&mask);
    EXPECT_EQ(mask & (ShiftMask | ControlMask | Mod1Mask), 0u) << "a modifier stayed down";
  }
}

// The text mixes two-, three- and four-byte UTF-8 sequences with the control bytes 0x01 and CR.
TEST_P(X11Input, TextArrivesAsTheSameCharacters) {
  std::string text = "Hi \xC3\xA9\xC3\x89 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80!\x01\r\nok";
  // A NUL in the literal would end the string at construction, so it is inserted afterwards, just
  // before the '!'.
  text.insert(text.find('!'), 1, '\0');
  apply(M{M::Text{text}});
  std::string got;
  for (auto& j : rec.drain(500ms)) {
    // Only key presses count. Releases and other events would duplicate or pollute the typed text.
    if (j["ev"] != "key" || !j["down"].get<bool>()) continue;
    if (j["keysym"] == XK_Shift_L) continue;  // for capitals and signs on a shifted level
    if (j["keysym"] == XK_Return) {
      got += "\n";
    } else if (j["char"].is_string()) {
      got += j["char"].get<std::string>();
    } else {
      // A key the recorder could not turn into a character shows up as '?', so stray keys break
      // the comparison.
      got += "?";
    }
  }
  // The carriage return and the other control characters, U+0000 too, are skipped.
  EXPECT_EQ(got, "Hi \xC3\xA9\xC3\x89 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80!\nok");
  // The borrowed keycodes are empty again.
  Display* d = XOpenDisplay(nullptr);
  // Characters with no key in the map are typed through Unicode keysyms bound to borrowed
  // keycodes. Once typing ends, neither keysym may map to any keycode (0).
  EXPECT_EQ(XKeysymToKeycode(d, 0x010065E5), 0);
  EXPECT_EQ(XKeysymToKeycode(d, 0x0101F600), 0);
  XCloseDisplay(d);
}

TEST_P(X11Input, PasteArrivesAndTheClipboardComesBackUnannounced) {
  copy_with_xclip("before");
  // The lambdas hold shared copies, so the flag, the reports and the mutex remain valid for the
  // watcher after this test body returns.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto reports = std::make_shared<std::vector<std::uint64_t>>();
  auto mu = std::make_shared<std::mutex>();
  clipboard::watch(
      platform::pasteboard(), [alive] { return alive->load(); },
      [reports, mu](std::uint64_t n) {
        std::lock_guard g(*mu);
        reports->push_back(n);
      },
      50ms);
  // Gives the watcher time to take in the "before" state before the paste changes the clipboard.
  std::this_thread::sleep_for(150ms);
  apply(M{M::Paste{"pasted \xC3\xA9 text"}});
  auto pasted = rec.next_of("pasted");
  ASSERT_TRUE(pasted);
  EXPECT_EQ((*pasted)["text"], "pasted \xC3\xA9 text");
  // While the paste happens, the clipboard holds the pasted text itself.
  EXPECT_EQ(clipboard::read(), clipboard::Copied{clipboard::Copied::Text{"pasted \xC3\xA9 text"}});
  // After 1.8 s the earlier text must be back, and neither the paste's write nor the restore may
  // have been reported.
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(clipboard::read(), clipboard::Copied{clipboard::Copied::Text{"before"}});
  {
    std::lock_guard g(*mu);
    EXPECT_TRUE(reports->empty()) << "the daemon's own writes were announced";
  }
  // A copy by another application must be reported, unlike the injector's own writes.
  copy_with_xclip("  fresh\n");
  std::this_thread::sleep_for(300ms);
  // Stops the watcher, then waits so that it has seen the flag before the reports are read.
  alive->store(false);
  std::this_thread::sleep_for(100ms);
  std::lock_guard g(*mu);
  // Exactly one report. Its 5 equals the byte count of "fresh" once the surrounding whitespace is
  // trimmed.
  EXPECT_EQ(*reports, (std::vector<std::uint64_t>{5}));
}

// Runs every X11Input test twice, with "bare" or "openbox" in its name.
INSTANTIATE_TEST_SUITE_P(Input, X11Input, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "bare"; });

// The clipboard against real owners.
class X11Clipboard : public testing::Test {
 protected:
  XvfbServer server;
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server.start("320x240x24")) << "Xvfb did not start";
  }
  void TearDown() override {
    server.stop();
    server.restore_display();
  }
  // An owner offering the text and the extra targets; it serves until the test ends.
  pid_t own(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", CLIP_OWNER};
    argv.insert(argv.end(), args.begin(), args.end());
    FILE* from = nullptr;
    pid_t pid = xtest::spawn(argv, nullptr, &from);
    char line[64] = {};
    // Blocks until the owner prints its first line, so the selection is held before the test reads
    // it.
    EXPECT_NE(std::fgets(line, sizeof line, from), nullptr);
    std::fclose(from);
    return pid;
  }
};

TEST_F(X11Clipboard, MarkersCapsAndTheChangeCount) {
  using clipboard::Copied;
  auto board = platform::pasteboard();
  // With no owner the read gives Nothing. The change count taken next is the baseline.
  EXPECT_EQ(clipboard::read(), Copied{Copied::Nothing{}});  // nobody owns it
  auto c0 = board->change_count();
  pid_t secret = own({"hunter2", "x-kde-passwordManagerHint=secret"});
  // A text offered with the password-manager hint target reads as Nothing, yet the change count
  // still rises.
  EXPECT_EQ(clipboard::read(), Copied{Copied::Nothing{}});
  auto c1 = board->change_count();
  EXPECT_GT(c1, c0);
  pid_t plain = own({"  plain words \n"});
  // Surrounding spaces and the newline are trimmed away.
  EXPECT_EQ(clipboard::read(), Copied{Copied::Text{"plain words"}});
  EXPECT_GT(board->change_count(), c1);
  pid_t big = own({std::string(20000, 'x')});
  EXPECT_EQ(clipboard::read(), Copied{Copied::TooLong{}});
  if (::access("/usr/bin/xclip", X_OK) == 0) {
    // One byte of text past the read limit is enough for TooLong.
    copy_with_xclip(std::string(4097, 'y'));
    EXPECT_EQ(clipboard::read(), Copied{Copied::TooLong{}});
    copy_with_xclip(std::string(16000, 'y'));  // several of the owner's chunks
    EXPECT_EQ(clipboard::read(), Copied{Copied::TooLong{}});
  }
  // All the owners are ended only now; each later owner took the selection over from the one
  // before.
  xtest::end(secret);
  xtest::end(plain);
  xtest::end(big);
}

// Owners that hand the text out incrementally (INCR), as xclip does for large texts.
TEST_F(X11Clipboard, IncrementalTransfersWithinTheBounds) {
  using clipboard::Copied;
  std::string counted;  // every chunk different, so that order and loss both show
  // Ascending numbers separated by commas, cut to exactly kMaxBytes, so that a lost or reordered
  // chunk changes the result.
  for (int i = 0; counted.size() < clipboard::kMaxBytes; ++i) counted += std::to_string(i) + ",";
  counted.resize(clipboard::kMaxBytes);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Copied want;
  };
  std::vector<Case> cases = {
      {"five_bytes", {"--incr=2", "hello"}, Copied{Copied::Text{"hello"}}},
      {"many_chunks", {"--incr=100", " " + counted + "\n"}, Copied{Copied::Text{counted}}},
      {"past_the_size_bound", {"--incr=4000", std::string(60000, 'x')}, Copied{Copied::TooLong{}}},
      {"never_ended", {"--incr-stall=2", "hello"}, Copied{Copied::Nothing{}}},
  };
  for (const auto& c : cases) {
    pid_t owner = own(c.args);
    EXPECT_EQ(clipboard::read(), c.want) << c.name;
    xtest::end(owner);
  }
  if (::access("/usr/bin/xclip", X_OK) == 0) {
    // 1 << 20 is 1,048,576 bytes, which xclip hands out incrementally.
    copy_with_xclip(std::string(1 << 20, 'z'));
    EXPECT_EQ(clipboard::read(), Copied{Copied::TooLong{}}) << "1 MB from xclip";
  }
}

TEST(X11Gone, NoDisplayGivesTheErrorTextsNeverACrash) {
  XvfbServer none;  // only for its saved DISPLAY
  const char* d = std::getenv("DISPLAY");
  std::optional<std::string> saved = d ? std::optional<std::string>(d) : std::nullopt;
  ::setenv("DISPLAY", ":9999", 1);
  input::Injector inj;
  auto r = inj.apply(M{M::Pointer{PointerPhase::Down, 0.5, 0.5, Button::Left}}, {0, 0, 10, 10});
  ASSERT_FALSE(r);
  // Both pointer and text messages fail with the same short error text, and no click is recorded.
  EXPECT_EQ(r.error(), "event source");
  r = inj.apply(M{M::Text{"x"}}, {0, 0, 10, 10});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "event source");
  EXPECT_FALSE(inj.last_click);
  EXPECT_EQ(clipboard::read(), clipboard::Copied{clipboard::Copied::Nothing{}});
  // Without a display the read gives Nothing and the change count is -1.
  EXPECT_EQ(platform::pasteboard()->change_count(), -1);
  if (saved) {
    ::setenv("DISPLAY", saved->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
