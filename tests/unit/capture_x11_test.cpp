// The capture on a real X server (Xvfb) with a real X client drawing known colours: a window
// alone while another covers it, a region of the display, damage-driven frames, the mailbox
// under a busy encoder, and the faults a desktop throws at a running capture.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "h264_decoder.hpp"
#include "live/capture.hpp"
#include "polling.hpp"
#include "scripted_h264.hpp"
#include "xvfb_server.hpp"

// Last: Xlib's macros (None among them) would break the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  return testing_poll::eventually(pred, limit);
}
using testing_poll::threads_named;

// An X client of its own connection, as any application on the desktop.
struct Client {
  Display* dpy = XOpenDisplay(nullptr);
  ~Client() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
  Window window(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, 0, rgb);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    return win;
  }
  void fill(Window win, int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, win, gc, x, y, w, h);
    XFreeGC(dpy, gc);
    XSync(dpy, False);
  }
};

unsigned long rgb_at(const platform::Picture& p, std::uint32_t x, std::uint32_t y) {
  const auto* px = p.data + static_cast<std::size_t>(y) * p.stride + x * 4;
  return (static_cast<unsigned long>(px[2]) << 16) | (px[1] << 8) | px[0];
}

// What a platform stream delivered, kept for the test to look at. A stream's thread may
// still be in a handler call just after the stream is dropped, so the handler shares the
// record instead of pointing into the test.
struct Grabs {
  struct Record {
    std::mutex mu;
    std::vector<platform::Grab> all;
    std::set<const std::uint8_t*> buffers;
    bool keep_pictures = true;  // holding every picture empties the stream's pool
  };
  std::shared_ptr<Record> r = std::make_shared<Record>();

  platform::GrabHandler handler() {
    return [r = r](platform::Grab g) {
      std::lock_guard l(r->mu);
      r->buffers.insert(g.picture->data);
      if (!r->keep_pictures) g.picture.reset();
      r->all.push_back(std::move(g));
    };
  }
  std::size_t count() {
    std::lock_guard l(r->mu);
    return r->all.size();
  }
  platform::Grab last() {
    std::lock_guard l(r->mu);
    return r->all.back();
  }
};

struct X11Capture : testing::Test {
  XvfbServer xvfb;
  std::optional<Client> client;

  void start_server(std::vector<std::string> extra = {}) {
    xvfb.extra_args = std::move(extra);
    ASSERT_TRUE(xvfb.start());
    client.emplace();
    ASSERT_NE(client->dpy, nullptr);
  }
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    // As in the program: a connection the server dropped is an error to report, not a signal
    // that ends the whole test binary without a word.
    ::signal(SIGPIPE, SIG_IGN);
  }
  // A stream of the window alone, once its first picture is in.
  std::unique_ptr<platform::ScreenStream> stream_of(Window w, Grabs& grabs) {
    auto s = platform::start_screen_stream(platform::CaptureWindow{w}, std::nullopt, 60,
                                           grabs.handler());
    if (!s) {
      ADD_FAILURE() << s.error();
      return nullptr;
    }
    EXPECT_TRUE(eventually([&] { return grabs.count() > 0; }));
    return std::move(*s);
  }
  void TearDown() override {
    client.reset();
    xvfb.stop();
    xvfb.restore_display();
  }
};

TEST_F(X11Capture, AWindowAloneShowsItsOwnContentWhileCovered) {
  start_server();
  Window target = client->window(20, 20, 100, 80, 0x000000);
  Grabs grabs;
  auto stream = platform::start_screen_stream(platform::CaptureWindow{target}, std::nullopt, 60,
                                              grabs.handler());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  client->window(0, 0, 320, 240, 0x00ff00);  // covers it whole
  client->fill(target, 0, 0, 50, 80, 0xff0000);
  client->fill(target, 50, 0, 50, 80, 0x0000ff);
  ASSERT_TRUE(eventually([&] {
    if (grabs.count() == 0) return false;
    const auto& p = *grabs.last().picture;
    return rgb_at(p, 25, 40) == 0xff0000 && rgb_at(p, 75, 40) == 0x0000ff;
  }));
  const auto g = grabs.last();
  EXPECT_EQ(g.picture->width, 100u);
  EXPECT_EQ(g.picture->height, 80u);
  ASSERT_TRUE(g.damaged.has_value());
  EXPECT_LE(*g.damaged, g.grabbed);
}

struct RegionCase {
  std::string name;
  std::optional<platform::CaptureRegion> region;
  std::uint32_t width, height;
  std::uint32_t probe_x, probe_y;
  unsigned long colour;
};

void PrintTo(const RegionCase& c, std::ostream* os) {
  *os << c.name;
}

class X11Region : public X11Capture, public testing::WithParamInterface<RegionCase> {};

TEST_P(X11Region, CropsTheDisplay) {
  const auto& c = GetParam();
  start_server();
  Window w = client->window(40, 30, 100, 80, 0x000000);
  client->fill(w, 0, 0, 100, 80, 0xff8000);
  Grabs grabs;
  auto stream = platform::start_screen_stream(platform::CaptureDisplay{0, 0, 320, 240}, c.region,
                                              60, grabs.handler());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE(eventually([&] { return grabs.count() > 0; }));
  const auto p = grabs.last().picture;
  EXPECT_EQ(p->width, c.width);
  EXPECT_EQ(p->height, c.height);
  EXPECT_EQ(rgb_at(*p, c.probe_x, c.probe_y), c.colour);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, X11Region,
    testing::Values(RegionCase{"whole_display", std::nullopt, 320, 240, 50, 40, 0xff8000},
                    RegionCase{"region_on_the_window", platform::CaptureRegion{40, 30, 100, 80},
                               100, 80, 0, 0, 0xff8000},
                    RegionCase{"region_half_outside_the_window",
                               platform::CaptureRegion{90, 30, 100, 80}, 100, 80, 55, 10, 0x000000},
                    RegionCase{"region_beyond_the_screen_is_cut",
                               platform::CaptureRegion{300, 200, 100, 80}, 20, 40, 0, 0, 0x000000}),
    [](const auto& info) { return info.param.name; });

TEST_F(X11Capture, DamageOutsideTheRegionDeliversNothing) {
  start_server();
  Window inside = client->window(10, 10, 50, 50, 0x000000);
  Window outside = client->window(200, 150, 50, 50, 0x000000);
  Grabs grabs;
  auto stream =
      platform::start_screen_stream(platform::CaptureDisplay{0, 0, 320, 240},
                                    platform::CaptureRegion{0, 0, 100, 100}, 60, grabs.handler());
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(eventually([&] { return grabs.count() > 0; }));
  std::this_thread::sleep_for(150ms);
  const auto before = grabs.count();
  client->fill(outside, 0, 0, 50, 50, 0x00ffff);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(grabs.count(), before);
  client->fill(inside, 0, 0, 50, 50, 0x00ffff);
  EXPECT_TRUE(eventually([&] { return grabs.count() == before + 1; }));
}

// Content that changes without pause is grabbed at about the frame rate (a fifth more at
// most). The bucket holds 1.5 grabs, so no quarter second holds more than 1.5 + 0.25 * 36
// of them; one more is allowed for a grab stamped late on a busy machine.
TEST_F(X11Capture, ConstantDamageIsGrabbedAtTheFrameRate) {
  start_server();
  Window w = client->window(0, 0, 32, 32, 0);
  Grabs grabs;
  grabs.r->keep_pictures = false;
  auto stream =
      platform::start_screen_stream(platform::CaptureWindow{w}, std::nullopt, 30, grabs.handler());
  ASSERT_TRUE(stream.has_value());
  const auto start = std::chrono::steady_clock::now();
  for (unsigned long i = 0; std::chrono::steady_clock::now() - start < 1s; ++i) {
    client->fill(w, 0, 0, 32, 32, i);
    std::this_thread::sleep_for(2ms);
  }
  std::lock_guard l(grabs.r->mu);
  const auto& all = grabs.r->all;
  // 1.2 * 30 a second, plus the grab at the start and the bucket's spare half.
  EXPECT_LE(all.size(), 38u);
  EXPECT_GE(all.size(), 15u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::size_t in_window = 0;
    for (std::size_t j = i; j < all.size() && all[j].grabbed - all[i].grabbed < 250ms; ++j)
      ++in_window;
    EXPECT_LE(in_window, 11u) << "from grab " << i;
  }
}

TEST_F(X11Capture, ASteadyStreamReusesItsBuffers) {
  start_server();
  Window w = client->window(0, 0, 64, 64, 0);
  Grabs grabs;
  grabs.r->keep_pictures = false;
  auto stream =
      platform::start_screen_stream(platform::CaptureWindow{w}, std::nullopt, 120, grabs.handler());
  ASSERT_TRUE(stream.has_value());
  for (unsigned long i = 0; i < 30; ++i) {
    client->fill(w, 0, 0, 64, 64, i);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(eventually([&] { return grabs.count() > 10; }));
  std::lock_guard l(grabs.r->mu);
  EXPECT_LE(grabs.r->buffers.size(), 2u);
}

// A consumer that holds on to every picture empties the pool: the stream then waits for
// buffers instead of spinning, and goes on once they come back.
TEST_F(X11Capture, AnEmptyPoolWaitsForItsBuffers) {
  start_server();
  Window w = client->window(0, 0, 64, 64, 0);
  Grabs grabs;
  auto stream =
      platform::start_screen_stream(platform::CaptureWindow{w}, std::nullopt, 60, grabs.handler());
  ASSERT_TRUE(stream.has_value());
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned long i = 1; i <= 30; ++i) {
    client->fill(w, 0, 0, 64, 64, i);
    std::this_thread::sleep_for(20ms);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto wall = std::chrono::steady_clock::now() - start;
  const auto held = grabs.count();
  EXPECT_GE(held, 4u);
  EXPECT_LE(held, 6u);
  // A spinning thread would use a whole core for the whole time.
  EXPECT_LT(cpu(after) - cpu(before), wall / 2);
  {
    std::lock_guard l(grabs.r->mu);
    grabs.r->all.clear();
  }
  client->fill(w, 0, 0, 64, 64, 0xabcdef);
  EXPECT_TRUE(eventually(
      [&] { return grabs.count() > 0 && rgb_at(*grabs.last().picture, 1, 1) == 0xabcdef; }));
}

// The live retarget of a running stream: the popup case (a window alone becomes the display
// area around it, other windows included) and back, a move to another region, and the
// failures that leave the old source running or report an ended stream.
TEST_F(X11Capture, ARunningStreamMovesToAnotherSourceInPlace) {
  start_server();
  Window target = client->window(20, 20, 100, 80, 0x0000ff);
  Window popup = client->window(60, 60, 40, 30, 0xffff00);  // over the target's corner
  Grabs grabs;
  auto stream = stream_of(target, grabs);
  ASSERT_TRUE(stream);
  client->fill(target, 0, 0, 100, 80, 0x0000ff);
  ASSERT_TRUE(eventually([&] { return rgb_at(*grabs.last().picture, 50, 50) == 0x0000ff; }));

  auto moved = stream->update(platform::CaptureDisplay{0, 0, 320, 240},
                              platform::CaptureRegion{20, 20, 100, 80});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_TRUE(eventually([&] {
    const auto p = grabs.last().picture;
    return p->width == 100 && rgb_at(*p, 50, 50) == 0xffff00 && rgb_at(*p, 10, 10) == 0x0000ff;
  }));

  // Damage to the old window's hidden part no longer matters; the new region's does.
  client->fill(popup, 0, 0, 40, 30, 0xff00ff);
  EXPECT_TRUE(eventually([&] { return rgb_at(*grabs.last().picture, 50, 50) == 0xff00ff; }));

  ASSERT_TRUE(stream->update(platform::CaptureWindow{target}, std::nullopt).has_value());
  client->fill(target, 0, 0, 100, 80, 0x00ff00);
  EXPECT_TRUE(eventually([&] { return rgb_at(*grabs.last().picture, 50, 50) == 0x00ff00; }));

  // A window that is gone is refused and the old source keeps streaming.
  Window gone = client->window(0, 0, 10, 10, 0);
  XDestroyWindow(client->dpy, gone);
  XSync(client->dpy, False);
  auto refused = stream->update(platform::CaptureWindow{gone}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "that window is gone");
  client->fill(target, 0, 0, 100, 80, 0x123456);
  EXPECT_TRUE(eventually([&] { return rgb_at(*grabs.last().picture, 50, 50) == 0x123456; }));

  // Once the window goes, the stream has ended and says so.
  XDestroyWindow(client->dpy, target);
  XSync(client->dpy, False);
  EXPECT_TRUE(eventually([&] {
    auto r = stream->update(platform::CaptureDisplay{0, 0, 320, 240}, std::nullopt);
    return !r.has_value() && r.error() == "the capture has ended";
  }));
}

TEST_F(X11Capture, AResizedWindowIsCapturedAtItsNewSize) {
  start_server();
  Window w = client->window(0, 0, 100, 80, 0x0000ff);
  Grabs grabs;
  auto stream = stream_of(w, grabs);
  ASSERT_TRUE(stream);
  XResizeWindow(client->dpy, w, 61, 45);
  client->fill(w, 0, 0, 61, 45, 0xffffff);
  ASSERT_TRUE(eventually([&] {
    auto p = grabs.last().picture;
    return p->width == 61 && p->height == 45 && rgb_at(*p, 60, 44) == 0xffffff;
  }));
}

TEST_F(X11Capture, AnUnmappedWindowDeliversNothingUntilMappedAgain) {
  start_server();
  Window w = client->window(0, 0, 40, 40, 0x0000ff);
  Grabs grabs;
  auto stream = stream_of(w, grabs);
  ASSERT_TRUE(stream);
  XUnmapWindow(client->dpy, w);
  XSync(client->dpy, False);
  std::this_thread::sleep_for(100ms);
  const auto before = grabs.count();
  client->fill(w, 0, 0, 40, 40, 0xffffff);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(grabs.count(), before);
  XMapWindow(client->dpy, w);
  XSync(client->dpy, False);
  client->fill(w, 0, 0, 40, 40, 0xff00ff);
  EXPECT_TRUE(eventually([&] { return rgb_at(*grabs.last().picture, 5, 5) == 0xff00ff; }));
}

TEST_F(X11Capture, ADestroyedWindowEndsTheStream) {
  start_server();
  Window w = client->window(0, 0, 40, 40, 0x0000ff);
  Grabs grabs;
  auto stream = stream_of(w, grabs);
  ASSERT_TRUE(stream);
  XDestroyWindow(client->dpy, w);
  XSync(client->dpy, False);
  std::this_thread::sleep_for(150ms);
  const auto before = grabs.count();
  Window other = client->window(0, 0, 40, 40, 0);
  client->fill(other, 0, 0, 40, 40, 0xffffff);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(grabs.count(), before);
  stream.reset();
}

TEST_F(X11Capture, TheServerGoingAwayEndsTheStreamNotTheProcess) {
  start_server();
  Window w = client->window(0, 0, 40, 40, 0x0000ff);
  Grabs grabs;
  auto stream = stream_of(w, grabs);
  ASSERT_TRUE(stream);
  client.reset();
  xvfb.stop();
  std::this_thread::sleep_for(200ms);
  stream.reset();
  SUCCEED();
}

TEST_F(X11Capture, AWindowThatIsGoneIsRefused) {
  start_server();
  Window w = client->window(0, 0, 40, 40, 0);
  XDestroyWindow(client->dpy, w);
  XSync(client->dpy, False);
  auto stream = platform::start_screen_stream(platform::CaptureWindow{w}, std::nullopt, 60,
                                              [](platform::Grab) {});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), "that window is gone");
}

TEST_F(X11Capture, WithoutCompositeAWindowAloneIsRefusedAndTheDisplayWorks) {
  start_server({"-extension", "Composite"});
  Window w = client->window(0, 0, 40, 40, 0x123456);
  auto window = platform::start_screen_stream(platform::CaptureWindow{w}, std::nullopt, 60,
                                              [](platform::Grab) {});
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error(),
            "the X server has no Composite extension, which capturing a window alone needs");
  Grabs grabs;
  auto display = platform::start_screen_stream(platform::CaptureDisplay{0, 0, 320, 240},
                                               std::nullopt, 60, grabs.handler());
  ASSERT_TRUE(display.has_value());
  EXPECT_TRUE(eventually([&] { return grabs.count() > 0; }));
  EXPECT_EQ(rgb_at(*grabs.last().picture, 10, 10), 0x123456u);
}

TEST_F(X11Capture, WithoutDamageTheDisplayIsGrabbedOnATimer) {
  start_server({"-extension", "DAMAGE"});
  Window w = client->window(0, 0, 40, 40, 0x123456);
  (void)w;
  Grabs grabs;
  auto display = platform::start_screen_stream(platform::CaptureDisplay{0, 0, 320, 240},
                                               std::nullopt, 60, grabs.handler());
  ASSERT_TRUE(display.has_value());
  EXPECT_TRUE(eventually([&] { return grabs.count() >= 5; }));
  EXPECT_FALSE(grabs.last().damaged.has_value());
  EXPECT_EQ(rgb_at(*grabs.last().picture, 10, 10), 0x123456u);
}

TEST_F(X11Capture, WithoutSharedMemoryGrabsGoThroughTheSocket) {
  start_server({"-extension", "MIT-SHM"});
  Window w = client->window(10, 10, 40, 40, 0x123456);
  Grabs window_grabs, display_grabs;
  auto window = platform::start_screen_stream(platform::CaptureWindow{w}, std::nullopt, 60,
                                              window_grabs.handler());
  auto display = platform::start_screen_stream(platform::CaptureDisplay{0, 0, 320, 240},
                                               std::nullopt, 60, display_grabs.handler());
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(display.has_value());
  EXPECT_TRUE(eventually([&] { return window_grabs.count() > 0 && display_grabs.count() > 0; }));
  EXPECT_EQ(rgb_at(*window_grabs.last().picture, 5, 5), 0x123456u);
  EXPECT_EQ(rgb_at(*display_grabs.last().picture, 15, 15), 0x123456u);
}

// The capture with its encoder thread on a scripted encoder.
struct Session : X11Capture {
  std::shared_ptr<scripted::Script> script = std::make_shared<scripted::Script>();
  std::shared_ptr<stats::Stats> stats = std::make_shared<stats::Stats>();
  std::optional<rt::Receiver<capture::Frame>> rx;
  std::optional<capture::Capture> cap;
  Window target = 0;

  void open() {
    start_server();
    target = client->window(20, 20, 64, 48, 0x000000);
    auto [tx, r] = rt::unbounded<capture::Frame>();
    rx.emplace(std::move(r));
    auto c = capture::start(platform::CaptureWindow{target},
                            capture::Params{std::nullopt, 64, 48, 60, 1'500'000}, stats,
                            std::move(tx), scripted::engines(script));
    ASSERT_TRUE(c.has_value()) << c.error();
    cap.emplace(std::move(*c));
  }
  std::size_t calls() {
    std::lock_guard g(script->mu);
    return script->calls.size();
  }
  bool mailbox_full() {
    std::lock_guard g(cap->pipeline->pending_mu);
    return cap->pipeline->pending.has_value();
  }
  void TearDown() override {
    script->release();
    cap.reset();
    X11Capture::TearDown();
  }
};

TEST_F(Session, AStillWindowDeliversNothingAndItsNextChangeCountsOneGap) {
  open();
  ASSERT_TRUE(script->wait_entered(1));
  std::this_thread::sleep_for(300ms);
  const auto settled = calls();
  const auto gaps = stats->cap_gaps.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls(), settled);
  client->fill(target, 0, 0, 64, 48, 0x0000aa);
  ASSERT_TRUE(eventually([&] { return calls() == settled + 1; }));
  EXPECT_EQ(stats->cap_gaps, gaps + 1);
  EXPECT_EQ(stats->mbox_drop, 0u);
  std::lock_guard g(script->mu);
  EXPECT_EQ(script->calls.back().first_byte, 0xaa);
}

TEST_F(Session, FramesWhileTheEncoderIsBusyLeaveOnlyTheNewest) {
  script->blocked = true;
  open();
  ASSERT_TRUE(script->wait_entered(1));
  std::this_thread::sleep_for(150ms);
  const auto drops = stats->mbox_drop.load();
  const bool full = mailbox_full();
  for (unsigned long blue : {0x10ul, 0x20ul, 0x30ul}) {
    client->fill(target, 0, 0, 64, 48, blue);
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_EQ(stats->mbox_drop, drops + (full ? 3 : 2));
  script->release();
  ASSERT_TRUE(eventually([&] { return calls() >= 2; }));
  std::lock_guard g(script->mu);
  EXPECT_EQ(script->calls[1].first_byte, 0x30);
}

TEST_F(Session, DroppingTheCaptureWithAFrameWaitingEncodesNoMore) {
  script->blocked = true;
  open();
  ASSERT_TRUE(script->wait_entered(1));
  client->fill(target, 0, 0, 64, 48, 0x0000ee);
  ASSERT_TRUE(eventually([&] { return mailbox_full(); }));
  std::weak_ptr<capture::Pipeline> pipeline = cap->pipeline;
  cap.reset();
  script->release();
  EXPECT_TRUE(eventually([&] { return pipeline.expired(); }));
  EXPECT_EQ(calls(), 1u);
  EXPECT_FALSE(rx->try_recv().has_value());
  EXPECT_EQ(stats->frames, 0u);
}

TEST_F(Session, LatencyRunsFromTheDamageToTheGrab) {
  open();
  ASSERT_TRUE(script->wait_entered(1));
  std::this_thread::sleep_for(100ms);
  const auto frames = stats->frames.load();
  client->fill(target, 0, 0, 64, 48, 0x0000cc);
  ASSERT_TRUE(eventually([&] { return stats->frames > frames; }));
  // Damage and grab come within one frame interval on an idle server.
  EXPECT_LT(stats->capture_us_max, 50'000u);
}

// Captures dropped at any moment of their work (starting, grabbing, converting, encoding)
// end their threads and free their pipelines.
TEST_F(X11Capture, CapturesDroppedAtAnyMomentEndCleanly) {
  start_server();
  Window w = client->window(0, 0, 200, 150, 0);
  auto stats = std::make_shared<stats::Stats>();
  auto [tx, rx] = rt::unbounded<capture::Frame>();
  std::vector<std::weak_ptr<capture::Pipeline>> pipelines;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 20; ++i) {
    auto cap = capture::start(platform::CaptureWindow{w},
                              capture::Params{std::nullopt, 200, 150, 60, 1'500'000}, stats, tx);
    ASSERT_TRUE(cap.has_value());
    pipelines.push_back(cap->pipeline);
    client->fill(w, 0, 0, 200, 150, static_cast<unsigned long>(i) * 0x0a0b0c);
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 3 % 29));
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(eventually([&] {
    return std::all_of(pipelines.begin(), pipelines.end(), [](auto& p) { return p.expired(); });
  }));
  // The streams' own threads end too, each closing its display connection.
  EXPECT_TRUE(eventually([] { return threads_named("plovrane-captur") == 0; }));
  EXPECT_GT(stats->frames, 0u);
}

// The whole way: a covered window drawn by an X client, captured, converted and encoded by
// this machine's encoder, and decoded by libavcodec.
TEST_F(X11Capture, ACoveredWindowReachesAnIndependentDecoder) {
  start_server();
  Window target = client->window(30, 30, 96, 64, 0x000000);
  auto stats = std::make_shared<stats::Stats>();
  auto [tx, rx] = rt::unbounded<capture::Frame>();
  testing::internal::CaptureStdout();
  auto cap =
      capture::start(platform::CaptureWindow{target},
                     capture::Params{std::nullopt, 96, 64, 60, 1'500'000}, stats, std::move(tx));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(cap.has_value()) << cap.error();
  client->window(0, 0, 320, 240, 0x00ff00);
  client->fill(target, 0, 0, 48, 64, 0xff0000);
  client->fill(target, 48, 0, 48, 64, 0x0000ff);

  Decoder dec;
  bool seen = false;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !seen && std::chrono::steady_clock::now() < end;) {
    auto f = rx.try_recv();
    if (!f) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (!dec.decode(*f->data)) continue;
    ASSERT_EQ(dec.frame->width, 96);
    ASSERT_EQ(dec.frame->height, 64);
    const auto left = dec.at(20, 32), right = dec.at(76, 32);
    seen =
        left.r > 200 && left.g < 60 && left.b < 60 && right.b > 200 && right.r < 60 && right.g < 60;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
