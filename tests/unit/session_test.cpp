#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "live/peer.hpp"
#include "live/session.hpp"
#include "live/window_ops.hpp"
#include "platform/fake/desktop.hpp"
#include "rt/runtime.hpp"
#include "scripted_h264.hpp"

namespace {

using namespace std::chrono_literals;

// The encoder's target follows 85 % of the estimate, cut (not rounded) after rounding the
// estimate up, within 0.5 and 12 Mbit/s.
struct BitrateCase {
  std::string name;
  double estimate;
  std::uint64_t target;
};

void PrintTo(const BitrateCase& c, std::ostream* os) {
  *os << c.name;
}

class Bitrate : public testing::TestWithParam<BitrateCase> {};

TEST_P(Bitrate, Rule) {
  EXPECT_EQ(session::target_bitrate(GetParam().estimate), GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bitrate,
    testing::Values(BitrateCase{"one_megabit", 1'000'000, 850'000},
                    BitrateCase{"below_the_floor", 400'000, 500'000},
                    BitrateCase{"above_the_ceiling", 20'000'000, 12'000'000},
                    BitrateCase{"fraction_just_under_the_floor", 499'999.2, 500'000},
                    BitrateCase{"fraction_rounds_up_first", 3'000'000.5, 2'550'000},
                    BitrateCase{"product_is_cut", 14'117'647, 11'999'999},
                    BitrateCase{"product_reaches_the_ceiling", 14'117'648, 12'000'000},
                    BitrateCase{"nothing", 0, 500'000}),
    [](const auto& info) { return info.param.name; });

struct MediaTimeCase {
  std::string name;
  std::chrono::nanoseconds after_start;
  std::uint64_t ticks;
};

void PrintTo(const MediaTimeCase& c, std::ostream* os) {
  *os << c.name;
}

class MediaTime : public testing::TestWithParam<MediaTimeCase> {};

TEST_P(MediaTime, NinetyKilohertzFromTheCaptureInstant) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session::media_time(start + GetParam().after_start, start), GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(Cases, MediaTime,
                         testing::Values(MediaTimeCase{"one_and_a_half_seconds", 1500ms, 135'000},
                                         MediaTimeCase{"one_microsecond_rounds_down", 1us, 0},
                                         MediaTimeCase{"twelve_microseconds", 12us, 1},
                                         MediaTimeCase{"before_the_start", -5ms, 0},
                                         MediaTimeCase{"a_day", 24h, 7'776'000'000},
                                         MediaTimeCase{"nanoseconds_below_a_microsecond_dropped",
                                                       1999ns, 0}),
                         [](const auto& info) { return info.param.name; });

struct SizeCase {
  std::string name;
  double width, height, scale;
  std::uint32_t px_width, px_height;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class CaptureSize : public testing::TestWithParam<SizeCase> {};

TEST_P(CaptureSize, LongSideAtMost1920AndEven) {
  const auto& c = GetParam();
  EXPECT_EQ(session::capture_size(c.width, c.height, c.scale), std::pair(c.px_width, c.px_height));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureSize,
    testing::Values(SizeCase{"exactly_1920_stays", 1920, 1200, 1, 1920, 1200},
                    SizeCase{"wider_than_1920_shrinks", 2000, 1000, 1, 1920, 960},
                    SizeCase{"retina_window_shrinks", 1512, 982, 2, 1920, 1246},
                    SizeCase{"odd_sides_round_down_to_even", 801, 601, 1, 800, 600},
                    SizeCase{"retina_small_window_doubles", 800, 600, 2, 1600, 1200},
                    SizeCase{"tall_window_limited_by_height", 1000, 3000, 1, 640, 1920},
                    SizeCase{"negative_size_is_zero", -10, 480, 1, 0, 480}),
    [](const auto& info) { return info.param.name; });

TEST(Region, DiffersOnlyBeyondTwoPoints) {
  const window::Rect f{100, 100, 640, 480};
  EXPECT_FALSE(session::differs(f, {102, 98, 642, 478}));
  EXPECT_TRUE(session::differs(f, {102.5, 100, 640, 480}));
  EXPECT_TRUE(session::differs(f, {100, 100, 640, 482.5}));
}

TEST(Region, CoverHoldsTheWindowAndEveryPopup) {
  const window::Rect f{100, 100, 640, 480};
  EXPECT_EQ(session::cover(f, {{"menu", {200, 200, 100, 100}}}), f);  // inside: the window
  EXPECT_EQ(session::cover(f, {{"menu", {700, 50, 200, 100}}, {"tip", {90, 500, 10, 200}}}),
            (window::Rect{90, 50, 810, 650}));
}

// What a capture shows for a source and a region, on a desktop of two displays side by side.
struct FilterCase {
  std::string name;
  window::Source source;
  std::optional<window::Rect> region;
  bool content_unreadable;
  std::string shown;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.name;
}

std::string shown(const session::Filter& f) {
  std::string out;
  if (auto* w = std::get_if<platform::CaptureWindow>(&f.source))
    out = fmt::format("window {}", w->id);
  else if (auto* d = std::get_if<platform::CaptureDisplay>(&f.source))
    out = fmt::format("display {},{} {}x{}", d->x, d->y, d->width, d->height);
  if (f.region)
    out += fmt::format(" crop {},{} {}x{}", f.region->x, f.region->y, f.region->width,
                       f.region->height);
  return out;
}

class CaptureFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(CaptureFilter, ARegionIsCroppedOnlyFromADisplayThatHoldsAllOfIt) {
  auto desktop = std::make_shared<platform::fake::Desktop>();
  desktop->displays = {{1, {0, 0, 1280, 800}, 1280, 800}, {2, {1280, 0, 1024, 768}, 1024, 768}};
  if (GetParam().content_unreadable) desktop->content_error = "no connection";
  const window::Desk desk{desktop, std::make_shared<platform::fake::Accessibility>()};
  auto f = session::filter(GetParam().source, GetParam().region, desk);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(shown(*f), GetParam().shown);
}

const window::Source kWindow{window::Source::Window{42, {1000, 100, 400, 300}}};
const window::Source kScreen{window::Source::Display{1, {0, 0, 1280, 800}, 1280, 800}};

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureFilter,
    testing::Values(
        FilterCase{"window_without_region_alone", kWindow, std::nullopt, false, "window 42"},
        FilterCase{"region_on_the_main_display", kWindow, window::Rect{100, 50, 640, 480}, false,
                   "display 0,0 1280x800 crop 100,50 640x480"},
        FilterCase{"region_on_the_second_display", kWindow, window::Rect{1400, 100, 400, 300},
                   false, "display 1280,0 1024x768 crop 120,100 400x300"},
        FilterCase{"region_equal_to_a_display", kWindow, window::Rect{1280, 0, 1024, 768}, false,
                   "display 1280,0 1024x768 crop 0,0 1024x768"},
        FilterCase{"region_across_two_displays_is_the_window_alone", kWindow,
                   window::Rect{1000, 100, 600, 300}, false, "window 42"},
        FilterCase{"region_partly_below_the_display_is_the_window_alone", kWindow,
                   window::Rect{100, 600, 400, 300}, false, "window 42"},
        FilterCase{"region_left_of_every_display_is_the_window_alone", kWindow,
                   window::Rect{-100, 100, 400, 300}, false, "window 42"},
        FilterCase{"unreadable_displays_give_the_window_alone", kWindow,
                   window::Rect{100, 50, 640, 480}, true, "window 42"},
        FilterCase{"screen_without_region", kScreen, std::nullopt, false, "display 0,0 1280x800"},
        FilterCase{"screen_with_its_own_frame", kScreen, window::Rect{0, 0, 1280, 800}, true,
                   "display 0,0 1280x800 crop 0,0 1280x800"}),
    [](const auto& info) { return info.param.name; });

// The housekeeping's frame poll runs on the blocking pool and may finish after a switch.
struct FramePoll : testing::Test {
  const window::Rect old_frame{10, 10, 500, 400};
  const window::Rect new_frame{600, 100, 500, 400};
  std::shared_ptr<platform::fake::Desktop> desktop = std::make_shared<platform::fake::Desktop>();
  window::Desk desk{desktop, std::make_shared<platform::fake::Accessibility>()};
  std::shared_ptr<session::FrameCell> cell = std::make_shared<session::FrameCell>();

  void SetUp() override {
    desktop->windows = {{5, "old", platform::OwningApp{"A", 1}, old_frame, true, 0, {}},
                        {6, "new", platform::OwningApp{"B", 2}, new_frame, true, 0, {}}};
    cell->set(old_frame);
  }
};

TEST_F(FramePoll, AReadingOfTheCurrentTargetIsStored) {
  desktop->windows[0].frame.x = 40;
  session::frame_poll(cell, 5, desk)();
  EXPECT_EQ(cell->get().x, 40);
}

TEST_F(FramePoll, AReadingStartedBeforeASwitchIsDropped) {
  auto poll = session::frame_poll(cell, 5, desk);
  cell->switched(new_frame);
  poll();
  EXPECT_EQ(cell->get(), new_frame);
  // The next second's poll is for the new target.
  desktop->windows[1].frame.y = 150;
  session::frame_poll(cell, 6, desk)();
  EXPECT_EQ(cell->get().y, 150);
}

TEST_F(FramePoll, AReadingOfTheSameWindowBeforeItsMoveWasFollowedIsDropped) {
  auto poll = session::frame_poll(cell, 5, desk);
  const window::Rect moved{200, 10, 500, 400};
  desktop->windows[0].frame = moved;
  cell->switched(moved);
  desktop->windows[0].frame = old_frame;  // what the late poll reads instead
  poll();
  EXPECT_EQ(cell->get(), moved);
}

TEST_F(FramePoll, AGoneWindowLeavesTheFrame) {
  desktop->windows.clear();
  session::frame_poll(cell, 5, desk)();
  EXPECT_EQ(cell->get(), old_frame);
}

// Which encoded frames go on the phone's video track around a switch: frames come from two
// captures' real encoder threads sharing the session's frame channel, the first replaced by
// the second.
struct Switch : testing::Test {
  std::shared_ptr<stats::Stats> stats = std::make_shared<stats::Stats>();
  std::shared_ptr<scripted::Script> script = std::make_shared<scripted::Script>();
  rt::Sender<capture::Frame> tx;
  rt::Receiver<capture::Frame> rx;
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(4, 7);
  std::unique_ptr<session::Peer> peer;

  Switch() : Switch(rt::unbounded<capture::Frame>()) {}
  explicit Switch(std::pair<rt::Sender<capture::Frame>, rt::Receiver<capture::Frame>> ch)
      : tx(std::move(ch.first)), rx(std::move(ch.second)) {}

  void SetUp() override {
    // The binary's cases share one process, and the process-wide set-up refuses a second call
    // with "already installed"; only a set-up that failed outright stops the case.
    auto init = rtc::init();
    ASSERT_TRUE(init || init.error().find("already") != std::string::npos) << init.error();
    auto created = rtc::Rtc::create(rtc::RtcConfig{}, std::chrono::steady_clock::now());
    ASSERT_TRUE(created) << created.error();
    // As the connected event leaves a new session: the gate set, the first capture running.
    peer = std::make_unique<session::Peer>(session::Peer{
        .rtc = std::move(*created),
        .socket = nullptr,
        .window_frame = std::make_shared<session::FrameCell>(),
        .injector = std::nullopt,
        .stats = stats,
        .capture = open(),
        .frame_tx = tx,
        .target = {},
        .source = nullptr,
        .overlays = nullptr,
        .popups = {},
        .focus = nullptr,
        .input = std::nullopt,
        .tick = std::nullopt,
        .region = std::nullopt,
        .video = std::pair{std::string("0"), std::uint8_t{102}},
        .started = {},
        .last_write = {},
        .unreachable_since = std::nullopt,
        .popups_seen = std::nullopt,
        .field_lost = std::nullopt,
        .connected = true,
        .need_keyframe = true,
        .tick_enabled = true,
    });
  }

  capture::Capture open() {
    testing::internal::CaptureStdout();
    auto p = capture::start_pipeline(capture::Params{std::nullopt, 8, 8, 60, 1'500'000}, stats, tx,
                                     scripted::engines(script));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(p) << p.error();
    capture::Capture c;
    c.pipeline = std::move(*p);
    return c;
  }

  // One picture through a capture's encoder; the frame it sends.
  capture::Frame encoded(const capture::Capture& c) {
    capture::Output out(c.pipeline, 60);
    out.deliver(std::make_shared<platform::Picture>(platform::Picture{px.data(), 1, 1, 4}), 0, 0,
                std::chrono::steady_clock::now());
    auto f = rx.recv_blocking();
    EXPECT_TRUE(f);
    return f ? *f : capture::Frame{};
  }
};

TEST_F(Switch, TheReplacedCapturesLateFramesNeverFollowTheNewKeyFrame) {
  const auto first = encoded(peer->capture);
  ASSERT_TRUE(first.keyframe);
  EXPECT_TRUE(peer->admit(first));
  // The switch: the new capture is opened while the old one still runs.
  auto old = std::exchange(peer->capture, open());
  peer->need_keyframe = true;
  const auto late_before = encoded(old);
  const auto new_key = encoded(peer->capture);
  const auto late_after = encoded(old);
  const auto new_delta = encoded(peer->capture);
  ASSERT_TRUE(new_key.keyframe);
  ASSERT_FALSE(late_after.keyframe);
  EXPECT_FALSE(peer->admit(late_before));
  EXPECT_TRUE(peer->admit(new_key));
  EXPECT_FALSE(peer->admit(late_after));
  EXPECT_TRUE(peer->admit(new_delta));
}

TEST_F(Switch, AKeyFrameOfTheReplacedCaptureDoesNotOpenTheGate) {
  auto old = std::exchange(peer->capture, open());
  const auto old_key = encoded(old);              // a key frame: its encoder's first picture
  const auto new_first = encoded(peer->capture);  // a key frame: its encoder's first picture
  const auto new_delta = encoded(peer->capture);
  ASSERT_TRUE(old_key.keyframe);
  ASSERT_FALSE(new_delta.keyframe);
  EXPECT_FALSE(peer->admit(old_key));
  EXPECT_FALSE(peer->admit(new_delta));
  EXPECT_TRUE(stats->keyframe_wanted);
  EXPECT_TRUE(peer->admit(new_first));
}

struct AgentCase {
  std::string name;
  std::string user_agent;
  std::optional<std::string> logged;
};

void PrintTo(const AgentCase& c, std::ostream* os) {
  *os << c.name;
}

class AppName : public testing::TestWithParam<AgentCase> {};

TEST_P(AppName, FirstTokenOfVisibleAscii) {
  auto got = session::app_name(GetParam().user_agent);
  EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppName,
    testing::Values(AgentCase{"several_tokens", "Plovrane/2.1 CFNetwork/1490 Darwin/23.2",
                              "Plovrane/2.1"},
                    AgentCase{"one_token", "Plovrane/2.1", "Plovrane/2.1"},
                    AgentCase{"leading_space_logs_empty", " Plovrane/2.1", ""},
                    AgentCase{"tab_is_visible", "Plovrane\t2.1 x", "Plovrane\t2.1"},
                    AgentCase{"byte_above_ascii", "Plovr\xc3\xa4ne/2.1", std::nullopt},
                    AgentCase{"control_byte", "Plovrane\x01", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The registry's slot and the switch exchange, with a stand-in for the peer task.
class Registry : public testing::Test {
 protected:
  static void SetUpTestSuite() { runtime = rt::start(2).release(); }
  static inline rt::Runtime* runtime = nullptr;

  // Puts a session of `id` into the slot; its control receiver is handed back.
  rt::Receiver<session::Control> occupy(session::Sessions& s, const std::string& id,
                                        std::shared_ptr<session::StopState> stop) {
    auto [tx, rx] = rt::unbounded<session::Control>();
    std::lock_guard g(s.mu);
    s.active = session::Active{id, session::StopSender(std::move(stop)), std::move(tx)};
    return std::move(rx);
  }

  session::SwitchOutcome switch_to(session::Sessions& s, std::string id) {
    protocol::TargetChoice choice;
    choice.screen = true;
    return rt::block_on(*runtime, s.switch_to(std::move(id), choice));
  }
};

TEST_F(Registry, StopForAnotherRequestLeavesTheSessionRunning) {
  session::Sessions s;
  s.stop_for("r_a");  // an empty slot: nothing happens
  auto stop = std::make_shared<session::StopState>();
  auto rx = occupy(s, "r_a", stop);
  s.stop_for("r_b");
  s.stop_for("r_");  // byte for byte, not a prefix
  EXPECT_TRUE(s.occupied());
  EXPECT_FALSE(stop->fired);
  s.stop_for("r_a");
  EXPECT_FALSE(s.occupied());
  EXPECT_TRUE(stop->fired);
}

TEST_F(Registry, SwitchAnswersForTheSlotsRequestOnly) {
  session::Sessions s;
  EXPECT_EQ(switch_to(s, "r_a"), std::unexpected("no live session for this request"));
  auto stop = std::make_shared<session::StopState>();
  auto rx = occupy(s, "r_a", stop);
  EXPECT_EQ(switch_to(s, "r_b"), std::unexpected("no live session for this request"));
  // The peer answers the one switch it is sent, with the live session's own text.
  std::thread peer([&] {
    auto c = rx.recv_blocking();
    ASSERT_TRUE(c);
    std::get<session::Control::Switch>(c->v).reply.send(std::unexpected("that window is gone"));
  });
  EXPECT_EQ(switch_to(s, "r_a"), std::unexpected("that window is gone"));
  peer.join();
  EXPECT_FALSE(stop->fired);
}

TEST_F(Registry, SwitchToAPeerThatEndedSaysSessionEnded) {
  session::Sessions s;
  auto stop = std::make_shared<session::StopState>();
  {
    auto rx = occupy(s, "r_a", stop);
    // A peer that takes the command and drops the reply unanswered.
    std::thread peer([&] { auto c = rx.recv_blocking(); });
    EXPECT_EQ(switch_to(s, "r_a"), std::unexpected("session ended"));
    peer.join();
  }
  // The receiver is gone with its peer task; the entry stays until the request closes.
  EXPECT_EQ(switch_to(s, "r_a"), std::unexpected("session ended"));
  EXPECT_TRUE(s.occupied());
}

TEST_F(Registry, ReplacingOrDroppingAnEntryFiresItsStop) {
  auto stop = std::make_shared<session::StopState>();
  {
    session::Sessions s;
    auto rx = occupy(s, "r_a", stop);
    auto second = std::make_shared<session::StopState>();
    auto rx2 = occupy(s, "r_b", second);
    EXPECT_TRUE(stop->fired);
    EXPECT_FALSE(second->fired);
  }
}

}  // namespace
