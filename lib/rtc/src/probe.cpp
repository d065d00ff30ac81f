#include "rtc/probe.hpp"

#include <algorithm>
#include <vector>

namespace rtc::bwe {
namespace {

using std::chrono::microseconds;

// Fewer packets than this share of a cluster's minimum measure noise, not the path.
constexpr double kMinReceivedShare = 0.8;
// Spans this long are no probe any more: a stall, or a cluster drowned in other traffic.
constexpr microseconds kMaxSpan{1'000'000};
// Arriving more than twice as fast as sent is the receiver's batching, not the path.
constexpr double kMaxArrivalRatio = 2.0;
// Arriving clearly slower than sent means the probe filled the path: what arrived is the
// capacity, less a margin so that the estimate does not sit on a full queue.
constexpr double kSaturatedRatio = 0.9;
constexpr double kSaturatedShare = 0.95;

double span_seconds(microseconds d) {
  return static_cast<double>(d.count()) / 1e6;
}

}  // namespace

int ProbeController::probe(Instant now, std::uint64_t bitrate, std::uint64_t desired) {
  ProbeCluster c;
  c.id = next_id++;
  c.bitrate = std::min(bitrate, desired);
  c.min_packets = min_packets;
  c.min_bytes =
      static_cast<std::size_t>(static_cast<double>(c.bitrate) / 8.0 * span_seconds(min_duration));
  pending.push_back(c);
  last_probe = now;
  return c.id;
}

void ProbeController::start(Instant now, std::uint64_t estimate, std::uint64_t desired) {
  if (started) return;
  started = true;
  startup_round(now, estimate, desired);
}

void ProbeController::startup_round(Instant now, std::uint64_t estimate, std::uint64_t desired) {
  if (estimate >= desired) return;
  in_startup = true;
  const auto first = static_cast<std::uint64_t>(first_factor * static_cast<double>(estimate));
  const auto second = static_cast<std::uint64_t>(second_factor * static_cast<double>(estimate));
  awaiting.clear();
  awaiting[probe(now, first, desired)] = std::min(first, desired);
  if (first < desired) awaiting[probe(now, second, desired)] = std::min(second, desired);
}

void ProbeController::on_result(Instant now, int cluster, std::uint64_t result,
                                std::uint64_t desired, bool saturated) {
  const auto it = awaiting.find(cluster);
  if (it == awaiting.end()) return;
  const auto sent_at = it->second;
  awaiting.erase(it);
  const bool leads_on = !saturated && sent_at < desired &&
                        static_cast<double>(result) >= further_share * static_cast<double>(sent_at);
  if (!leads_on) return;
  in_startup = false;
  const auto next = 2 * result;
  awaiting.clear();
  awaiting[probe(now, next, desired)] = std::min(next, desired);
}

void ProbeController::tick(Instant now, std::uint64_t estimate, std::uint64_t desired,
                           bool overusing, bool application_limited) {
  if (!started) return;
  // A start-up round that led nowhere within the delay most likely met a receiver busy
  // starting up (its first key frame to decode) rather than a narrow path: once more.
  if (in_startup && !startup_retried && last_probe && now - *last_probe >= startup_retry_delay) {
    in_startup = false;
    startup_retried = true;
    if (!overusing) startup_round(now, estimate, desired);
    return;
  }
  if (overusing || !application_limited || estimate >= desired) return;
  if (last_probe && now - *last_probe < periodic_interval) return;
  const auto bitrate = 2 * estimate;
  awaiting.clear();
  awaiting[probe(now, bitrate, desired)] = std::min(bitrate, desired);
}

void ProbeController::desired_raised(Instant now, std::uint64_t estimate, std::uint64_t desired) {
  if (!started || estimate >= desired) return;
  const auto bitrate = 2 * estimate;
  awaiting.clear();
  awaiting[probe(now, bitrate, desired)] = std::min(bitrate, desired);
}

std::optional<ProbeCluster> ProbeController::poll_cluster() {
  if (pending.empty()) return std::nullopt;
  auto c = pending.front();
  pending.pop_front();
  return c;
}

std::vector<ProbeMeter::Result> ProbeMeter::on_feedback(const twcc::FeedbackResults& results) {
  std::vector<int> touched;
  for (const auto& p : results.packets) {
    if (!p.probe_cluster || !p.arrival) continue;
    const int id = *p.probe_cluster;
    auto [it, fresh] = clusters.try_emplace(id);
    Cluster& c = it->second;
    if (fresh) {
      c.first_send = c.last_send = p.send_time;
      c.last_send_size = p.size;
      c.first_arrival = c.last_arrival = *p.arrival;
      c.first_arrival_size = p.size;
    } else {
      if (p.send_time < c.first_send) c.first_send = p.send_time;
      if (p.send_time >= c.last_send) {
        c.last_send = p.send_time;
        c.last_send_size = p.size;
      }
      if (*p.arrival < c.first_arrival) {
        c.first_arrival = *p.arrival;
        c.first_arrival_size = p.size;
      }
      c.last_arrival = std::max(c.last_arrival, *p.arrival);
    }
    c.bytes += p.size;
    ++c.received;
    c.updated = results.received;
    if (std::find(touched.begin(), touched.end(), id) == touched.end()) touched.push_back(id);
  }
  std::erase_if(clusters, [&](const auto& entry) {
    return results.received - entry.second.updated > max_age;
  });

  std::vector<Result> out;
  for (int id : touched) {
    const auto it = clusters.find(id);
    if (it == clusters.end()) continue;
    const Cluster& c = it->second;
    if (static_cast<double>(c.received) < kMinReceivedShare * static_cast<double>(min_packets)) {
      continue;
    }
    const auto send_span = std::chrono::duration_cast<microseconds>(c.last_send - c.first_send);
    const auto arrival_span = c.last_arrival - c.first_arrival;
    if (send_span <= microseconds::zero() || send_span > kMaxSpan) continue;
    if (arrival_span <= microseconds::zero() || arrival_span > kMaxSpan) continue;
    // Each span runs from the start of one packet to the start of the last: the last sent and
    // the first to arrive fall outside their own span.
    const double send_rate =
        static_cast<double>((c.bytes - c.last_send_size) * 8) / span_seconds(send_span);
    const double arrival_rate =
        static_cast<double>((c.bytes - c.first_arrival_size) * 8) / span_seconds(arrival_span);
    if (arrival_rate > kMaxArrivalRatio * send_rate) continue;
    double bitrate = std::min(send_rate, arrival_rate);
    const bool saturated = arrival_rate < kSaturatedRatio * send_rate;
    if (saturated) bitrate = kSaturatedShare * arrival_rate;
    out.push_back(Result{id, static_cast<std::uint64_t>(bitrate), c.received, saturated});
  }
  return out;
}

}  // namespace rtc::bwe
