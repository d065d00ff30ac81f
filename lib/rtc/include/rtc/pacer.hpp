// A leaky-bucket pacer between the media senders and the transport: packets leave at a
// multiple of the bandwidth estimate in short bursts, so that a large key frame is spread
// over time instead of overflowing a bottleneck's queue at once. Retransmissions go first:
// the receiver is waiting on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "rtc/common.hpp"
#include "rtc/probe.hpp"

namespace rtc {

struct PacerConfig {
  double pacing_factor = 2.5;
  // The most that may leave back to back, as time at the pacing rate.
  std::chrono::microseconds burst{5'000};
  // Beyond this much queued at the pacing rate, the rate rises so the queue drains in time:
  // late video is worse than a burst.
  std::chrono::milliseconds max_queue_time{2'000};
  std::uint64_t initial_estimate = 2'000'000;  // bit/s
};

enum class PacketKind : std::uint8_t { Retransmission, Video };

struct PacerStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t padding_bytes = 0;
  std::uint64_t probes_sent = 0;
  std::chrono::microseconds longest_wait{0};
};

struct Pacer {
  PacerConfig config;
  std::uint64_t estimate = 0;  // bit/s
  // Padding fills silence up to this rate, for an estimator that must send more to learn
  // whether more would fit. Zero sends none.
  std::uint64_t padding_rate = 0;

  struct Queued {
    Bytes packet;
    Instant enqueued;
  };
  std::deque<Queued> retransmissions;
  std::deque<Queued> video;
  std::size_t queued_bytes = 0;

  // Budgets in bit-microseconds (bits times 10^6) so that refills are exact integers.
  std::int64_t budget = 0;
  std::int64_t padding_budget = 0;
  std::optional<Instant> last_refill;
  PacerStats stats;

  // Probe clusters in turn: while one runs, everything leaves at its rate, and padding fills
  // whatever the queue does not.
  struct Probe {
    bwe::ProbeCluster cluster;
    std::size_t packets = 0;
    std::size_t bytes = 0;
  };
  std::deque<Probe> probes;

  explicit Pacer(PacerConfig c = {});

  void set_estimate(std::uint64_t bitrate) { estimate = bitrate; }
  void add_probe(Instant now, const bwe::ProbeCluster& cluster);
  // The cluster the packet polled next counts for, while a probe runs.
  std::optional<int> active_probe() const;
  // The rate packets leave at: the pacing factor times the estimate, raised when the oldest
  // queued packet would otherwise wait longer than allowed.
  std::uint64_t pacing_rate(Instant at) const;

  void enqueue(Instant now, Bytes packet, PacketKind kind);

  // The next packet allowed to leave at `now`, retransmissions first.
  std::optional<Bytes> poll_packet(Instant now);
  // Bytes of padding the caller may send now (it builds the packets and must not queue them
  // here); zero unless there is a padding rate or a probe running, and nothing queued.
  std::size_t poll_padding(Instant now, std::size_t max_packet = 1200);
  // When poll_packet or poll_padding will next have something; none while idle.
  std::optional<Instant> poll_timeout() const;

  bool empty() const { return retransmissions.empty() && video.empty(); }
};

}  // namespace rtc
