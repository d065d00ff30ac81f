// The bandwidth estimator's parts on hand-made delay and loss patterns, then the whole
// sending path (encoder at the estimate, pacer, transport-wide numbering) over a simulated
// bottleneck whose receiver returns transport-wide feedback, all in simulated time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/bwe.hpp"
#include "rtc/pacer.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/twcc.hpp"

namespace {

using rtc::Bytes;
using rtc::Instant;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace bwe = rtc::bwe;
namespace twcc = rtc::twcc;

// Every simulated time in this file is an offset from this instant.
const Instant kStart = Instant{} + std::chrono::hours(3);

// Feedback for packets sent every `spacing` in 5 ms groups whose one-way delay grows by
// `growth_per_group` each group.
twcc::FeedbackResults groups(Instant first_send, int count, microseconds growth_per_group,
                             std::int64_t first_sequence, microseconds first_arrival) {
  // Each packet is sent 10 ms after the previous one, and its arrival gains growth_per_group more
  // extra delay than the last. With 1'000 µs, packet 3 is sent at first_send + 30 ms and arrives
  // at first_arrival + 33 ms.
  twcc::FeedbackResults r;
  const microseconds spacing{10'000};
  microseconds extra{0};
  for (int i = 0; i < count; ++i) {
    twcc::PacketResult p;
    p.sequence = first_sequence + i;
    p.send_time = first_send + spacing * i;
    p.size = 1200;
    p.arrival = first_arrival + spacing * i + extra;
    extra += growth_per_group;
    r.packets.push_back(p);
  }
  // received is 50 ms after the send slot that would follow the last packet; the receiver-report
  // calls below are timed from it.
  r.received = first_send + spacing * count + milliseconds(50);
  return r;
}

struct UsageCase {
  std::string name;
  microseconds growth;
  bwe::Usage expected;
};

// Over 100 packets, 1 ms of extra delay per packet must read as Overuse and 1 ms less per packet
// as Underuse. A 20 µs step, 2 ms over the whole run, stays Normal.
TEST(rtc_bwe_detector, delay_trends_give_the_verdicts) {
  const std::vector<UsageCase> cases = {
      {"steady", microseconds(0), bwe::Usage::Normal},
      {"queue_building", microseconds(1'000), bwe::Usage::Overuse},
      {"queue_draining", microseconds(-1'000), bwe::Usage::Underuse},
      // Well under the threshold: jitter of a few hundred microseconds is not congestion.
      {"slight_drift", microseconds(20), bwe::Usage::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bwe::DelayDetector d;
    // Arrivals start at 5 s on the receiver's clock, an origin unrelated to kStart.
    const auto fb = groups(kStart, 100, c.growth, 0, microseconds(5'000'000));
    for (const auto& p : fb.packets) d.add(p.send_time, *p.arrival);
    EXPECT_EQ(d.usage, c.expected);
  }
}

TEST(rtc_bwe_detector, packets_within_a_burst_form_one_group) {
  bwe::DelayDetector d;
  // Ten packets sent within 4 ms arrive spread out by a slow link: one group, no verdict.
  for (int i = 0; i < 10; ++i) {
    d.add(kStart + microseconds(400 * i), microseconds(10'000 + 5'000 * i));
  }
  // The sends span only 3.6 ms, so no second group begins: no delta is counted and no previous
  // group is kept.
  EXPECT_EQ(d.deltas, 0u);
  EXPECT_FALSE(d.previous.has_value());
}

// Sixty packets of growing delay reach Overuse. The arrival clock then leaps to 3'600 s while
// sends continue in step. The checks show the detector starting over: Normal, with fewer deltas
// than the five new packets.
TEST(rtc_bwe_detector, a_jump_of_the_peer_clock_starts_afresh) {
  bwe::DelayDetector d;
  auto fb = groups(kStart, 60, microseconds(1'000), 0, microseconds(0));
  for (const auto& p : fb.packets) d.add(p.send_time, *p.arrival);
  ASSERT_EQ(d.usage, bwe::Usage::Overuse);
  fb = groups(kStart + milliseconds(600), 5, microseconds(0), 60, microseconds(3'600'000'000));
  for (const auto& p : fb.packets) d.add(p.send_time, *p.arrival);
  EXPECT_EQ(d.usage, bwe::Usage::Normal);
  EXPECT_LT(d.deltas, 5u);
}

TEST(rtc_bwe_rate, overuse_decreases_to_a_fraction_of_the_acknowledged_rate_once_per_round_trip) {
  bwe::RateController r;
  r.rate = 5'000'000;
  const microseconds rtt{50'000};
  // Rate 5 Mbit/s with 3 Mbit/s acknowledged: overuse sets the rate to 0.85 × 3'000'000 =
  // 2'550'000.
  r.update(kStart, bwe::Usage::Overuse, 3'000'000, rtt, 100'000, 12'000'000);
  EXPECT_DOUBLE_EQ(r.rate, 0.85 * 3'000'000);
  // Still overusing 50 ms later: the queue has not had a round trip to drain.
  r.update(kStart + milliseconds(50), bwe::Usage::Overuse, 2'000'000, rtt, 100'000, 12'000'000);
  EXPECT_DOUBLE_EQ(r.rate, 0.85 * 3'000'000);
  // 200 ms after the first cut, the next overuse cuts to 0.85 × 2'000'000 = 1'700'000.
  r.update(kStart + milliseconds(200), bwe::Usage::Overuse, 2'000'000, rtt, 100'000, 12'000'000);
  EXPECT_DOUBLE_EQ(r.rate, 0.85 * 2'000'000);
  // An acknowledged rate above ours does not raise it on overuse.
  r.update(kStart + milliseconds(400), bwe::Usage::Overuse, 9'000'000, rtt, 100'000, 12'000'000);
  EXPECT_DOUBLE_EQ(r.rate, 0.85 * 2'000'000);
}

TEST(rtc_bwe_rate, increase_is_bounded_by_what_is_delivered_and_by_the_limits) {
  bwe::RateController r;
  r.rate = 1'000'000;
  Instant now = kStart;
  // Ten seconds of Normal at an acknowledged 1 Mbit/s must lift the rate past 1.4 Mbit/s but keep
  // it within 1.5 × the acknowledged rate plus 10'000.
  r.update(now, bwe::Usage::Normal, 1'000'000, microseconds(50'000), 100'000, 12'000'000);
  for (int i = 0; i < 100; ++i) {
    now += milliseconds(100);
    r.update(now, bwe::Usage::Normal, 1'000'000, microseconds(50'000), 100'000, 12'000'000);
  }
  EXPECT_GT(r.rate, 1'400'000);
  EXPECT_LE(r.rate, 1.5 * 1'000'000 + 10'000);
  // Underuse holds the rate: the queue is draining and must be let drain.
  const double held = r.rate;
  r.update(now + milliseconds(500), bwe::Usage::Underuse, 20'000'000, microseconds(50'000), 100'000,
           12'000'000);
  EXPECT_EQ(r.rate, held);
  // With 20 Mbit/s acknowledged for 60 s, growth stops exactly at the last update argument,
  // 12'000'000.
  for (int i = 0; i < 600; ++i) {
    now += milliseconds(100);
    r.update(now, bwe::Usage::Normal, 20'000'000, microseconds(50'000), 100'000, 12'000'000);
  }
  EXPECT_EQ(r.rate, 12'000'000);
}

struct LossCase {
  std::string name;
  double fraction;
  double expected_cap;  // from an estimate of 4 Mbit/s and no cap before
};

TEST(rtc_bwe_loss, loss_fraction_bands) {
  const double inf = std::numeric_limits<double>::infinity();
  // Above 10 % every expected cap equals estimate × (1 − fraction / 2): 0.11 gives 4'000'000 ×
  // 0.945 = 3'780'000 and 0.5 gives 3'000'000. At 5 % or less the cap stays infinite.
  const std::vector<LossCase> cases = {
      {"none", 0.0, inf},
      {"light", 0.05, inf},
      {"just_over_the_limit", 0.11, 4'000'000 * (1 - 0.055)},
      {"heavy", 0.5, 4'000'000 * 0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bwe::LossController l;
    l.cap = inf;
    l.evaluate(kStart, c.fraction, 4'000'000, microseconds(50'000), 12'000'000);
    EXPECT_DOUBLE_EQ(l.cap, c.expected_cap);
  }
}

TEST(rtc_bwe_loss, heavy_loss_cuts_once_per_round_trip_and_light_loss_lets_the_cap_climb_back) {
  bwe::LossController l;
  l.cap = std::numeric_limits<double>::infinity();
  // 20 % loss on 4 Mbit/s caps at 4'000'000 × 0.9 = 3'600'000.
  l.evaluate(kStart, 0.2, 4'000'000, microseconds(100'000), 12'000'000);
  EXPECT_DOUBLE_EQ(l.cap, 3'600'000);
  // Evaluating again 200 ms later leaves the cap alone. The evaluation 400 ms after the first cut
  // lowers it to 3'600'000 × 0.9 = 3'240'000.
  l.evaluate(kStart + milliseconds(200), 0.2, 3'600'000, microseconds(100'000), 12'000'000);
  EXPECT_DOUBLE_EQ(l.cap, 3'600'000);
  l.evaluate(kStart + milliseconds(400), 0.2, 3'600'000, microseconds(100'000), 12'000'000);
  EXPECT_DOUBLE_EQ(l.cap, 3'240'000);
  // Loss between 2 % and 10 % holds.
  l.evaluate(kStart + milliseconds(1'400), 0.05, 3'240'000, microseconds(100'000), 12'000'000);
  EXPECT_DOUBLE_EQ(l.cap, 3'240'000);
  Instant now = kStart + milliseconds(1'400);
  // Thirty seconds without loss, evaluated once a second, lift the cap back to infinity.
  for (int i = 0; i < 30; ++i) {
    now += seconds(1);
    l.evaluate(now, 0.0, 3'240'000, microseconds(100'000), 12'000'000);
  }
  EXPECT_EQ(l.cap, std::numeric_limits<double>::infinity());
}

TEST(rtc_bwe_acked, rate_over_the_window_of_arrivals) {
  bwe::AckedBitrate a;
  a.add(microseconds(0), 1000);
  EXPECT_FALSE(a.bitrate().has_value());  // one packet is no rate
  // 1000 bytes each millisecond for two seconds: 8 Mbit/s.
  for (int i = 1; i <= 2000; ++i) a.add(microseconds(1000 * i), 1000);
  ASSERT_TRUE(a.bitrate().has_value());
  EXPECT_NEAR(static_cast<double>(*a.bitrate()), 8'000'000, 8'000'000 * 0.01);
  // Then one packet every 10 ms: the old burst leaves the window.
  for (int i = 1; i <= 100; ++i) a.add(microseconds(2'000'000 + 10'000 * i), 1000);
  // At 1000 bytes per 10 ms the rate is 8'000 bits / 0.01 s = 800 kbit/s. It is read 1 s after the
  // burst and must be within 5 %.
  EXPECT_NEAR(static_cast<double>(*a.bitrate()), 800'000, 800'000 * 0.05);
}

TEST(rtc_bwe_estimator, emits_the_initial_estimate_then_only_significant_changes) {
  bwe::Config config;
  config.start_bitrate = 1'000'000;
  bwe::Estimator e(config);
  // The first desired rate queues exactly one Initial event at start_bitrate, stamped with the
  // call's time.
  e.set_desired_bitrate(kStart, 12'000'000);
  auto first = e.poll_event();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (bwe::EstimateEvent{1'000'000, bwe::Kind::Initial, kStart}));
  EXPECT_FALSE(e.poll_event().has_value());

  // Lowering the desired rate below the estimate is news at once.
  e.set_desired_bitrate(kStart + milliseconds(10), 500'000);
  auto lowered = e.poll_event();
  ASSERT_TRUE(lowered.has_value());
  EXPECT_EQ(lowered->bitrate, 500'000u);
  // The desired rate never falls below the minimum.
  e.set_desired_bitrate(kStart + milliseconds(20), 10);
  auto floor = e.poll_event();
  ASSERT_TRUE(floor.has_value());
  EXPECT_EQ(floor->bitrate, config.min_bitrate);
}

TEST(rtc_bwe_estimator, receiver_reports_count_only_without_transport_feedback) {
  bwe::Config config;
  config.start_bitrate = 4'000'000;
  bwe::Estimator e(config);
  auto fb = groups(kStart, 30, microseconds(0), 0, microseconds(1'000'000));
  // Lossless feedback comes first. A 50 % receiver report 100 ms after it leaves the estimate
  // alone. The same report 5 s later cuts by 1 − 0.5 / 2 = 0.75 and marks the estimate LossBased.
  e.on_feedback(fb);
  const auto before = e.estimate;
  e.on_receiver_report(fb.received + milliseconds(100), 0.5);
  EXPECT_EQ(e.estimate, before);
  e.on_receiver_report(fb.received + seconds(5), 0.5);
  EXPECT_EQ(e.estimate, static_cast<std::uint64_t>(static_cast<double>(before) * 0.75));
  EXPECT_EQ(e.kind, bwe::Kind::LossBased);
}

TEST(rtc_bwe_estimator, loss_of_packets_sent_before_a_cut_does_not_cut_again) {
  bwe::Config config;
  config.start_bitrate = 4'000'000;
  config.probing = false;
  bwe::Estimator e(config);
  // 400 packets a millisecond apart with no delay trend, every other one lost.
  const auto lossy = [](Instant first_send, std::int64_t first_sequence, Instant received) {
    auto fb = groups(first_send, 400, microseconds(0), first_sequence, microseconds(9'000'000));
    // Every even-indexed packet loses its arrival, so half of each batch is reported lost.
    for (std::size_t i = 0; i < fb.packets.size(); i += 2) fb.packets[i].arrival.reset();
    fb.received = received;
    return fb;
  };
  // With groups' 10 ms spacing, the 400 sends span 4 s. This batch leaves between kStart and
  // kStart + 3.99 s and is reported at 5 s, where the cut happens.
  e.on_feedback(lossy(kStart, 0, kStart + seconds(5)));
  const auto cut = e.estimate;
  EXPECT_EQ(e.kind, bwe::Kind::LossBased);
  EXPECT_LT(cut, 4'000'000u);
  // The same loss a second later, about packets that left before the cut: the queue they
  // overflowed is the old rate's.
  e.on_feedback(lossy(kStart + seconds(1), 400, kStart + seconds(6)));
  // The second batch left between 1 s and 4.99 s, all before the cut at 5 s, so the estimate
  // stays.
  EXPECT_EQ(e.estimate, cut);
  // Packets sent since the cut losing as much are news.
  e.on_feedback(lossy(kStart + seconds(7), 800, kStart + seconds(12)));
  // These sends start at 7 s, after the cut, so the same 50 % loss cuts again.
  EXPECT_LT(e.estimate, cut);
}

// ---- The simulated path ----

constexpr std::uint8_t kTwccId = 3;
// Video payload per packet; padding may be up to 20 bytes larger.
constexpr std::size_t kPayload = 1150;

// Capacity sets serialization time and propagation is added after it. random_loss is a per-packet
// drop chance applied after the transport stamp.
struct LinkConfig {
  double capacity = 2'000'000;  // bit/s
  microseconds propagation{25'000};
  // A drop-tail buffer measured in queueing time.
  microseconds buffer{400'000};
  double random_loss = 0;
};

struct Delivery {
  Instant at;
  Bytes packet;
};

struct Sample {
  Instant at;
  std::uint64_t estimate;
  microseconds queue_delay;
};

struct Simulation {
  LinkConfig link;
  bwe::Estimator estimator;
  rtc::Pacer pacer;
  twcc::Sender twcc;
  // A fixed seed makes each run's random losses repeat exactly.
  std::mt19937 rng{1234};
  // Both counters wrap at 65'535.
  std::uint16_t rtp_sequence = 0;
  std::uint16_t rtx_sequence = 0;
  // What the encoder would send at most, whatever the estimate.
  std::uint64_t content_limit = std::numeric_limits<std::uint64_t>::max();

  Instant now = kStart;
  Instant next_frame = kStart;
  // The receiver sends its first report 100 ms in, then one every 100 ms.
  Instant next_feedback = kStart + milliseconds(100);
  // The instant the link finishes serializing the last packet it accepted; a packet sent earlier
  // than this waits in the queue.
  Instant link_free = kStart;
  std::deque<Delivery> in_flight;  // ordered by arrival: the link does not reorder
  // Reports paired with the instant they reach the sender, one propagation delay after they leave.
  std::deque<std::pair<Instant, rtc::rtcp::TransportWideFeedback>> feedback_in_flight;

  // The receiver's side.
  std::int64_t highest_received = -1;
  // First transport sequence not yet reported; each report covers next_to_report through
  // highest_received.
  std::int64_t next_to_report = 0;
  std::vector<std::optional<std::int64_t>> arrivals;  // by unwrapped transport sequence
  // Wraps after 255 reports.
  std::uint8_t feedback_count = 0;

  // The trace, one sample per 100 ms.
  std::vector<Sample> samples;
  // Every estimate change the estimator emitted.
  std::vector<bwe::EstimateEvent> events;
  microseconds last_queue_delay{0};

  // The pacer starts at the estimator's initial estimate; later changes reach it only through the
  // events taken in take_feedback.
  explicit Simulation(LinkConfig l) : link(l), estimator(bwe::Config{}) {
    twcc.extension_id = kTwccId;
    pacer.set_estimate(estimator.estimate);
  }

  // The encoder follows the estimate: a frame every 1/30 s of a thirtieth of it.
  void send_frame() {
    // At 2 Mbit/s, 2'000'000 / 8 / 30 = 8'333 bytes, sent as seven 1'150-byte payloads and one of
    // 283. Each carries a placeholder that twcc.stamp fills in at transmit.
    const std::size_t frame_bytes = std::min(estimator.estimate, content_limit) / 8 / 30;
    for (std::size_t done = 0; done < frame_bytes; done += kPayload) {
      rtc::rtp::Header h;
      h.payload_type = 96;
      h.ssrc = 42;
      h.sequence = rtp_sequence++;
      h.extensions.push_back(twcc::placeholder(kTwccId));
      Bytes payload(std::min(kPayload, frame_bytes - done), 0);
      pacer.enqueue(now, *rtc::rtp::write_packet(h, payload), rtc::PacketKind::Video);
    }
  }

  // Probe padding, as the sender builds it: a packet the receiver counts but discards.
  Bytes padding(std::size_t size) {
    rtc::rtp::Header h;
    h.payload_type = 97;
    h.ssrc = 43;
    h.sequence = rtx_sequence++;
    h.extensions.push_back(twcc::placeholder(kTwccId));
    // The payload is the requested size less the fixed header and 8 more bytes.
    return *rtc::rtp::write_packet(h, Bytes(size - rtc::rtp::kFixedHeaderSize - 8, 0));
  }

  void send_paced() {
    for (;;) {
      // The active probe is read before the packet is taken and handed to transmit with it, so the
      // stamp gets the probe that was running when the packet left.
      const auto probe = pacer.active_probe();
      auto packet = pacer.poll_packet(now);
      if (!packet) {
        // With no media queued the pacer may ask for padding of up to kPayload + 20 bytes; 0 means
        // nothing may leave now.
        const auto size = pacer.poll_padding(now, kPayload + 20);
        if (size == 0) break;
        packet = padding(size);
      }
      transmit(std::move(*packet), probe);
    }
  }

  void transmit(Bytes packet, std::optional<int> probe = {}) {
    // Stamping comes first, so a packet dropped below has still used a transport sequence and
    // shows up as lost in feedback.
    ASSERT_TRUE(twcc.stamp(packet, now, probe).has_value());
    if (link.random_loss > 0 && std::bernoulli_distribution(link.random_loss)(rng)) return;
    // A packet waits until the link is free, and that wait is the queue delay the samples record.
    // This holds even for a packet then dropped because its wait exceeds the buffer.
    const Instant start = std::max(now, link_free);
    const auto queue_delay = std::chrono::duration_cast<microseconds>(start - now);
    last_queue_delay = queue_delay;
    if (queue_delay > link.buffer) return;
    // Serialization time is bits over capacity: 1'200 bytes at 2 Mbit/s take 9'600 / 2'000'000 s =
    // 4.8 ms.
    const auto serialize = microseconds(
        static_cast<std::int64_t>(static_cast<double>(packet.size() * 8) / link.capacity * 1e6));
    link_free = start + serialize;
    // link_free never decreases, so arrival times do not either, which keeps in_flight sorted.
    in_flight.push_back({link_free + link.propagation, std::move(packet)});
  }

  void receive(const Delivery& d) {
    auto parsed = rtc::rtp::parse_packet(d.packet);
    ASSERT_TRUE(parsed.has_value());
    std::uint16_t wire = 0;
    for (const auto& ext : parsed->header.extensions) {
      // The extension's first two bytes hold the 16-bit transport sequence, big-endian.
      if (ext.id == kTwccId) wire = static_cast<std::uint16_t>(ext.data[0] << 8 | ext.data[1]);
    }
    const std::int64_t reference = std::max<std::int64_t>(highest_received, 0);
    // Unwraps by taking the signed 16-bit distance from the highest sequence seen. Highest 65'535
    // and wire 2 give a distance of 3, so seq is 65'538.
    const std::int64_t seq =
        reference + static_cast<std::int16_t>(static_cast<std::uint16_t>(wire - reference));
    // arrivals grows to cover seq; slots for packets that never arrived stay empty.
    if (seq >= static_cast<std::int64_t>(arrivals.size())) arrivals.resize(seq + 1);
    // The receiver's clock has its own origin; only differences of it mean anything.
    arrivals[seq] = std::chrono::duration_cast<microseconds>(d.at - kStart).count() + 777'000'000;
    highest_received = std::max(highest_received, seq);
  }

  void send_feedback() {
    // No report is sent when nothing new has arrived.
    if (highest_received < next_to_report) return;
    rtc::rtcp::TransportWideFeedback fb;
    fb.base_sequence = static_cast<std::uint16_t>(next_to_report);
    fb.feedback_count = feedback_count++;
    std::optional<std::int64_t> reference;
    // Every sequence in the range is listed, so a gap left by a lost packet goes out without an
    // arrival.
    for (std::int64_t s = next_to_report; s <= highest_received; ++s) {
      rtc::rtcp::PacketArrival a{static_cast<std::uint16_t>(s), std::nullopt};
      if (arrivals[s]) {
        if (!reference) {
          // The first received packet sets the reference time in 64 ms units. An arrival of
          // 777'123'456 µs gives 12'142, a reference of 777'088'000 µs. That packet then goes out
          // as the reference plus 35'456 µs rounded down to 35'250.
          fb.reference_time = static_cast<std::int32_t>(*arrivals[s] / 64'000);
          reference = std::int64_t{fb.reference_time} * 64'000;
        }
        // The wire carries arrivals in 250 µs steps.
        a.arrival_us = *reference + (*arrivals[s] - *reference) / 250 * 250;
      }
      fb.packets.push_back(a);
    }
    // The next report starts just after the highest sequence reported here.
    next_to_report = highest_received + 1;
    feedback_in_flight.emplace_back(now + link.propagation, std::move(fb));
  }

  void take_feedback(const rtc::rtcp::TransportWideFeedback& fb) {
    // twcc matches the report to its recorded send times. The estimator's probe requests go to the
    // pacer first; then each emitted estimate is both logged in events and set as the pacer's
    // rate.
    estimator.on_feedback(twcc.on_feedback(now, fb));
    while (auto c = estimator.poll_probe()) pacer.add_probe(now, *c);
    while (auto e = estimator.poll_event()) {
      events.push_back(*e);
      pacer.set_estimate(e->bitrate);
    }
  }

  void run_until(Instant end) {
    // next_sample starts at now, so each call takes a sample at its start and then every 100 ms.
    Instant next_sample = now;
    while (now < end) {
      if (now >= next_sample) {
        samples.push_back({now, estimator.estimate, last_queue_delay});
        next_sample += milliseconds(100);
      }
      if (now >= next_frame) {
        send_frame();
        // One frame every 33'333 µs, about 30 a second.
        next_frame += microseconds(33'333);
      }
      send_paced();
      // Deliveries due by now reach the receiver before any report is built in this step.
      while (!in_flight.empty() && in_flight.front().at <= now) {
        receive(in_flight.front());
        in_flight.pop_front();
      }
      if (now >= next_feedback) {
        send_feedback();
        next_feedback += milliseconds(100);
      }
      while (!feedback_in_flight.empty() && feedback_in_flight.front().first <= now) {
        take_feedback(feedback_in_flight.front().second);
        feedback_in_flight.pop_front();
      }
      // Feedback may have started a probe that can leave at once.
      send_paced();
      // Time jumps to the earliest pending event, capped at end. The candidates are the next
      // frame, report, sample, pacer timeout, delivery and report arrival.
      Instant next = std::min({next_frame, next_feedback, next_sample, end});
      if (auto t = pacer.poll_timeout()) next = std::min(next, *t);
      if (!in_flight.empty()) next = std::min(next, in_flight.front().at);
      if (!feedback_in_flight.empty()) next = std::min(next, feedback_in_flight.front().first);
      // If nothing lies ahead of now, the ASSERT ends run_until instead of spinning.
      ASSERT_GT(next, now) << "the simulation must advance";
      now = next;
    }
  }

  // Samples taken in [from, to) after the start.
  std::vector<Sample> between(seconds from, seconds to) const {
    std::vector<Sample> out;
    for (const auto& s : samples) {
      if (s.at >= kStart + from && s.at < kStart + to) out.push_back(s);
    }
    return out;
  }
};

// The vector must not be empty.
std::uint64_t min_estimate(const std::vector<Sample>& s) {
  return std::min_element(s.begin(), s.end(),
                          [](auto& a, auto& b) { return a.estimate < b.estimate; })
      ->estimate;
}
std::uint64_t max_estimate(const std::vector<Sample>& s) {
  return std::max_element(s.begin(), s.end(),
                          [](auto& a, auto& b) { return a.estimate < b.estimate; })
      ->estimate;
}
// Zero for an empty trace.
microseconds max_queue(const std::vector<Sample>& s) {
  microseconds m{0};
  for (const auto& x : s) m = std::max(m, x.queue_delay);
  return m;
}

// The trace, once a second, for reading a failure.
void print(const Simulation& sim) {
  // Prints only when the test has already failed.
  if (!::testing::Test::HasFailure()) return;
  for (std::size_t i = 0; i < sim.samples.size(); i += 10) {
    const auto& s = sim.samples[i];
    std::printf("t=%5.1fs estimate=%6.0f kbit/s queue=%4lld ms\n",
                std::chrono::duration<double>(s.at - kStart).count(),
                static_cast<double>(s.estimate) / 1000,
                static_cast<long long>(s.queue_delay.count() / 1000));
  }
}

TEST(rtc_bwe_simulation, settles_near_a_2_mbit_bottleneck_and_climbs_when_it_widens) {
  Simulation sim(LinkConfig{});
  sim.run_until(kStart + seconds(30));
  print(sim);
  // The first 10 s are left out as start-up. After that the estimate must stay between 1.4 and 2.2
  // Mbit/s, with queueing under 250 ms of the 400 ms buffer.
  const auto settled = sim.between(seconds(10), seconds(30));
  EXPECT_GE(min_estimate(settled), 1'400'000u);
  EXPECT_LE(max_estimate(settled), 2'200'000u);
  EXPECT_LT(max_queue(settled), milliseconds(250));
  // A non-zero delta count shows the delay detector took part.
  EXPECT_GT(sim.estimator.detector.deltas, 0u);

  // An encoder that fills the estimate finds the wider path by growing.
  sim.link.capacity = 20'000'000;
  sim.run_until(kStart + seconds(75));
  print(sim);
  const auto widened = sim.between(seconds(65), seconds(75));
  EXPECT_GE(min_estimate(widened), 10'000'000u);
  // The upper bound is the desired 12 Mbit/s.
  EXPECT_LE(max_estimate(widened), 12'000'000u);
}

TEST(rtc_bwe_simulation, a_sender_held_back_by_its_content_probes_and_finds_a_widened_path) {
  Simulation sim(LinkConfig{});
  sim.content_limit = 1'000'000;  // a still window: a trickle of small frames
  sim.run_until(kStart + seconds(20));
  print(sim);
  const auto narrow = sim.between(seconds(5), seconds(20));
  // Frames never exceed 1 Mbit/s, so any rise must come through probe padding, and on the 2 Mbit/s
  // link it may not pass 2.2 Mbit/s.
  EXPECT_LE(max_estimate(narrow), 2'200'000u);
  EXPECT_LT(max_queue(narrow), milliseconds(250));

  sim.link.capacity = 20'000'000;
  sim.run_until(kStart + seconds(35));
  print(sim);
  // The next periodic probe, within 5 s, finds it; the further probes reach the goal.
  const auto widened = sim.between(seconds(28), seconds(35));
  EXPECT_GE(min_estimate(widened), 11'000'000u);
}

TEST(rtc_bwe_simulation, start_up_probes_find_the_path_in_a_second_without_overshooting) {
  struct Case {
    double capacity;
    std::uint64_t at_least;
    std::uint64_t at_most;
  };
  // The desired 12 Mbit/s caps the wide path; the narrow one must not be taken for more than
  // it carries.
  for (const auto& c :
       {Case{50'000'000, 11'000'000, 12'000'000}, Case{5'000'000, 3'500'000, 5'500'000}}) {
    SCOPED_TRACE(c.capacity);
    LinkConfig link;
    link.capacity = c.capacity;
    Simulation sim(link);
    sim.run_until(kStart + seconds(10));
    print(sim);
    // From 1 s on, the wide link must already give 11 to 12 Mbit/s and the 5 Mbit/s link 3.5 to
    // 5.5 Mbit/s.
    const auto early = sim.between(seconds(1), seconds(10));
    EXPECT_GE(min_estimate(early), c.at_least);
    EXPECT_LE(max_estimate(early), c.at_most);
    EXPECT_LT(max_queue(early), milliseconds(250));
  }
}

TEST(rtc_bwe_simulation, without_probing_the_estimate_only_creeps_up) {
  LinkConfig link;
  link.capacity = 50'000'000;
  Simulation sim(link);
  // Probing is turned off through the estimator's config after construction, before any simulated
  // time passes.
  sim.estimator.config.probing = false;
  sim.run_until(kStart + seconds(5));
  EXPECT_EQ(sim.pacer.stats.probes_sent, 0u);
  // On a 50 Mbit/s link, 5 s without probes leaves the estimate under 4 Mbit/s.
  EXPECT_LT(sim.samples.back().estimate, 4'000'000u);
}

TEST(rtc_bwe_simulation, random_loss_on_a_wide_link_does_not_collapse_the_estimate) {
  LinkConfig link;
  link.capacity = 50'000'000;
  // 5 % loss sits in the band that sets no cap in loss_fraction_bands. The estimate must stay
  // above 1.5 Mbit/s after 10 s and end at 8 Mbit/s or more.
  link.random_loss = 0.05;
  Simulation sim(link);
  sim.run_until(kStart + seconds(40));
  print(sim);
  const auto later = sim.between(seconds(10), seconds(40));
  EXPECT_GE(min_estimate(later), 1'500'000u);
  EXPECT_GE(sim.samples.back().estimate, 8'000'000u);
  // A non-zero lost count confirms that the drops reached the feedback.
  EXPECT_GT(sim.twcc.stats.packets_reported_lost, 0u);
}

TEST(rtc_bwe_simulation, heavy_random_loss_brings_the_estimate_down_by_loss) {
  LinkConfig link;
  link.capacity = 50'000'000;
  // 25 % loss must pull the estimate under 1 Mbit/s but not below min_bitrate, with at least one
  // LossBased event on the way.
  link.random_loss = 0.25;
  Simulation sim(link);
  sim.run_until(kStart + seconds(20));
  print(sim);
  EXPECT_LT(sim.samples.back().estimate, 1'000'000u);
  EXPECT_GE(sim.samples.back().estimate, bwe::Config{}.min_bitrate);
  const bool by_loss = std::any_of(sim.events.begin(), sim.events.end(),
                                   [](const auto& e) { return e.kind == bwe::Kind::LossBased; });
  EXPECT_TRUE(by_loss);
}

}  // namespace
