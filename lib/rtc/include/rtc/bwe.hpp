// Send-side bandwidth estimation from transport-wide feedback, after the shape of Google
// congestion control (draft-ietf-rmcat-gcc-02) and RFC 8698: a delay-based controller that
// watches the trend of one-way delay across groups of packets and drives an AIMD rate, a
// loss-based controller that caps it when the peer reports heavy loss, and the bitrate the
// peer acknowledges receiving, which anchors both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>

#include "rtc/common.hpp"
#include "rtc/probe.hpp"
#include "rtc/twcc.hpp"

namespace rtc::bwe {

using std::chrono::microseconds;

struct Config {
  std::uint64_t min_bitrate = 100'000;
  std::uint64_t start_bitrate = 2'000'000;
  std::uint64_t desired_bitrate = 12'000'000;
  // Packets sent within this span of the group's first are one group: the pacer releases
  // bursts this long, and a burst tells nothing about the path by itself.
  microseconds group_span{5'000};
  // Emitted estimates: a change beyond this fraction is news at once; a smaller one waits.
  double significant_change = 0.05;
  std::chrono::milliseconds max_quiet{1'000};
  // Whether the sender can send probe clusters (it needs a way to pad: retransmission
  // packets); without, the estimate only grows with what the encoder sends.
  bool probing = true;
};

enum class Usage { Normal, Overuse, Underuse };

// Received bitrate over the last window of arrival times on the peer's clock.
struct AckedBitrate {
  microseconds window{500'000};
  std::deque<std::pair<microseconds, std::size_t>> samples;
  std::uint64_t bytes = 0;
  std::optional<microseconds> first_arrival;
  microseconds latest{0};

  void add(microseconds arrival, std::size_t size);
  std::optional<std::uint64_t> bitrate() const;
};

// Groups packets by send time, compares the spacing of consecutive groups at the receiver
// with their spacing at the sender, and fits a line through the accumulated difference: a
// queue filling up shows as a rising line long before packets are dropped.
struct DelayDetector {
  microseconds group_span{5'000};
  std::size_t window = 20;
  double smoothing = 0.9;
  double gain = 4.0;
  double threshold = 12.5;  // adapts between 6 and 600
  double k_up = 0.01;
  double k_down = 0.00018;

  struct Group {
    Instant first_send;
    Instant last_send;
    microseconds last_arrival{0};
  };
  std::optional<Group> current;
  std::optional<Group> previous;
  double accumulated_ms = 0;
  double smoothed_ms = 0;
  std::optional<microseconds> origin;  // arrival of the first group, the x axis' zero
  std::deque<std::pair<double, double>> points;
  std::size_t deltas = 0;
  double trend = 0;
  double previous_trend = 0;
  double overusing_ms = -1;
  int overuse_count = 0;
  std::optional<microseconds> threshold_updated;  // on the arrival clock
  Usage usage = Usage::Normal;

  // Takes received packets in sequence order.
  void add(Instant send_time, microseconds arrival);
  void reset();
};

// Additive-increase, multiplicative-decrease rate steered by the detector's verdicts.
struct RateController {
  enum class State { Hold, Increase, Decrease };
  double beta = 0.85;
  double increase_per_second = 1.08;
  State state = State::Increase;
  double rate = 0;  // bit/s
  std::optional<Instant> last_update;
  std::optional<Instant> last_decrease;
  // The acknowledged bitrate seen at past overuses: near it, the rate creeps instead of
  // multiplying.
  std::optional<double> capacity;
  double capacity_variance = 0;

  void update(Instant now, Usage usage, std::optional<std::uint64_t> acked, microseconds rtt,
              double min_rate, double max_rate);
};

// Caps the rate while the peer reports heavy loss: above 10 % the cap falls by half the loss
// fraction, below 2 % it rises again, in between it holds.
struct LossController {
  double cap = 0;  // bit/s
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::optional<Instant> last_evaluation;
  std::optional<Instant> last_decrease;
  std::optional<double> last_fraction;

  // Returns whether the cap moved.
  bool evaluate(Instant now, double fraction, double current, microseconds rtt, double max_rate);
};

enum class Kind { Initial, DelayBased, LossBased };

struct EstimateEvent {
  std::uint64_t bitrate = 0;  // bit/s
  Kind kind = Kind::Initial;
  Instant at;
  bool operator==(const EstimateEvent&) const = default;
};

struct Estimator {
  Config config;
  AckedBitrate acked;
  DelayDetector detector;
  RateController delay;
  LossController loss;
  ProbeController prober;
  ProbeMeter meter;
  microseconds rtt{100'000};
  std::optional<Instant> last_feedback;
  // Loss counts only for packets sent since this instant: the last decrease.
  std::optional<Instant> loss_counted_from;

  std::uint64_t estimate = 0;
  Kind kind = Kind::Initial;
  std::optional<EstimateEvent> last_emitted;
  std::deque<EstimateEvent> events;

  explicit Estimator(Config c);

  // The first call of any kind also emits the initial estimate.
  void on_feedback(const twcc::FeedbackResults& results);
  // A receiver report's loss fraction (0 to 1) about our stream; used only while no
  // transport-wide feedback arrives, which tells the same more precisely.
  void on_receiver_report(Instant now, double fraction_lost);
  void set_rtt(microseconds round_trip);
  void set_desired_bitrate(Instant now, std::uint64_t bitrate);

  std::optional<EstimateEvent> poll_event();
  // The next probe cluster to send, if probing is on.
  std::optional<ProbeCluster> poll_probe() { return prober.poll_cluster(); }
};

}  // namespace rtc::bwe
