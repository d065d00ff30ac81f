#include "rtc/bwe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rtc::bwe {
namespace {

using std::chrono::milliseconds;

constexpr double kInfinite = std::numeric_limits<double>::infinity();
// Fewer received bits than this span says nothing about a rate.
constexpr microseconds kMinAckedSpan{100'000};
// A jump of the peer's clock (or a stall) this large cannot be queueing.
constexpr microseconds kMaxDelayVariation{3'000'000};
constexpr double kMinThreshold = 6;
constexpr double kMaxThreshold = 600;
// A single outlier this far above the threshold must not drag it up.
constexpr double kThresholdOutlier = 15;
constexpr double kOveruseTimeMs = 10;
constexpr std::size_t kMaxDeltasWeight = 60;
// The rate may run ahead of what is delivered by this much: enough to find spare capacity,
// not so much that an application-limited stream claims capacity it never tried.
constexpr double kAckedHeadroom = 1.5;
constexpr double kAckedHeadroomBits = 10'000;
constexpr double kCapacitySmoothing = 0.2;
constexpr double kPacketBits = 1200 * 8;
constexpr milliseconds kResponseExtra{100};
constexpr double kLossHigh = 0.10;
constexpr double kLossLow = 0.02;
constexpr milliseconds kLossExtra{300};
// Loss is judged over a second or a few hundred packets: over fewer, random loss of a few
// percent too often looks like more than ten, and each such look cuts the rate.
constexpr milliseconds kLossEvaluationInterval{1'000};
constexpr std::uint64_t kLossEnoughPackets = 300;
constexpr std::uint64_t kLossMinPackets = 20;
// Delivering less than this share of the estimate, the sender is held back by what it has to
// send, not by the path.
constexpr double kApplicationLimitedShare = 0.65;
// A receiver report is the fallback for peers that stop sending transport-wide feedback.
constexpr milliseconds kFeedbackFresh{1'000};

double seconds(Instant::duration d) {
  return std::chrono::duration<double>(d).count();
}

double to_ms(microseconds d) {
  return static_cast<double>(d.count()) / 1000.0;
}

}  // namespace

void AckedBitrate::add(microseconds arrival, std::size_t size) {
  if (!first_arrival) {
    first_arrival = arrival;
    latest = arrival;
  }
  latest = std::max(latest, arrival);
  samples.emplace_back(arrival, size);
  bytes += size;
  while (!samples.empty() && samples.front().first < latest - window) {
    bytes -= samples.front().second;
    samples.pop_front();
  }
}

std::optional<std::uint64_t> AckedBitrate::bitrate() const {
  if (!first_arrival || latest - *first_arrival < kMinAckedSpan) return std::nullopt;
  const auto span = std::min(window, latest - *first_arrival);
  return bytes * 8 * 1'000'000 / static_cast<std::uint64_t>(span.count());
}

void DelayDetector::reset() {
  current.reset();
  previous.reset();
  accumulated_ms = 0;
  smoothed_ms = 0;
  origin.reset();
  points.clear();
  deltas = 0;
  trend = 0;
  previous_trend = 0;
  overusing_ms = -1;
  overuse_count = 0;
  threshold_updated.reset();
  usage = Usage::Normal;
}

void DelayDetector::add(Instant send_time, microseconds arrival) {
  if (!current) {
    current = Group{send_time, send_time, arrival};
    return;
  }
  if (send_time < current->first_send) return;  // reordered behind a group already begun
  if (send_time - current->first_send <= group_span) {
    current->last_send = std::max(current->last_send, send_time);
    current->last_arrival = std::max(current->last_arrival, arrival);
    return;
  }
  const Group done = *current;
  current = Group{send_time, send_time, arrival};
  if (!previous) {
    previous = done;
    return;
  }
  const auto send_delta =
      std::chrono::duration_cast<microseconds>(done.last_send - previous->last_send);
  const auto arrival_delta = done.last_arrival - previous->last_arrival;
  previous = done;
  const auto variation = arrival_delta - send_delta;
  if (variation > kMaxDelayVariation || variation < -kMaxDelayVariation) {
    const Group keep = done;
    reset();
    previous = keep;
    current = Group{send_time, send_time, arrival};
    return;
  }

  deltas = std::min<std::size_t>(deltas + 1, 1000);
  accumulated_ms += to_ms(variation);
  smoothed_ms = smoothing * smoothed_ms + (1 - smoothing) * accumulated_ms;
  if (!origin) origin = done.last_arrival;
  points.emplace_back(to_ms(done.last_arrival - *origin), smoothed_ms);
  if (points.size() > window) points.pop_front();
  if (points.size() == window) {
    double mx = 0;
    double my = 0;
    for (const auto& [x, y] : points) {
      mx += x;
      my += y;
    }
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double num = 0;
    double den = 0;
    for (const auto& [x, y] : points) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    if (den > 0) trend = num / den;
  }

  if (deltas < 2) return;
  const double modified = static_cast<double>(std::min(deltas, kMaxDeltasWeight)) * trend * gain;
  if (modified > threshold) {
    overusing_ms = overusing_ms < 0 ? to_ms(send_delta) / 2 : overusing_ms + to_ms(send_delta);
    ++overuse_count;
    // A rising trend that has lasted is a queue building, not one late group.
    if (overusing_ms > kOveruseTimeMs && overuse_count > 1 && trend >= previous_trend) {
      usage = Usage::Overuse;
      overusing_ms = 0;
      overuse_count = 0;
    }
  } else if (modified < -threshold) {
    overusing_ms = -1;
    overuse_count = 0;
    usage = Usage::Underuse;
  } else {
    overusing_ms = -1;
    overuse_count = 0;
    usage = Usage::Normal;
  }
  previous_trend = trend;

  // The threshold follows the trend's magnitude: up quickly so that competing flows do not
  // starve us, down slowly so that our own queue is still noticed. Time here is the peer's
  // arrival clock, so a batch of feedback adapts it as much as the same packets one by one.
  const double magnitude = std::abs(modified);
  if (!threshold_updated) threshold_updated = done.last_arrival;
  if (magnitude > threshold + kThresholdOutlier) {
    threshold_updated = done.last_arrival;
    return;
  }
  const double k = magnitude < threshold ? k_down : k_up;
  const double dt = std::clamp(to_ms(done.last_arrival - *threshold_updated), 0.0, 100.0);
  threshold =
      std::clamp(threshold + k * (magnitude - threshold) * dt, kMinThreshold, kMaxThreshold);
  threshold_updated = done.last_arrival;
}

void RateController::update(Instant now, Usage usage, std::optional<std::uint64_t> acked,
                            microseconds rtt, double min_rate, double max_rate) {
  const double dt = last_update ? std::min(seconds(now - *last_update), 1.0) : 0.0;
  last_update = now;
  switch (usage) {
    case Usage::Overuse:
      state = State::Decrease;
      break;
    case Usage::Underuse:
      state = State::Hold;
      break;
    case Usage::Normal:
      if (state == State::Hold) state = State::Increase;
      break;
  }
  const auto response = rtt + std::chrono::duration_cast<microseconds>(kResponseExtra);
  const double deviation = capacity ? std::max(std::sqrt(capacity_variance), 0.05 * *capacity) : 0;

  switch (state) {
    case State::Hold:
      break;
    case State::Increase: {
      const double measured = acked ? static_cast<double>(*acked) : rate;
      // Delivering well beyond the capacity remembered means the path has changed.
      if (capacity && measured > *capacity + 3 * deviation) capacity.reset();
      double next = rate;
      if (capacity && std::abs(measured - *capacity) <= 3 * deviation) {
        next += std::max(1000.0, kPacketBits * dt / seconds(response));
      } else {
        next *= std::pow(increase_per_second, dt);
      }
      if (acked) {
        const double ceiling = kAckedHeadroom * static_cast<double>(*acked) + kAckedHeadroomBits;
        next = std::max(rate, std::min(next, ceiling));
      }
      rate = next;
      break;
    }
    case State::Decrease: {
      // One decrease per round trip: the queue that caused it takes that long to drain, and
      // the detector keeps saying so meanwhile.
      if (!last_decrease || now - *last_decrease >= response) {
        double target = beta * rate;
        if (acked) {
          const double x = static_cast<double>(*acked);
          target = beta * x;
          if (capacity) {
            const double d = x - *capacity;
            *capacity += kCapacitySmoothing * d;
            capacity_variance =
                (1 - kCapacitySmoothing) * capacity_variance + kCapacitySmoothing * d * d;
          } else {
            capacity = x;
            capacity_variance = 0;
          }
        }
        rate = std::min(rate, target);
        last_decrease = now;
      }
      state = State::Hold;
      break;
    }
  }
  rate = std::clamp(rate, min_rate, max_rate);
}

bool LossController::evaluate(Instant now, double fraction, double current, microseconds rtt,
                              double max_rate) {
  const double dt = last_evaluation ? std::min(seconds(now - *last_evaluation), 1.0) : 0.0;
  last_evaluation = now;
  last_fraction = fraction;
  const double before = cap;
  if (fraction > kLossHigh) {
    if (!last_decrease || now - *last_decrease >= rtt + kLossExtra) {
      cap = std::min(cap, current * (1 - 0.5 * fraction));
      last_decrease = now;
    }
  } else if (fraction < kLossLow && cap != kInfinite) {
    cap *= std::pow(1.08, dt);
    if (cap >= max_rate) cap = kInfinite;
  }
  return cap != before;
}

Estimator::Estimator(Config c) : config(c) {
  detector.group_span = config.group_span;
  delay.rate = static_cast<double>(config.start_bitrate);
  loss.cap = kInfinite;
  estimate = std::clamp(config.start_bitrate, config.min_bitrate, config.desired_bitrate);
}

namespace {

void emit(Estimator& e, Instant now) {
  if (!e.last_emitted) {
    e.last_emitted = EstimateEvent{e.estimate, Kind::Initial, now};
    e.events.push_back(*e.last_emitted);
    return;
  }
  const auto last = static_cast<double>(e.last_emitted->bitrate);
  const auto change = std::abs(static_cast<double>(e.estimate) - last) / std::max(last, 1.0);
  const bool quiet_long = now - e.last_emitted->at >= e.config.max_quiet;
  if (change > e.config.significant_change ||
      (e.estimate != e.last_emitted->bitrate && quiet_long)) {
    e.last_emitted = EstimateEvent{e.estimate, e.kind, now};
    e.events.push_back(*e.last_emitted);
  }
}

void recompute(Estimator& e, Instant now) {
  const auto min_rate = static_cast<double>(e.config.min_bitrate);
  const auto max_rate = static_cast<double>(e.config.desired_bitrate);
  const double combined = std::min(e.delay.rate, e.loss.cap);
  e.kind = e.loss.cap < e.delay.rate ? Kind::LossBased : Kind::DelayBased;
  e.estimate = static_cast<std::uint64_t>(std::clamp(combined, min_rate, max_rate));
  emit(e, now);
}

}  // namespace

namespace {

void start_loss_count(Estimator& e, Instant now) {
  e.loss_counted_from = now;
  e.loss.received = 0;
  e.loss.lost = 0;
}

}  // namespace

void Estimator::on_feedback(const twcc::FeedbackResults& results) {
  const Instant now = results.received;
  if (!last_emitted) emit(*this, now);
  if (config.probing) prober.start(now, estimate, config.desired_bitrate);
  for (const auto& p : results.packets) {
    // Loss of packets sent before the last cut tells of the rate that was cut, and would cut
    // the new one again: feedback lags by a round trip, and a queue overflowing at the old
    // rate goes on dropping for a while.
    const bool counts = !loss_counted_from || p.send_time >= *loss_counted_from;
    if (p.arrival) {
      acked.add(*p.arrival, p.size);
      detector.add(p.send_time, *p.arrival);
      if (counts) ++loss.received;
    } else if (counts) {
      ++loss.lost;
    }
  }
  last_feedback = now;
  const auto min_rate = static_cast<double>(config.min_bitrate);
  const auto max_rate = static_cast<double>(config.desired_bitrate);
  const double rate_before = delay.rate;
  delay.update(now, detector.usage, acked.bitrate(), rtt, min_rate, max_rate);
  if (delay.rate < rate_before) start_loss_count(*this, now);
  for (const auto& r : meter.on_feedback(results)) {
    // A probe that got through at a higher rate than ours is the path's word; one sent into
    // a queue already building is not.
    if (detector.usage != Usage::Overuse && static_cast<double>(r.bitrate) > delay.rate) {
      delay.rate = std::min(static_cast<double>(r.bitrate), max_rate);
    }
    if (r.received >= meter.min_packets) {
      prober.on_result(now, r.cluster, r.bitrate, config.desired_bitrate, r.saturated);
    }
  }
  const std::uint64_t reported = loss.received + loss.lost;
  if (!loss.last_evaluation) loss.last_evaluation = now;
  if (reported >= kLossEnoughPackets ||
      (reported >= kLossMinPackets && now - *loss.last_evaluation >= kLossEvaluationInterval)) {
    const double cap_before = loss.cap;
    loss.evaluate(now, static_cast<double>(loss.lost) / static_cast<double>(reported),
                  static_cast<double>(estimate), rtt, max_rate);
    loss.received = 0;
    loss.lost = 0;
    if (loss.cap < cap_before) start_loss_count(*this, now);
  }
  recompute(*this, now);
  if (config.probing) {
    const auto delivered = acked.bitrate();
    const bool application_limited =
        delivered &&
        static_cast<double>(*delivered) < kApplicationLimitedShare * static_cast<double>(estimate);
    prober.tick(now, estimate, config.desired_bitrate, detector.usage == Usage::Overuse,
                application_limited);
  }
}

void Estimator::on_receiver_report(Instant now, double fraction_lost) {
  if (!last_emitted) emit(*this, now);
  if (last_feedback && now - *last_feedback < kFeedbackFresh) return;
  loss.evaluate(now, std::clamp(fraction_lost, 0.0, 1.0), static_cast<double>(estimate), rtt,
                static_cast<double>(config.desired_bitrate));
  recompute(*this, now);
}

void Estimator::set_rtt(microseconds round_trip) {
  rtt = std::max(round_trip, microseconds::zero());
}

void Estimator::set_desired_bitrate(Instant now, std::uint64_t bitrate) {
  if (!last_emitted) emit(*this, now);
  const auto before = config.desired_bitrate;
  config.desired_bitrate = std::max(bitrate, config.min_bitrate);
  delay.rate = std::min(delay.rate, static_cast<double>(config.desired_bitrate));
  recompute(*this, now);
  if (config.probing && config.desired_bitrate > before) {
    prober.desired_raised(now, estimate, config.desired_bitrate);
  }
}

std::optional<EstimateEvent> Estimator::poll_event() {
  if (events.empty()) return std::nullopt;
  auto e = events.front();
  events.pop_front();
  return e;
}

}  // namespace rtc::bwe
