// The pacer driven in simulated time: how a key frame is spread out, what goes first, how
// a queue that grows too old is drained, and when padding is offered.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/pacer.hpp"

namespace {

using rtc::Bytes;
using rtc::Instant;
using rtc::Pacer;
using rtc::PacketKind;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const Instant kStart = Instant{} + std::chrono::hours(2);
constexpr std::size_t kPacket = 1200;

Bytes packet(std::uint8_t tag, std::size_t size = kPacket) {
  return Bytes(size, tag);
}

struct Sent {
  Instant at;
  Bytes packet;
};

// Polls at every instant the pacer names until it is empty.
std::vector<Sent> drain(Pacer& p, Instant now, Instant give_up) {
  std::vector<Sent> out;
  while (now < give_up) {
    while (auto b = p.poll_packet(now)) out.push_back({now, std::move(*b)});
    auto next = p.poll_timeout();
    if (!next) break;
    EXPECT_GT(*next, now);
    now = *next;
  }
  return out;
}

TEST(rtc_pacer, spreads_a_key_frame_at_the_pacing_rate) {
  rtc::PacerConfig config;
  config.initial_estimate = 4'000'000;
  Pacer p(config);
  const std::uint64_t rate = 10'000'000;  // 2.5 times the estimate
  ASSERT_EQ(p.pacing_rate(kStart), rate);
  const std::size_t frame = 300'000;
  for (std::size_t sent = 0; sent < frame; sent += kPacket)
    p.enqueue(kStart, packet(1), PacketKind::Video);

  const auto out = drain(p, kStart, kStart + std::chrono::seconds(5));
  ASSERT_EQ(out.size(), (frame + kPacket - 1) / kPacket);
  EXPECT_TRUE(p.empty());

  // The whole frame takes as long as its bits at the pacing rate, give or take one burst.
  const double took = std::chrono::duration<double>(out.back().at - out.front().at).count();
  const double ideal = static_cast<double>(frame * 8) / static_cast<double>(rate);
  EXPECT_GT(took, ideal * 0.95);
  EXPECT_LT(took, ideal * 1.05);

  // No burst beyond 5 ms worth at the pacing rate plus the one packet that may overdraw.
  const std::size_t burst_limit = rate / 8 * 5 / 1000 + kPacket;
  std::map<Instant, std::size_t> per_instant;
  for (const auto& s : out) per_instant[s.at] += s.packet.size();
  for (const auto& [at, bytes] : per_instant) EXPECT_LE(bytes, burst_limit);
  // Nor in any 20 ms window more than the rate allows plus one burst.
  for (auto it = out.begin(); it != out.end(); ++it) {
    std::size_t bytes = 0;
    for (auto jt = it; jt != out.end() && jt->at - it->at < milliseconds(20); ++jt)
      bytes += jt->packet.size();
    EXPECT_LE(bytes, rate / 8 * 20 / 1000 + burst_limit);
  }
}

TEST(rtc_pacer, an_idle_pacer_saves_at_most_one_burst) {
  rtc::PacerConfig config;
  config.initial_estimate = 4'000'000;
  Pacer p(config);
  p.enqueue(kStart, packet(0), PacketKind::Video);
  ASSERT_TRUE(p.poll_packet(kStart).has_value());
  // A long silence, then a frame: what leaves at once is one burst, not the silence's worth.
  const Instant later = kStart + std::chrono::seconds(10);
  for (int i = 0; i < 100; ++i) p.enqueue(later, packet(1), PacketKind::Video);
  std::size_t at_once = 0;
  while (auto b = p.poll_packet(later)) at_once += b->size();
  EXPECT_GT(at_once, 0u);
  EXPECT_LE(at_once, 10'000'000 / 8 * 5 / 1000 + kPacket);
}

TEST(rtc_pacer, retransmissions_leave_before_queued_video) {
  Pacer p;
  for (std::uint8_t i = 0; i < 5; ++i) p.enqueue(kStart, packet(i), PacketKind::Video);
  const auto first = p.poll_packet(kStart);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)[0], 0);
  p.enqueue(kStart, packet(100), PacketKind::Retransmission);
  p.enqueue(kStart, packet(101), PacketKind::Retransmission);
  const auto out = drain(p, kStart, kStart + std::chrono::seconds(1));
  std::vector<std::uint8_t> order;
  for (const auto& s : out) order.push_back(s.packet[0]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{100, 101, 1, 2, 3, 4}));
}

TEST(rtc_pacer, nothing_leaves_before_the_timeout_it_names) {
  rtc::PacerConfig config;
  config.initial_estimate = 400'000;  // 1 Mbit/s pacing: a 1200-byte packet per 9.6 ms
  Pacer p(config);
  EXPECT_FALSE(p.poll_timeout().has_value());
  for (int i = 0; i < 3; ++i) p.enqueue(kStart, packet(1), PacketKind::Video);
  ASSERT_TRUE(p.poll_packet(kStart).has_value());
  EXPECT_FALSE(p.poll_packet(kStart).has_value());
  const auto next = p.poll_timeout();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next - kStart, microseconds(9'600));
  EXPECT_FALSE(p.poll_packet(*next - microseconds(1)).has_value());
  EXPECT_TRUE(p.poll_packet(*next).has_value());
}

TEST(rtc_pacer, an_old_queue_raises_the_pace_so_nothing_waits_past_the_limit) {
  rtc::PacerConfig config;
  config.initial_estimate = 100'000;  // 250 kbit/s would need 32 s for this backlog
  Pacer p(config);
  for (int i = 0; i < 833; ++i) p.enqueue(kStart, packet(1), PacketKind::Video);
  EXPECT_GT(p.pacing_rate(kStart), 3'900'000u);
  const auto out = drain(p, kStart, kStart + std::chrono::seconds(60));
  ASSERT_EQ(out.size(), 833u);
  EXPECT_LE(out.back().at - kStart, milliseconds(2'010));
  EXPECT_LE(p.stats.longest_wait, milliseconds(2'010));
}

TEST(rtc_pacer, padding_only_fills_silence_at_its_rate) {
  rtc::PacerConfig config;
  config.initial_estimate = 4'000'000;
  Pacer p(config);
  p.padding_rate = 1'000'000;
  p.enqueue(kStart, packet(1), PacketKind::Video);
  EXPECT_EQ(p.poll_padding(kStart), 0u);  // media waits
  ASSERT_TRUE(p.poll_packet(kStart).has_value());
  // Over one simulated second with nothing queued, padding adds up to its rate.
  Instant now = kStart;
  std::size_t padding = 0;
  while (now < kStart + std::chrono::seconds(1)) {
    while (std::size_t n = p.poll_padding(now)) padding += n;
    auto next = p.poll_timeout();
    ASSERT_TRUE(next.has_value());
    now = std::max(*next, now + microseconds(1));
  }
  EXPECT_GT(padding, 1'000'000u / 8 * 9 / 10);
  EXPECT_LT(padding, 1'000'000u / 8 * 11 / 10 + kPacket);
  p.padding_rate = 0;
  EXPECT_EQ(p.poll_padding(now + milliseconds(100)), 0u);
  EXPECT_FALSE(p.poll_timeout().has_value());
}

}  // namespace
