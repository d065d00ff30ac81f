// The encoder loop's rules, turn by turn, on a scripted "hardware" encoder and a fake clock:
// a turn with an empty mailbox advances the clock by its 40 ms wait.
#include <gtest/gtest.h>

#include <thread>

#include "live/capture.hpp"
#include "live/encoder.hpp"
#include "scripted_h264.hpp"

namespace {

using namespace std::chrono_literals;
using capture::Duration;
using capture::Instant;
using scripted::Outcome;

struct Loop : testing::Test {
  std::shared_ptr<scripted::Script> script = std::make_shared<scripted::Script>();
  std::shared_ptr<stats::Stats> stats = std::make_shared<stats::Stats>();
  Instant t0 = Instant{} + 1000s;
  Instant now = t0;
  std::optional<rt::Receiver<capture::Frame>> rx;
  std::shared_ptr<capture::Pipeline> p;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(8 * 8 * 4);
  std::uint8_t next_mark = 1;

  capture::Clock clock() {
    return {
        [this] { return now; },
        [this](std::condition_variable&, std::unique_lock<std::mutex>&, Duration d) { now += d; },
        [this](Duration d) { now += d; }};
  }

  void open(std::uint32_t bitrate = 1'500'000) {
    auto [tx, r] = rt::unbounded<capture::Frame>();
    rx.emplace(std::move(r));
    capture::Params params{std::nullopt, 8, 8, 60, bitrate};
    auto engines = scripted::engines(script);
    auto st = capture::new_encoder_state(engines, *stats, params);
    ASSERT_TRUE(st.has_value());
    p = std::make_shared<capture::Pipeline>(stats, std::move(tx), engines, clock(), std::move(*st));
  }

  // A new picture captured at t0 + at, taken by one turn; its first byte marks it.
  void frame_at(Duration at) {
    now = t0 + at;
    auto picture = std::make_shared<platform::Picture>();
    picture->data = &pixels[next_mark % pixels.size()];
    picture->width = 1;
    picture->height = 1;
    picture->stride = 4;
    pixels[next_mark % pixels.size()] = next_mark;
    ++next_mark;
    {
      std::lock_guard g(p->pending_mu);
      p->pending = capture::Pending{
          picture, std::chrono::duration_cast<std::chrono::nanoseconds>(at).count(), 0, now};
    }
    ASSERT_TRUE(p->turn());
  }

  std::vector<capture::Frame> sent() {
    std::vector<capture::Frame> out;
    while (auto f = rx->try_recv()) out.push_back(std::move(*f));
    return out;
  }
  std::size_t calls() {
    std::lock_guard g(script->mu);
    return script->calls.size();
  }
  scripted::Call call(std::size_t i) {
    std::lock_guard g(script->mu);
    return script->calls.at(i);
  }
};

TEST_F(Loop, StillScreenEncodesTheLastPictureAgainAsAKeyFrame) {
  open();
  frame_at(0ms);    // the first picture comes out as a key frame
  frame_at(400ms);  // a later one does not
  sent();
  stats->keyframe_wanted = true;
  p->turn();  // empty, ends at 440 ms: only 40 ms after the last encode
  EXPECT_EQ(calls(), 2u);
  p->turn();  // empty, ends at 480 ms
  ASSERT_EQ(calls(), 3u);
  EXPECT_TRUE(call(2).forced);
  EXPECT_EQ(call(2).pts, std::chrono::nanoseconds(480ms).count());
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_EQ(frames[0].captured, t0 + 480ms);
  EXPECT_FALSE(stats->keyframe_wanted);
  p->turn();  // nothing wanted: nothing encoded
  EXPECT_EQ(calls(), 3u);
}

TEST_F(Loop, NoRepeatWithoutAPicture) {
  open();
  stats->keyframe_wanted = true;
  for (int i = 0; i < 5; ++i) p->turn();
  EXPECT_EQ(calls(), 0u);
  EXPECT_TRUE(stats->keyframe_wanted);
}

TEST_F(Loop, KeyFramesAreForcedAtMostEvery300ms) {
  open();
  frame_at(0ms);
  stats->keyframe_wanted = true;
  frame_at(100ms);
  EXPECT_FALSE(call(1).forced);
  EXPECT_TRUE(stats->keyframe_wanted);
  frame_at(299ms);
  EXPECT_FALSE(call(2).forced);
  frame_at(300ms);
  EXPECT_TRUE(call(3).forced);
  EXPECT_FALSE(stats->keyframe_wanted);
}

TEST_F(Loop, AForcedFrameThatIsNoKeyFrameAsksAgainThreeTimes) {
  open();
  frame_at(0ms);
  stats->keyframe_wanted = true;
  for (int i = 1; i <= 4; ++i) {
    script->outcomes.push_back(Outcome::ignore_force);
    frame_at(i * 400ms);
    EXPECT_TRUE(call(i).forced) << i;
    EXPECT_EQ(stats->keyframe_wanted.load(), i < 4) << i;
  }
}

TEST_F(Loop, AGoodKeyFrameEndsTheTries) {
  open();
  frame_at(0ms);
  stats->keyframe_wanted = true;
  script->outcomes.push_back(Outcome::ignore_force);
  frame_at(400ms);
  frame_at(800ms);  // forced again, and this time a key frame
  EXPECT_FALSE(stats->keyframe_wanted);
  EXPECT_EQ(p->encoder.force_tries, 0u);
}

struct BitrateCase {
  std::string name;
  std::uint32_t current;
  std::uint64_t target;
  std::int32_t expected;
};

void PrintTo(const BitrateCase& c, std::ostream* os) {
  *os << c.name;
}

class Bitrate : public Loop, public testing::WithParamInterface<BitrateCase> {};

TEST_P(Bitrate, TenPercentRule) {
  const auto& c = GetParam();
  open(c.current);
  stats->target_bps = c.target;
  frame_at(0ms);
  EXPECT_EQ(p->encoder.bitrate, c.expected);
  EXPECT_EQ(script->bitrates.size(), c.expected == static_cast<std::int32_t>(c.current) ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bitrate,
    testing::Values(BitrateCase{"five_percent_is_kept", 950'000, 1'000'000, 950'000},
                    BitrateCase{"twenty_percent_is_applied", 1'000'000, 1'200'000, 1'200'000},
                    BitrateCase{"exactly_ten_percent_is_applied", 1'000'000, 900'000, 900'000},
                    BitrateCase{"zero_is_never_applied", 1'000'000, 0, 1'000'000},
                    BitrateCase{"2_to_the_31_is_never_applied", 1'000'000, 1ull << 31, 1'000'000}),
    [](const auto& info) { return info.param.name; });

TEST_F(Loop, ARefusedBitrateIsTriedAgainWithTheNextFrame) {
  open(1'000'000);
  script->reject_bitrate = true;
  stats->target_bps = 2'000'000;
  testing::internal::CaptureStderr();
  frame_at(0ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "encoder rejected bitrate 2000000\n");
  EXPECT_EQ(p->encoder.bitrate, 1'000'000);
  script->reject_bitrate = false;
  frame_at(100ms);
  EXPECT_EQ(p->encoder.bitrate, 2'000'000);
}

struct PacingCase {
  std::string name;
  std::uint32_t bitrate;
  Duration gap;
  bool encoded;
};

void PrintTo(const PacingCase& c, std::ostream* os) {
  *os << c.name;
}

class Pacing : public Loop, public testing::WithParamInterface<PacingCase> {};

TEST_P(Pacing, LowRatesSkipFramesCloserThan30ms) {
  const auto& c = GetParam();
  open(c.bitrate);
  frame_at(0ms);
  frame_at(c.gap);
  EXPECT_EQ(calls(), c.encoded ? 2u : 1u);
  // Skipped or not, it is the last picture now.
  EXPECT_EQ(p->encoder.last_arrived, t0 + c.gap);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pacing,
                         testing::Values(PacingCase{"at_500000_never", 500'000, 20ms, true},
                                         PacingCase{"at_499999_20ms_skipped", 499'999, 20ms, false},
                                         PacingCase{"at_499999_35ms_encoded", 499'999, 35ms, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Loop, TenErrorsInARowRebuildAtTheTenth) {
  open();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) {
    script->outcomes.push_back(Outcome::error);
    frame_at(i * 1ms);
  }
  EXPECT_EQ(script->hardware_builds, 1);
  script->outcomes.push_back(Outcome::error);
  frame_at(9ms);
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[encode] restarted (10 encode errors in a row); hardware preferred\n");
  EXPECT_NE(err.find("encode error: scripted failure\n"), std::string::npos);
  EXPECT_EQ(script->hardware_builds, 2);
  EXPECT_TRUE(stats->keyframe_wanted);
  EXPECT_EQ(stats->encoder_restarts, 1u);
  EXPECT_FALSE(stats->hardware_failed);
}

TEST_F(Loop, MissingOutputsRebuildOnlyWithFiveOverTwoSeconds) {
  open();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 4; ++i) {
    script->outcomes.push_back(Outcome::no_output);
    frame_at(i * 2500ms);
  }
  EXPECT_EQ(script->hardware_builds, 1);
  script->outcomes.push_back(Outcome::no_output);
  frame_at(10s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[encode] restarted (no output for 10.0 s, 5 frames); hardware preferred\n");
  EXPECT_EQ(script->hardware_builds, 2);
}

TEST_F(Loop, FiveQuickFailuresWaitForTheWindowToAge) {
  open();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) {
    script->outcomes.push_back(Outcome::no_output);
    frame_at(i * 300ms);
  }
  EXPECT_EQ(script->hardware_builds, 1);
  script->outcomes.push_back(Outcome::no_output);
  frame_at(2s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[encode] restarted (no output for 2.0 s, 6 frames); hardware preferred\n");
}

TEST_F(Loop, AGoodFrameResetsTheWindow) {
  open();
  for (int i = 0; i < 4; ++i) {
    script->outcomes.push_back(Outcome::no_output);
    frame_at(i * 500ms);
  }
  frame_at(2100ms);  // good
  for (int i = 0; i < 4; ++i) {
    script->outcomes.push_back(Outcome::no_output);
    frame_at(2200ms + i * 1s);
  }
  EXPECT_EQ(script->hardware_builds, 1);
  EXPECT_EQ(p->encoder.failures, 4u);
}

TEST_F(Loop, AnErrorAfterMissingOutputsStartsTheErrorCountAgain) {
  open();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) {
    script->outcomes.push_back(Outcome::error);
    frame_at(i * 1ms);
  }
  script->outcomes.push_back(Outcome::no_output);
  frame_at(9ms);
  script->outcomes.push_back(Outcome::error);
  frame_at(10ms);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(p->encoder.errors_in_row, 1u);
  EXPECT_EQ(script->hardware_builds, 1);
}

TEST_F(Loop, OutputWithoutParameterSetsIsAnError) {
  open();
  testing::internal::CaptureStderr();
  script->outcomes.push_back(Outcome::no_parameter_sets);
  frame_at(0ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "encoded frame without parameter sets\n");
  EXPECT_EQ(p->encoder.errors_in_row, 1u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Loop, SecondRebuildMovesTheSessionToSoftwareForGood) {
  open();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 10; ++i) {
      script->outcomes.push_back(Outcome::error);
      frame_at(round * 1s + i * 1ms);
    }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[encode] restarted (10 encode errors in a row); hardware preferred\n"
            "[encode] restarted (10 encode errors in a row); software encoder\n");
  EXPECT_TRUE(p->encoder.software);
  EXPECT_TRUE(stats->hardware_failed);
  EXPECT_EQ(stats->encoder_restarts, 2u);

  // A software session is rebuilt as software and counts no restart.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) {
    script->outcomes.push_back(Outcome::error);
    frame_at(3s + i * 1ms);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[encode] restarted (10 encode errors in a row); software encoder\n");
  EXPECT_EQ(stats->encoder_restarts, 2u);

  // The session's next capture starts on software.
  testing::internal::CaptureStdout();
  auto next = capture::new_encoder_state(scripted::engines(script), *stats, capture::Params{});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[encode] software encoder (hardware failed earlier in this session)\n");
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->software);
}

TEST_F(Loop, AFailedRebuildKeepsTheOldSessionAndOpensANewWindow) {
  open();
  script->hardware_build_errors.push_back("device busy");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) {
    script->outcomes.push_back(Outcome::error);
    frame_at(i * 1ms);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[encode] restart failed (10 encode errors in a row): device busy\n");
  EXPECT_EQ(p->encoder.fail_since, t0 + 9ms);
  EXPECT_EQ(p->encoder.failures, 0u);
  EXPECT_EQ(p->encoder.errors_in_row, 0u);
  frame_at(20ms);  // the old session still encodes
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Loop, StallFlagThrowsHardwareOutputAway) {
  open();
  stats->encode_stall = true;
  for (int i = 0; i < 3; ++i) frame_at(i * 100ms);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(p->encoder.failures, 3u);
  EXPECT_EQ(p->encoder.errors_in_row, 0u);
}

TEST_F(Loop, TestFlagsLeaveTheSoftwareEncoderAlone) {
  script->hardware_build_errors.push_back("none here");
  testing::internal::CaptureStdout();
  open();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[encode] hardware session failed (none here); trying software\n");
  EXPECT_TRUE(stats->hardware_failed);
  stats->encode_stall = true;
  stats->encode_hang = true;
  frame_at(0ms);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Loop, ASlowEncodeCallIsReported) {
  open();
  script->during_encode = [this] { now += 312500us; };
  testing::internal::CaptureStdout();
  frame_at(0ms);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[capture] encoder stalled 312.5ms (another app may be using it)\n");
  script->during_encode = [this] { now += 250ms; };
  testing::internal::CaptureStdout();
  frame_at(1s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Loop, EncodeTimeRunsFromTheCaptureInstant) {
  open();
  script->during_encode = [this] { now += 7ms; };
  frame_at(0ms);
  EXPECT_EQ(stats->encode_us, 7000u);
  EXPECT_EQ(stats->encode_us_max, 7000u);
  EXPECT_EQ(stats->frames, 1u);
  EXPECT_EQ(stats->keyframes, 1u);
}

TEST_F(Loop, StopDuringAnEncodeDropsItsOutput) {
  open();
  script->during_encode = [this] { p->stop = true; };
  frame_at(0ms);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(stats->frames, 0u);
  EXPECT_FALSE(p->turn());
}

TEST_F(Loop, EncodeStartedMarksTheCallInProgress) {
  open();
  std::uint64_t seen = 0;
  script->during_encode = [&] { seen = p->encode_started; };
  frame_at(1234ms);
  EXPECT_EQ(seen, 1235u);
  EXPECT_EQ(p->encode_started, 0u);
}

TEST(EncoderStart, NoSessionAtAllFailsWithTheSoftwareError) {
  auto script = std::make_shared<scripted::Script>();
  script->hardware_build_errors.push_back("no hardware");
  script->software_fails = true;
  stats::Stats s;
  testing::internal::CaptureStdout();
  auto st = capture::new_encoder_state(scripted::engines(script), s, capture::Params{});
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "no software either");
}

// The hung-encoder hook on a real thread: the call stays "in progress" until the capture is
// dropped, and its output is never sent.
TEST(EncoderThread, AHangEndsWithTheStopFlag) {
  auto script = std::make_shared<scripted::Script>();
  auto s = std::make_shared<stats::Stats>();
  s->encode_hang = true;
  auto [tx, rx] = rt::unbounded<capture::Frame>();
  auto p = capture::start_pipeline(capture::Params{std::nullopt, 8, 8, 60, 1'500'000}, s,
                                   std::move(tx), scripted::engines(script));
  ASSERT_TRUE(p.has_value());
  std::weak_ptr<capture::Pipeline> weak = *p;
  std::vector<std::uint8_t> px(4, 9);
  capture::Output out(*p, 60);
  out.deliver(std::make_shared<platform::Picture>(platform::Picture{px.data(), 1, 1, 4}), 0, 0,
              std::chrono::steady_clock::now());
  ASSERT_TRUE(script->wait_entered(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_NE((*p)->encode_started, 0u);
  (*p)->stop = true;
  (*p)->ready.notify_all();
  out.pipeline.reset();
  p->reset();
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(s->frames, 0u);
}

TEST(ShortDuration, Forms) {
  EXPECT_EQ(capture::short_duration(1500ms), "1.5s");
  EXPECT_EQ(capture::short_duration(2s), "2s");
  EXPECT_EQ(capture::short_duration(312500us), "312.5ms");
  EXPECT_EQ(capture::short_duration(251ms), "251ms");
  EXPECT_EQ(capture::short_duration(80us), "80µs");
  EXPECT_EQ(capture::short_duration(12ns), "12ns");
}

}  // namespace
