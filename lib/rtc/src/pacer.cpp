#include "rtc/pacer.hpp"

#include <algorithm>

namespace rtc {
namespace {

constexpr std::int64_t kMicro = 1'000'000;
// However late the queue, its drain is planned over at least this long.
constexpr std::int64_t kMinDrainUs = 1'000;

std::int64_t cost(std::size_t bytes) {
  return static_cast<std::int64_t>(bytes) * 8 * kMicro;
}

void refill(Pacer& p, Instant now) {
  if (!p.last_refill) {
    p.last_refill = now;
    return;
  }
  if (now <= *p.last_refill) return;
  // Whole microseconds only; the remainder waits for the next refill so nothing is lost.
  const auto dt = std::chrono::duration_cast<std::chrono::microseconds>(now - *p.last_refill);
  if (dt.count() <= 0) return;
  // The rate of the interval's start: the one poll_timeout promised with.
  const auto rate = static_cast<std::int64_t>(p.pacing_rate(*p.last_refill));
  *p.last_refill += dt;
  const std::int64_t burst = p.config.burst.count();
  p.budget = std::min(p.budget + rate * dt.count(), rate * burst);
  const auto padding = static_cast<std::int64_t>(p.padding_rate);
  p.padding_budget = std::min(p.padding_budget + padding * dt.count(), padding * burst);
}

std::optional<Instant> when_paid(const Pacer& p, std::int64_t debt, std::uint64_t rate) {
  if (!p.last_refill) return std::nullopt;
  if (debt >= 0) return *p.last_refill;
  if (rate == 0) return std::nullopt;
  const auto r = static_cast<std::int64_t>(rate);
  return *p.last_refill + std::chrono::microseconds((-debt + r - 1) / r);
}

}  // namespace

Pacer::Pacer(PacerConfig c) : config(c), estimate(c.initial_estimate) {}

void Pacer::add_probe(Instant now, const bwe::ProbeCluster& cluster) {
  refill(*this, now);
  // Savings from a quiet spell would leave at once and make the cluster look faster than the
  // rate it is meant to test.
  if (probes.empty()) budget = std::min<std::int64_t>(budget, 0);
  probes.push_back(Probe{cluster, 0, 0});
}

std::optional<int> Pacer::active_probe() const {
  if (probes.empty()) return std::nullopt;
  return probes.front().cluster.id;
}

namespace {

void count_for_probe(Pacer& p, std::size_t bytes) {
  if (p.probes.empty()) return;
  auto& probe = p.probes.front();
  ++probe.packets;
  probe.bytes += bytes;
  if (probe.packets >= probe.cluster.min_packets && probe.bytes >= probe.cluster.min_bytes) {
    p.probes.pop_front();
    ++p.stats.probes_sent;
    if (!p.probes.empty()) p.budget = std::min<std::int64_t>(p.budget, 0);
  }
}

}  // namespace

std::uint64_t Pacer::pacing_rate(Instant at) const {
  auto paced = static_cast<std::uint64_t>(config.pacing_factor * static_cast<double>(estimate));
  if (!probes.empty()) paced = std::max(paced, probes.front().cluster.bitrate);
  if (empty()) return std::max<std::uint64_t>(paced, 1);
  Instant oldest =
      retransmissions.empty() ? video.front().enqueued : retransmissions.front().enqueued;
  if (!video.empty()) oldest = std::min(oldest, video.front().enqueued);
  // Everything queued must be gone by the time the oldest packet has waited the limit.
  const auto left = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(config.max_queue_time - (at - oldest))
          .count(),
      kMinDrainUs);
  const auto drain = static_cast<std::uint64_t>(cost(queued_bytes) / left);
  return std::max<std::uint64_t>({paced, drain, 1});
}

void Pacer::enqueue(Instant now, Bytes packet, PacketKind kind) {
  refill(*this, now);
  queued_bytes += packet.size();
  auto& queue = kind == PacketKind::Retransmission ? retransmissions : video;
  queue.push_back(Queued{std::move(packet), now});
}

std::optional<Bytes> Pacer::poll_packet(Instant now) {
  refill(*this, now);
  if (empty() || budget < 0) return std::nullopt;
  auto& queue = retransmissions.empty() ? video : retransmissions;
  Queued q = std::move(queue.front());
  queue.pop_front();
  queued_bytes -= q.packet.size();
  // Allowed to overdraw by one packet: a budget that must cover a whole packet first would
  // never send at rates whose burst is smaller than a packet.
  budget -= cost(q.packet.size());
  ++stats.packets_sent;
  stats.bytes_sent += q.packet.size();
  count_for_probe(*this, q.packet.size());
  stats.longest_wait = std::max(
      stats.longest_wait, std::chrono::duration_cast<std::chrono::microseconds>(now - q.enqueued));
  return std::move(q.packet);
}

std::size_t Pacer::poll_padding(Instant now, std::size_t max_packet) {
  refill(*this, now);
  if (!empty() || budget < 0) return 0;
  // A running probe pads to its own rate, whatever the padding rate says.
  const bool probing = !probes.empty();
  if (!probing && (padding_rate == 0 || padding_budget < 0)) return 0;
  budget -= cost(max_packet);
  stats.padding_bytes += max_packet;
  if (probing) {
    count_for_probe(*this, max_packet);
  } else {
    padding_budget -= cost(max_packet);
  }
  return max_packet;
}

std::optional<Instant> Pacer::poll_timeout() const {
  if (!last_refill) return std::nullopt;
  const auto rate = pacing_rate(*last_refill);
  if (!empty() || !probes.empty()) return when_paid(*this, budget, rate);
  if (padding_rate == 0) return std::nullopt;
  const auto media = when_paid(*this, budget, rate);
  const auto padding = when_paid(*this, padding_budget, padding_rate);
  if (!media || !padding) return std::nullopt;
  return std::max(*media, *padding);
}

}  // namespace rtc
