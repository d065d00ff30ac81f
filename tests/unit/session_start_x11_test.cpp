// Session start under a real X server (Xvfb) with offers and closes that meet it half way. The
// test holds the X server (a server grab, as any client may take one) so that a start waits in
// its first look at the desktop while the test closes its request or hands over newer offers;
// no phone answers, none is needed before the start returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/session.hpp"
#include "polling.hpp"
#include "rt/runtime.hpp"
#include "temp_home.hpp"
#include "xvfb_server.hpp"

// Last: Xlib's macros (Status, None) would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Answer = std::expected<std::string, std::string>;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  return testing_poll::eventually(pred, limit);
}
using testing_poll::threads_named;

std::size_t lines_with(const std::string& log, const std::string& part) {
  std::istringstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

std::string aiortc_offer() {
  std::ifstream in(std::string(SDP_FIXTURES) + "/aiortc-offer.sdp");
  return {std::istreambuf_iterator<char>(in), {}};
}

protocol::Request request(std::string id) {
  protocol::Request r;
  r.id = std::move(id);
  r.reason = "sign in";
  r.title = "Sign in";
  return r;
}

class SessionStart : public testing::Test {
 protected:
  static void SetUpTestSuite() { runtime = rt::start(2).release(); }
  static inline rt::Runtime* runtime = nullptr;

  XvfbServer server;
  TempHome home{"plovrane-session-start-"};
  Display* dpy = nullptr;
  session::Sessions sessions;

  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server.start("800x600x24")) << "Xvfb did not start";
    home.enter();
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 20, 20, 480, 320, 0, 0, 0xff0000);
    XStoreName(dpy, w, "Sign in");
    XMapRaised(dpy, w);
    XSync(dpy, False);
  }

  void TearDown() override {
    if (dpy != nullptr) {
      std::lock_guard g(sessions.mu);
      sessions.active.reset();
    }
    // What the sessions opened ends before the display goes: a capture's stream thread, its
    // encoder, the clipboard watcher.
    for (const char* name : {"plovrane-captur", "plovrane-encode", "clipboard-watch"})
      EXPECT_TRUE(eventually([name] { return threads_named(name) == 0; })) << name;
    if (dpy != nullptr) XCloseDisplay(dpy);
    home.leave();
    server.stop();
    server.restore_display();
  }

  // Starts run to their first look at the desktop and wait there until release().
  void hold() {
    XGrabServer(dpy);
    XSync(dpy, False);
  }
  void release() {
    XUngrabServer(dpy);
    XSync(dpy, False);
  }

  std::future<Answer> start(const std::string& id, std::function<bool()> still_pending) {
    return asio::co_spawn(runtime->io,
                          sessions.start(request(id), asio::ip::make_address("127.0.0.1"),
                                         aiortc_offer(), std::move(still_pending)),
                          asio::use_future);
  }
};

// What the starts logged is read before the checks: gtest writes its own report on standard
// output too.
TEST_F(SessionStart, ARequestClosedWhileItsSessionStartsEndsThatSession) {
  std::atomic<bool> pending{true};
  testing::internal::CaptureStdout();
  hold();
  auto started = start("r_a", [&] { return pending.load(); });
  // The close: the request is closed first, then its session stopped; there is none yet.
  pending = false;
  sessions.stop_for("r_a");
  release();
  const Answer got = started.get();
  const auto log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, std::unexpected(std::string("session vanished")));
  EXPECT_FALSE(sessions.occupied());
  // Nothing of the session runs on: its capture and encoder, its clipboard watcher.
  EXPECT_TRUE(eventually([] { return threads_named("plovrane-encode") == 0; }));
  EXPECT_TRUE(eventually([] { return threads_named("clipboard-watch") == 0; }));
  EXPECT_EQ(lines_with(log, "[session] r_a \u2192 \"Sign in\""), 1u) << log;
  EXPECT_EQ(lines_with(log, "[session] ended"), 1u) << log;
}

// The same close while another request's session runs: that one is not the closed request's
// to end, and its phone would be left with nothing.
TEST_F(SessionStart, ARequestClosedWhileItsSessionStartsLeavesTheRunningSessionAlone) {
  testing::internal::CaptureStdout();
  const Answer running = start("r_a", [] { return true; }).get();
  std::atomic<bool> pending{true};
  hold();
  auto started = start("r_b", [&] { return pending.load(); });
  pending = false;
  sessions.stop_for("r_b");
  release();
  const Answer got = started.get();
  const auto log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_EQ(got, std::unexpected(std::string("session vanished")));
  {
    std::lock_guard g(sessions.mu);
    ASSERT_TRUE(sessions.active);
    EXPECT_EQ(sessions.active->request_id, "r_a");
  }
  EXPECT_EQ(lines_with(log, "[session] r_b \u2192 \"Sign in\""), 1u) << log;
  EXPECT_EQ(lines_with(log, "[session] ended"), 1u) << log;
}

TEST_F(SessionStart, OfABurstOfOffersOnlyTheNewestOpensACapture) {
  testing::internal::CaptureStdout();
  hold();
  std::vector<std::future<Answer>> started;
  for (int i = 0; i < 5; ++i)
    started.push_back(start("r_" + std::to_string(i), [] { return true; }));
  release();
  std::vector<Answer> got;
  for (auto& f : started) got.push_back(f.get());
  const auto encoders = threads_named("plovrane-encode");
  const auto log = testing::internal::GetCapturedStdout();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(got[i], std::unexpected(std::string(session::kOvertaken))) << i;
  ASSERT_TRUE(got[4].has_value()) << got[4].error();
  EXPECT_NE(got[4]->find("a=candidate"), std::string::npos);
  {
    std::lock_guard g(sessions.mu);
    ASSERT_TRUE(sessions.active);
    EXPECT_EQ(sessions.active->request_id, "r_4");
  }
  EXPECT_EQ(encoders, 1u);
  EXPECT_EQ(lines_with(log, "\u2192 \"Sign in\""), 1u) << log;
  EXPECT_EQ(lines_with(log, "[session] r_4 \u2192"), 1u) << log;
}

// Offers one after another still replace each other: the earlier session ends with its capture.
TEST_F(SessionStart, AnOfferAfterAnAnsweredOneReplacesItsSession) {
  testing::internal::CaptureStdout();
  const Answer first = start("r_a", [] { return true; }).get();
  const Answer second = start("r_b", [] { return true; }).get();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(eventually([] { return threads_named("plovrane-encode") == 1; }));
  std::lock_guard g(sessions.mu);
  ASSERT_TRUE(sessions.active);
  EXPECT_EQ(sessions.active->request_id, "r_b");
}

}  // namespace
