// Bandwidth probing: when the controller asks for clusters and how hard, what the meter makes of
// the feedback about them, and how the pacer sends one.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/pacer.hpp"
#include "rtc/probe.hpp"
#include "rtc/twcc.hpp"

namespace {

using rtc::Instant;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace bwe = rtc::bwe;
namespace twcc = rtc::twcc;

const Instant kStart = Instant{} + std::chrono::hours(4);
constexpr std::uint64_t kDesired = 12'000'000;

std::vector<std::uint64_t> rates(bwe::ProbeController& c) {
  std::vector<std::uint64_t> out;
  while (auto cluster = c.poll_cluster()) out.push_back(cluster->bitrate);
  return out;
}

TEST(rtc_probe_controller, start_probes_three_and_six_times_the_estimate_below_the_goal) {
  struct Case {
    std::uint64_t estimate;
    std::vector<std::uint64_t> expected;
  };
  for (const auto& c :
       {Case{1'000'000, {3'000'000, 6'000'000}}, Case{3'000'000, {9'000'000, kDesired}},
        Case{5'000'000, {kDesired}}, Case{kDesired, {}}}) {
    SCOPED_TRACE(c.estimate);
    bwe::ProbeController p;
    p.start(kStart, c.estimate, kDesired);
    EXPECT_EQ(rates(p), c.expected);
    p.start(kStart + seconds(1), c.estimate, kDesired);  // once only
    EXPECT_TRUE(rates(p).empty());
  }
}

TEST(rtc_probe_controller, a_result_near_what_was_probed_doubles_the_next_probe) {
  bwe::ProbeController p;
  p.start(kStart, 1'000'000, kDesired);
  ASSERT_EQ(p.pending.size(), 2u);
  const int first = p.pending[0].id;
  const int second = p.pending[1].id;
  (void)rates(p);

  // Below 70 % of the 6 Mbit/s probed: that cluster leads nowhere...
  p.on_result(kStart, second, 4'100'000, kDesired);
  EXPECT_TRUE(rates(p).empty());
  // ...but the other start-up cluster, near its 3 Mbit/s, still does: a receiver that stalled
  // while the higher one arrived must not end the search.
  p.on_result(kStart, first, 2'900'000, kDesired);
  EXPECT_EQ(rates(p), (std::vector<std::uint64_t>{5'800'000}));
  // A result about a cluster of an earlier round leads nowhere.
  p.on_result(kStart, second, 6'000'000, kDesired);
  EXPECT_TRUE(rates(p).empty());

  ASSERT_EQ(p.awaiting.size(), 1u);
  // Near enough, but saturated: the path's limit, with nothing beyond it.
  bwe::ProbeController saturated = p;
  saturated.on_result(kStart, saturated.awaiting.begin()->first, 5'500'000, kDesired, true);
  EXPECT_TRUE(rates(saturated).empty());
  p.on_result(kStart, p.awaiting.begin()->first, 5'500'000, kDesired);
  EXPECT_EQ(rates(p), (std::vector<std::uint64_t>{11'000'000}));
  // Reaching the goal ends the chain.
  p.on_result(kStart, p.awaiting.begin()->first, 10'000'000, kDesired);
  EXPECT_EQ(rates(p), (std::vector<std::uint64_t>{kDesired}));
  p.on_result(kStart, p.awaiting.begin()->first, kDesired, kDesired);
  EXPECT_TRUE(rates(p).empty());
  EXPECT_TRUE(p.awaiting.empty());
}

TEST(rtc_probe_controller, a_start_up_round_that_leads_nowhere_is_tried_once_more) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> result;  // of the first cluster; none: never measured
    bool retried;
  };
  for (const auto& c : {Case{"both failed", 1'000'000, true}, Case{"one never measured", {}, true},
                        Case{"one led on", 2'900'000, false}}) {
    SCOPED_TRACE(c.name);
    bwe::ProbeController p;
    p.start(kStart, 1'000'000, kDesired);
    const int first = p.pending[0].id;
    const int second = p.pending[1].id;
    (void)rates(p);
    p.on_result(kStart + milliseconds(100), second, 1'000'000, kDesired);
    if (c.result) p.on_result(kStart + milliseconds(100), first, *c.result, kDesired);
    const auto led_on = rates(p);
    p.tick(kStart + milliseconds(900), 1'000'000, kDesired, false, false);
    EXPECT_TRUE(rates(p).empty()) << "not yet";
    p.tick(kStart + milliseconds(1'200), 1'500'000, kDesired, false, false);
    if (c.retried) {
      EXPECT_TRUE(led_on.empty());
      EXPECT_EQ(rates(p), (std::vector<std::uint64_t>{4'500'000, 9'000'000}));
    } else {
      EXPECT_EQ(led_on, (std::vector<std::uint64_t>{5'800'000}));
      EXPECT_TRUE(rates(p).empty());
    }
    // Only once: after that it is periodic probing's turn.
    p.tick(kStart + milliseconds(2'500), 1'500'000, kDesired, false, false);
    EXPECT_TRUE(rates(p).empty());
  }
}

TEST(rtc_probe_controller, periodic_probes_only_for_a_sender_held_back_by_its_content) {
  bwe::ProbeController p;
  p.tick(kStart, 1'000'000, kDesired, false, true);
  EXPECT_TRUE(rates(p).empty()) << "nothing before start";
  p.start(kStart, 1'000'000, kDesired);
  // The start-up round found something, so it is not tried again.
  p.on_result(kStart, p.pending[0].id, 3'000'000, kDesired);
  (void)rates(p);
  struct Step {
    std::string why;
    seconds at;
    std::uint64_t estimate;
    bool overusing;
    bool application_limited;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Step> steps = {
      {"too soon after the start-up probes", seconds(4), 1'000'000, false, true, {}},
      {"the queue is building", seconds(6), 1'000'000, true, true, {}},
      {"at the goal", seconds(6), kDesired, false, true, {}},
      {"the encoder fills the estimate", seconds(6), 2'000'000, false, false, {}},
      {"due", seconds(6), 2'000'000, false, true, {4'000'000}},
      {"not again so soon", seconds(8), 2'000'000, false, true, {}},
      {"due again", seconds(11), 3'000'000, false, true, {6'000'000}},
  };
  for (const auto& s : steps) {
    p.tick(kStart + s.at, s.estimate, kDesired, s.overusing, s.application_limited);
    EXPECT_EQ(rates(p), s.expected) << s.why;
  }

  // A goal raised above the estimate is tried at once.
  p.desired_raised(kStart + seconds(12), 2'000'000, 20'000'000);
  EXPECT_EQ(rates(p), (std::vector<std::uint64_t>{4'000'000}));
}

TEST(rtc_probe_controller, clusters_last_long_enough_to_measure) {
  bwe::ProbeController p;
  p.start(kStart, 4'000'000, kDesired);
  const auto c = p.poll_cluster();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->min_packets, 5u);
  EXPECT_EQ(c->min_bytes, 12'000'000u / 8 * 15 / 1000);  // 15 ms at the cluster's rate
}

// Feedback about a cluster of `count` packets of `size` bytes sent every `send_gap` and
// arriving every `arrival_gap`; `lost` lists the indices reported lost.
twcc::FeedbackResults cluster_feedback(int id, int count, std::size_t size, microseconds send_gap,
                                       microseconds arrival_gap, std::vector<int> lost = {}) {
  twcc::FeedbackResults r;
  r.received = kStart + milliseconds(200);
  for (int i = 0; i < count; ++i) {
    twcc::PacketResult p;
    p.sequence = i;
    p.send_time = kStart + send_gap * i;
    p.size = size;
    p.probe_cluster = id;
    if (std::find(lost.begin(), lost.end(), i) == lost.end()) {
      p.arrival = microseconds(5'000'000) + arrival_gap * i;
    }
    r.packets.push_back(p);
  }
  return r;
}

TEST(rtc_probe_meter, the_path_carries_the_lower_of_sent_and_arrived_rates) {
  struct Case {
    std::string name;
    microseconds send_gap;
    microseconds arrival_gap;
    std::vector<int> lost;
    std::optional<std::uint64_t> expected;
  };
  // 1250-byte packets: one every 1 ms is 10 Mbit/s.
  const std::vector<Case> cases = {
      {"through unhindered", microseconds(1'000), microseconds(1'000), {}, 10'000'000},
      {"arriving a little slower is jitter",
       microseconds(1'000),
       microseconds(1'050),
       {},
       9'523'809},
      {"a full path: what arrived, less a margin",
       microseconds(1'000),
       microseconds(2'000),
       {},
       4'750'000},
      {"arriving faster is capped at what was sent",
       microseconds(1'000),
       microseconds(600),
       {},
       10'000'000},
      {"arriving more than twice as fast is the receiver batching",
       microseconds(1'000),
       microseconds(400),
       {},
       std::nullopt},
      {"all at once on our side says nothing",
       microseconds(0),
       microseconds(1'000),
       {},
       std::nullopt},
      {"too few arrived",
       microseconds(1'000),
       microseconds(1'000),
       {1, 2, 3, 4, 5, 6, 7},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bwe::ProbeMeter m;
    const auto results =
        m.on_feedback(cluster_feedback(7, 10, 1250, c.send_gap, c.arrival_gap, c.lost));
    if (!c.expected) {
      EXPECT_TRUE(results.empty());
      continue;
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].cluster, 7);
    EXPECT_EQ(results[0].received, 10u);
    EXPECT_EQ(results[0].saturated, c.arrival_gap >= 2 * c.send_gap);
    EXPECT_NEAR(static_cast<double>(results[0].bitrate), static_cast<double>(*c.expected), 1000);
  }
}

TEST(rtc_probe_meter, a_cluster_reported_in_parts_is_measured_whole_and_then_forgotten) {
  bwe::ProbeMeter m;
  auto all = cluster_feedback(3, 10, 1250, microseconds(1'000), microseconds(1'000));
  twcc::FeedbackResults first{all.received, {all.packets.begin(), all.packets.begin() + 3}};
  twcc::FeedbackResults rest{all.received + milliseconds(50),
                             {all.packets.begin() + 3, all.packets.end()}};
  EXPECT_TRUE(m.on_feedback(first).empty());
  const auto results = m.on_feedback(rest);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].received, 10u);
  EXPECT_NEAR(static_cast<double>(results[0].bitrate), 10'000'000, 1000);

  // Packets sent outside any probe are not measured, and old clusters go.
  twcc::FeedbackResults later{all.received + seconds(5), {}};
  twcc::PacketResult plain;
  plain.send_time = kStart + seconds(4);
  plain.arrival = microseconds(9'000'000);
  plain.size = 1200;
  later.packets.push_back(plain);
  EXPECT_TRUE(m.on_feedback(later).empty());
  EXPECT_TRUE(m.clusters.empty());
}

constexpr std::size_t kPacket = 1200;

TEST(rtc_pacer_probe, a_cluster_leaves_at_its_rate_padded_where_the_queue_runs_dry) {
  rtc::PacerConfig config;
  config.initial_estimate = 1'000'000;  // 2.5 Mbit/s pacing
  rtc::Pacer p(config);
  // An idle pacer first: its savings must not go out with the probe.
  p.enqueue(kStart, rtc::Bytes(kPacket, 1), rtc::PacketKind::Video);
  ASSERT_TRUE(p.poll_packet(kStart).has_value());
  const Instant begin = kStart + seconds(1);
  bwe::ProbeCluster cluster{9, 8'000'000, 5, 8'000'000 / 8 * 15 / 1000};
  p.add_probe(begin, cluster);
  for (int i = 0; i < 3; ++i) p.enqueue(begin, rtc::Bytes(kPacket, 2), rtc::PacketKind::Video);

  struct Sent {
    Instant at;
    bool padding;
    std::optional<int> probe;
  };
  std::vector<Sent> sent;
  Instant now = begin;
  while (now < begin + seconds(1)) {
    for (;;) {
      const auto probe = p.active_probe();
      if (p.poll_packet(now)) {
        sent.push_back({now, false, probe});
      } else if (p.poll_padding(now, kPacket) > 0) {
        sent.push_back({now, true, probe});
      } else {
        break;
      }
    }
    const auto next = p.poll_timeout();
    if (!next) break;
    ASSERT_GT(*next, now);
    now = *next;
  }
  // 15 ms at 8 Mbit/s is 12.5 packets: the 3 queued, then padding, all counted for the probe.
  ASSERT_EQ(sent.size(), 13u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].probe, std::optional<int>(9)) << i;
    EXPECT_EQ(sent[i].padding, i >= 3) << i;
  }
  EXPECT_FALSE(p.active_probe().has_value());
  EXPECT_EQ(p.stats.probes_sent, 1u);
  // At 8 Mbit/s a packet per 1.2 ms: the last leaves 12 packets after the first.
  const std::chrono::duration<double, std::micro> took = sent.back().at - sent.front().at;
  EXPECT_NEAR(took.count(), 12 * 1200.0, 100.0);
  // Once it is over, an idle pacer sends nothing more.
  EXPECT_EQ(p.poll_padding(now + seconds(1), kPacket), 0u);
}

}  // namespace
