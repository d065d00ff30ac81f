// The capture callback's accounting, without a display: gaps between pictures, the mailbox
// that keeps only the newest, and the latency from damage to grab.
#include <gtest/gtest.h>

#include "live/capture.hpp"
#include "scripted_h264.hpp"

namespace {

using namespace std::chrono_literals;
using capture::Instant;

struct Callback : testing::Test {
  std::shared_ptr<stats::Stats> stats = std::make_shared<stats::Stats>();
  std::shared_ptr<capture::Pipeline> pipeline;
  std::optional<capture::Output> out;
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(16);
  Instant t0 = Instant{} + 100s;

  void SetUp() override {
    auto [tx, rx] = rt::unbounded<capture::Frame>();
    auto script = std::make_shared<scripted::Script>();
    auto engines = scripted::engines(script);
    auto st = capture::new_encoder_state(engines, *stats, capture::Params{});
    ASSERT_TRUE(st.has_value());
    pipeline = std::make_shared<capture::Pipeline>(stats, std::move(tx), engines,
                                                   capture::steady_clock(), std::move(*st));
    out.emplace(pipeline, 60);
  }
  platform::PictureRef picture(std::uint8_t mark) {
    px[mark] = mark;
    return std::make_shared<platform::Picture>(platform::Picture{&px[mark], 1, 1, 4});
  }
};

struct GapCase {
  std::string name;
  std::vector<std::chrono::milliseconds> arrivals;
  std::uint64_t gaps;
};

void PrintTo(const GapCase& c, std::ostream* os) {
  *os << c.name;
}

class Gaps : public Callback, public testing::WithParamInterface<GapCase> {};

TEST_P(Gaps, CountPicturesLaterThan1Point6Intervals) {
  for (auto at : GetParam().arrivals) out->deliver(picture(1), 0, 0, t0 + at);
  EXPECT_EQ(stats->cap_gaps, GetParam().gaps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Gaps,
    testing::Values(GapCase{"first_picture_never", {0ms}, 0},
                    GapCase{"26ms_apart_is_no_gap", {0ms, 26ms}, 0},
                    GapCase{"27ms_apart_is_one", {0ms, 27ms}, 1},
                    GapCase{"a_second_of_stillness_is_one", {0ms, 16ms, 1016ms, 1032ms}, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(Callback, TheMailboxKeepsTheNewestAndCountsTheRest) {
  out->deliver(picture(1), 1, 0, t0);
  out->deliver(picture(2), 2, 0, t0 + 16ms);
  out->deliver(picture(3), 3, 0, t0 + 32ms);
  EXPECT_EQ(stats->mbox_drop, 2u);
  std::lock_guard g(pipeline->pending_mu);
  ASSERT_TRUE(pipeline->pending.has_value());
  EXPECT_EQ(pipeline->pending->pts, 3);
  EXPECT_EQ(pipeline->pending->surface->data[0], 3);
  EXPECT_EQ(pipeline->pending->arrived, t0 + 32ms);
}

TEST_F(Callback, APictureLessSampleOnlyCountsItsArrival) {
  out->deliver(picture(1), 1, 0, t0);
  out->deliver(nullptr, 2, 0, t0 + 100ms);
  EXPECT_EQ(stats->cap_gaps, 1u);
  std::lock_guard g(pipeline->pending_mu);
  EXPECT_EQ(pipeline->pending->pts, 1);
}

struct LatencyCase {
  std::string name;
  std::optional<std::chrono::microseconds> damaged_before_grab;
  std::uint64_t latency_us;
};

void PrintTo(const LatencyCase& c, std::ostream* os) {
  *os << c.name;
}

class Latency : public Callback, public testing::WithParamInterface<LatencyCase> {};

TEST_P(Latency, FromDamageToGrab) {
  const auto grabbed = std::chrono::steady_clock::now();
  std::optional<Instant> damaged;
  if (GetParam().damaged_before_grab) damaged = grabbed - *GetParam().damaged_before_grab;
  out->on_grab(platform::Grab{picture(1), damaged, grabbed});
  std::lock_guard g(pipeline->pending_mu);
  EXPECT_EQ(pipeline->pending->latency_us, GetParam().latency_us);
}

INSTANTIATE_TEST_SUITE_P(Cases, Latency,
                         testing::Values(LatencyCase{"measured", 2500us, 2500},
                                         LatencyCase{"unknown_is_zero", std::nullopt, 0},
                                         LatencyCase{"damage_after_the_grab_is_zero", -300us, 0}),
                         [](const auto& info) { return info.param.name; });

// Without any compression session the capture fails with the encoder's error before it
// opens anything: here no display could be opened at all.
TEST(CaptureStart, NoEncoderFailsBeforeTheDisplayIsOpened) {
  auto script = std::make_shared<scripted::Script>();
  script->hardware_build_errors.push_back("no hardware");
  script->software_fails = true;
  const char* display = std::getenv("DISPLAY");
  const std::optional<std::string> saved =
      display ? std::optional<std::string>(display) : std::nullopt;
  ::setenv("DISPLAY", ":987654", 1);
  auto [tx, rx] = rt::unbounded<capture::Frame>();
  testing::internal::CaptureStdout();
  auto cap = capture::start(
      platform::CaptureDisplay{0, 0, 64, 48}, capture::Params{std::nullopt, 64, 48, 60, 1'500'000},
      std::make_shared<stats::Stats>(), std::move(tx), scripted::engines(script));
  testing::internal::GetCapturedStdout();
  if (saved)
    ::setenv("DISPLAY", saved->c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error(), "no software either");
}

}  // namespace
