// Transport-wide sequence numbering and the matching of feedback to what was sent: tables of
// feedback sequences (wrapping, reordered, repeated, lost) and the results they must give.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/rtp.hpp"
#include "rtc/twcc.hpp"

namespace {

using rtc::Bytes;
using rtc::Instant;
using std::chrono::microseconds;
using std::chrono::milliseconds;
namespace twcc = rtc::twcc;

constexpr std::uint8_t kExtensionId = 5;
const Instant kStart = Instant{} + std::chrono::hours(1);

Bytes rtp_packet(std::size_t payload_size, bool with_extension = true) {
  rtc::rtp::Header h;
  h.payload_type = 96;
  h.ssrc = 0x1234;
  if (with_extension) h.extensions.push_back(twcc::placeholder(kExtensionId));
  h.extensions.push_back(rtc::rtp::Extension{7, Bytes{1, 2, 3}});
  Bytes payload(payload_size, 0xab);
  return *rtc::rtp::write_packet(h, payload);
}

TEST(rtc_twcc_stamp, writes_consecutive_sequence_numbers_into_the_placeholder) {
  twcc::Sender s;
  s.extension_id = kExtensionId;
  s.next_sequence = 65534;
  for (std::uint16_t expected : {65534, 65535, 0, 1}) {
    Bytes p = rtp_packet(10);
    auto seq = s.stamp(p, kStart);
    ASSERT_TRUE(seq.has_value()) << seq.error();
    EXPECT_EQ(*seq, expected);
    auto parsed = rtc::rtp::parse_packet(p);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->header.extensions.size(), 2u);
    EXPECT_EQ(parsed->header.extensions[0].data,
              (Bytes{static_cast<std::uint8_t>(expected >> 8),
                     static_cast<std::uint8_t>(expected & 0xff)}));
    // The neighbouring element is left alone.
    EXPECT_EQ(parsed->header.extensions[1].data, (Bytes{1, 2, 3}));
  }
  EXPECT_EQ(s.next_sequence, 65538);
}

TEST(rtc_twcc_stamp, refuses_a_packet_without_the_element_and_records_nothing) {
  twcc::Sender s;
  s.extension_id = kExtensionId;
  Bytes p = rtp_packet(10, false);
  const Bytes before = p;
  EXPECT_FALSE(s.stamp(p, kStart).has_value());
  EXPECT_EQ(p, before);
  EXPECT_EQ(s.next_sequence, 0);
  EXPECT_TRUE(s.records.empty());
}

TEST(rtc_twcc_stamp, records_the_size_with_the_per_packet_overhead_and_the_probe) {
  twcc::Sender s;
  s.extension_id = kExtensionId;
  s.per_packet_overhead = 38;
  Bytes p = rtp_packet(100);
  ASSERT_TRUE(s.stamp(p, kStart).has_value());
  Bytes probe = rtp_packet(100);
  ASSERT_TRUE(s.stamp(probe, kStart, 4).has_value());
  rtc::rtcp::TransportWideFeedback fb;
  fb.base_sequence = 0;
  fb.packets = {{0, 1000}, {1, 2000}};
  auto r = s.on_feedback(kStart + milliseconds(50), fb);
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(r.packets[0].size, p.size() + 38);
  EXPECT_EQ(r.packets[0].send_time, kStart);
  EXPECT_EQ(r.packets[0].probe_cluster, std::nullopt);
  EXPECT_EQ(r.packets[1].probe_cluster, std::optional<int>(4));
}

// Packet i (counting from the first sent) leaves at kStart + i ms with 100 + i bytes.
struct Reported {
  std::int64_t sequence;
  std::optional<std::int64_t> arrival_us;
};

struct MatchCase {
  std::string name;
  std::int64_t first_sequence;
  int sent;
  // Each feedback as (wire sequence, arrival) entries, and what matching it must give.
  std::vector<std::pair<std::vector<rtc::rtcp::PacketArrival>, std::vector<Reported>>> steps;
};

std::vector<MatchCase> match_cases() {
  using A = rtc::rtcp::PacketArrival;
  return {
      {"received_and_lost",
       0,
       4,
       {{{A{0, 1000}, A{1, std::nullopt}, A{2, 3000}}, {{0, 1000}, {1, std::nullopt}, {2, 3000}}}}},
      {"wraps_past_65535",
       65533,
       6,
       {{{A{65534, 10}, A{65535, 20}, A{0, 30}, A{1, std::nullopt}},
         {{65534, 10}, {65535, 20}, {65536, 30}, {65537, std::nullopt}}}}},
      {"later_feedback_first",
       100,
       8,
       {{{A{104, 50}, A{105, 60}}, {{104, 50}, {105, 60}}},
        {{A{100, 10}, A{101, 20}}, {{100, 10}, {101, 20}}}}},
      {"duplicate_feedback_reports_nothing_new",
       0,
       3,
       {{{A{0, 5}, A{1, 6}}, {{0, 5}, {1, 6}}}, {{A{0, 5}, A{1, 6}}, {}}}},
      {"overlapping_feedback_reports_only_the_new_part",
       0,
       5,
       {{{A{0, 5}, A{1, 6}}, {{0, 5}, {1, 6}}}, {{A{1, 6}, A{2, 7}, A{3, 8}}, {{2, 7}, {3, 8}}}}},
      {"lost_then_received_late",
       0,
       3,
       {{{A{0, 5}, A{1, std::nullopt}}, {{0, 5}, {1, std::nullopt}}},
        {{A{1, std::nullopt}}, {}},
        {{A{1, 9}, A{2, 10}}, {{1, 9}, {2, 10}}}}},
      {"never_sent_is_ignored", 10, 3, {{{A{12, 5}, A{13, 6}, A{9, 1}}, {{12, 5}}}}},
      {"wrap_with_reordered_feedback",
       65530,
       12,
       {{{A{2, 70}, A{3, 80}}, {{65538, 70}, {65539, 80}}},
        {{A{65534, 30}, A{65535, 40}}, {{65534, 30}, {65535, 40}}}}},
  };
}

TEST(rtc_twcc_match, feedback_tables) {
  for (const auto& c : match_cases()) {
    SCOPED_TRACE(c.name);
    twcc::Sender s;
    s.extension_id = kExtensionId;
    s.next_sequence = c.first_sequence;
    for (int i = 0; i < c.sent; ++i) s.record(kStart + milliseconds(i), 100 + i);
    for (const auto& [arrivals, expected] : c.steps) {
      rtc::rtcp::TransportWideFeedback fb;
      fb.packets = arrivals;
      const Instant now = kStart + milliseconds(500);
      auto r = s.on_feedback(now, fb);
      EXPECT_EQ(r.received, now);
      ASSERT_EQ(r.packets.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& got = r.packets[i];
        const auto offset = expected[i].sequence - c.first_sequence;
        EXPECT_EQ(got.sequence, expected[i].sequence);
        EXPECT_EQ(got.send_time, kStart + milliseconds(offset));
        EXPECT_EQ(got.size, static_cast<std::size_t>(100 + offset));
        if (expected[i].arrival_us) {
          ASSERT_TRUE(got.arrival.has_value());
          EXPECT_EQ(got.arrival->count(), *expected[i].arrival_us);
        } else {
          EXPECT_FALSE(got.arrival.has_value());
        }
      }
    }
  }
}

TEST(rtc_twcc_match, forgets_records_beyond_the_limits) {
  twcc::Sender s;
  s.max_records = 4;
  s.max_age = milliseconds(1000);
  for (int i = 0; i < 6; ++i) s.record(kStart + milliseconds(i), 100);
  rtc::rtcp::TransportWideFeedback fb;
  fb.packets = {{0, 1}, {1, 2}, {2, 3}, {5, 4}};
  auto r = s.on_feedback(kStart, fb);
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(r.packets[0].sequence, 2);
  EXPECT_EQ(r.packets[1].sequence, 5);
  EXPECT_EQ(s.stats.unknown_reported, 2u);

  // A packet sent after a long pause pushes out everything older than the age limit.
  s.record(kStart + milliseconds(5000), 100);
  fb.packets = {{3, 1}, {6, 2}};
  r = s.on_feedback(kStart + milliseconds(5000), fb);
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0].sequence, 6);
}

TEST(rtc_twcc_match, arrivals_stay_continuous_when_the_reference_time_wraps) {
  twcc::Sender s;
  for (int i = 0; i < 4; ++i) s.record(kStart + milliseconds(i), 100);
  constexpr std::int32_t kTop = (1 << 23) - 1;  // largest 24-bit reference, sign-extended
  constexpr std::int64_t kUnit = 64'000;
  rtc::rtcp::TransportWideFeedback fb;
  fb.reference_time = kTop;
  fb.packets = {{0, kTop * kUnit + 100}, {1, kTop * kUnit + 200}};
  auto a = s.on_feedback(kStart, fb);
  fb.reference_time = -(1 << 23);  // one unit later, after the wrap
  fb.packets = {{2, -(1 << 23) * kUnit + 300}};
  auto b = s.on_feedback(kStart, fb);
  ASSERT_EQ(a.packets.size(), 2u);
  ASSERT_EQ(b.packets.size(), 1u);
  EXPECT_EQ(*b.packets[0].arrival - *a.packets[1].arrival, microseconds(kUnit + 100));
}

TEST(rtc_twcc_match, bytes_in_flight_counts_what_follows_the_newest_report) {
  twcc::Sender s;
  for (int i = 0; i < 5; ++i) s.record(kStart, 100 * (i + 1));
  EXPECT_EQ(s.bytes_in_flight(), 1500u);
  rtc::rtcp::TransportWideFeedback fb;
  fb.packets = {{0, 1}, {1, std::nullopt}, {2, 3}};
  s.on_feedback(kStart, fb);
  EXPECT_EQ(s.bytes_in_flight(), 400u + 500u);
}

}  // namespace
