/*
 * Checks the one-line "[send]" report that stats::take_report builds from a stats::Stats. Each
 * parameterised case fills some fields and must give the exact text: averages are totals divided
 * by frames, kbps comes from bytes, and percentages and kbps come from permille and bps fields. A
 * second call to take_report shows which fields it resets as counters and which it leaves as
 * gauges. Further tests check that raise_max only moves a cell upward and that refresh_test_flags
 * rereads the flags file under a temporary home on every call.
 */
#include "live/stats.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "temp_home.hpp"

namespace {

// One report case: name becomes the generated test name and is what PrintTo shows, fill mutates a
// default-constructed Stats, and line is the exact text take_report must return.
struct Case {
  std::string name;
  std::function<void(stats::Stats&)> fill;
  std::string line;
};

// Without this, GoogleTest would print a failing parameter as raw bytes, since a std::function has
// no printable form.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<Case> cases() {
  return {
      {"thirty_frames_of_2500_bytes",
       [](stats::Stats& s) {
         s.frames = 30;
         s.sent = 29;
         s.keyframes = 1;
         // 75'000 bytes over the 30 frames reported as fps=30 gives 75'000 × 8 / 1000 = 600, the
         // kbps in the expected line, so these totals are read as one second's worth.
         s.bytes = 30 * 2500;
         // 135'000 µs over 30 frames is 4500 µs, shown as avg=4.50 ms; the max of 9250 shows as
         // 9.25. The capture fields give 1.00 and, from 3333, 3.33.
         s.encode_us = 30 * 4500;
         s.encode_us_max = 9250;
         s.capture_us = 30 * 1000;
         s.capture_us_max = 3333;
         s.mbox_drop = 2;
         s.cap_gaps = 1;
       },
       "[send] fps=30 sent=29 key=1 mbox_drop=2 cap_gaps=1 kbps=600 target_kbps=0 nacks=0 plis=0 "
       "loss=0.0% rtt_ms=0 encode_ms avg=4.50 max=9.25 capture_ms avg=1.00 max=3.33"},
      {"no_frames_gives_zero_averages", [](stats::Stats&) {},
       "[send] fps=0 sent=0 key=0 mbox_drop=0 cap_gaps=0 kbps=0 target_kbps=0 nacks=0 plis=0 "
       "loss=0.0% rtt_ms=0 encode_ms avg=0.00 max=0.00 capture_ms avg=0.00 max=0.00"},
      {"gauges",
       [](stats::Stats& s) {
         // 25 permille is shown as loss=2.5%, and 1'275'000 bps as target_kbps=1275.
         s.loss_permille = 25;
         s.target_bps = 1'275'000;
         s.nacks = 7;
         s.plis = 3;
         s.rtt_ms = 48;
       },
       "[send] fps=0 sent=0 key=0 mbox_drop=0 cap_gaps=0 kbps=0 target_kbps=1275 nacks=7 plis=3 "
       "loss=2.5% rtt_ms=48 encode_ms avg=0.00 max=0.00 capture_ms avg=0.00 max=0.00"},
  };
}

class Report : public testing::TestWithParam<Case> {};

TEST_P(Report, Line) {
  stats::Stats s;
  GetParam().fill(s);
  EXPECT_EQ(stats::take_report(s), GetParam().line);
}

// The name generator returns each Case's name, so names must be valid test-name characters, which
// is why they use underscores and no spaces.
INSTANTIATE_TEST_SUITE_P(Cases, Report, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The first report's text is discarded. The second must show that frames, bytes, encode_us_max and
// mbox_drop were reset, while nacks and loss_permille (125, shown as 12.5%) carried over.
// encoder_restarts and hardware_failed, absent from the line, are also left as set.
TEST(Report, EmptiesCountersAndKeepsGauges) {
  stats::Stats s;
  s.frames = 5;
  s.bytes = 1000;
  s.encode_us_max = 7000;
  s.mbox_drop = 4;
  s.nacks = 9;
  s.loss_permille = 125;
  s.encoder_restarts = 2;
  s.hardware_failed = true;
  stats::take_report(s);
  EXPECT_EQ(stats::take_report(s),
            "[send] fps=0 sent=0 key=0 mbox_drop=0 cap_gaps=0 kbps=0 target_kbps=0 nacks=9 "
            "plis=0 loss=12.5% rtt_ms=0 encode_ms avg=0.00 max=0.00 capture_ms avg=0.00 max=0.00");
  EXPECT_EQ(s.encoder_restarts, 2u);
  EXPECT_TRUE(s.hardware_failed);
}

// A lower value (5 against 10) leaves the cell unchanged, and a higher one (12) replaces it.
TEST(RaiseMax, OnlyRaises) {
  std::atomic<std::uint64_t> cell{10};
  stats::raise_max(cell, 5);
  EXPECT_EQ(cell, 10u);
  stats::raise_max(cell, 12);
  EXPECT_EQ(cell, 12u);
}

// The encoder's test flags follow the flags file at every refresh, both ways.
TEST(TestFlags, FollowTheFlagsFile) {
  // The flags file is written under this temporary home after enter(), and leave() at the end
  // undoes it.
  TempHome home("plovrane-stats-flags-");
  home.enter();
  std::filesystem::create_directories(home.dir / ".plovrane");
  auto write = [&](const std::string& text) {
    std::ofstream(home.dir / ".plovrane" / "flags") << text;
  };
  stats::Stats s;
  write("encode_stall=1\n");
  stats::refresh_test_flags(s);
  EXPECT_TRUE(s.encode_stall);
  EXPECT_FALSE(s.encode_hang);
  // Turning a flag off with 0 and another on with the word true shows that each refresh follows
  // the current file contents in both directions.
  write("encode_stall=0\nencode_hang=true\n");
  stats::refresh_test_flags(s);
  EXPECT_FALSE(s.encode_stall);
  EXPECT_TRUE(s.encode_hang);
  home.leave();
}

}  // namespace
