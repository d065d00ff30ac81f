#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "live/peer.hpp"
#include "live/session.hpp"
#include "rt/runtime.hpp"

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
