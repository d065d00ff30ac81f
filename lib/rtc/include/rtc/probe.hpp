// Bandwidth probing: short clusters of packets sent at a rate above the estimate, and what the
// peer's feedback says got through. Growing by a few percent a second from what the encoder
// happens to send would take half a minute to reach a wide path's rate; a probe finds it within
// a few round trips. The shape follows Google congestion control's probe controller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "rtc/common.hpp"
#include "rtc/twcc.hpp"

namespace rtc::bwe {

struct ProbeCluster {
  int id = 0;
  std::uint64_t bitrate = 0;  // bit/s the cluster leaves at
  // The cluster lasts until both are sent: enough packets and time for the peer's arrival
  // times to mean something.
  std::size_t min_packets = 5;
  std::size_t min_bytes = 0;
  bool operator==(const ProbeCluster&) const = default;
};

// Decides when to probe and how hard.
struct ProbeController {
  std::chrono::microseconds min_duration{15'000};
  std::size_t min_packets = 5;
  // A result at least this share of what was probed suggests there is more: probe again,
  // twice as high.
  double further_share = 0.7;
  // While the encoder sends well below the estimate, probe this often: its own packets cannot
  // show that there is more, and it may need more at any moment (a still window starts to
  // scroll). One that fills the estimate finds more by growing; probing it periodically only
  // overfills a narrow path now and then.
  std::chrono::milliseconds periodic_interval{5'000};
  // Probes sent at start-up, as multiples of the start estimate.
  double first_factor = 3;
  double second_factor = 6;

  // A start-up round none of whose clusters led on within this long is tried once more.
  std::chrono::milliseconds startup_retry_delay{1'000};

  bool started = false;
  bool in_startup = false;  // the start-up round is out and nothing has led on yet
  bool startup_retried = false;
  int next_id = 1;
  std::optional<Instant> last_probe;
  // The clusters whose results may call for a further probe, with what each was sent at. Any
  // of them will do: a receiver that stalls for a moment spoils one cluster's arrival times,
  // not the path's capacity.
  std::map<int, std::uint64_t> awaiting;
  std::deque<ProbeCluster> pending;

  // The first feedback: media is flowing, and the path can be explored.
  void start(Instant now, std::uint64_t estimate, std::uint64_t desired);
  // A saturated cluster (it arrived clearly slower than it was sent) found the path's limit:
  // nothing lies beyond it to probe for.
  void on_result(Instant now, int cluster, std::uint64_t result, std::uint64_t desired,
                 bool saturated = false);
  // Called with every estimate update; sends the periodic probe when it is due.
  void tick(Instant now, std::uint64_t estimate, std::uint64_t desired, bool overusing,
            bool application_limited);
  // The desired bitrate rose above the estimate: find out at once whether the path has it.
  void desired_raised(Instant now, std::uint64_t estimate, std::uint64_t desired);

  std::optional<ProbeCluster> poll_cluster();

 private:
  int probe(Instant now, std::uint64_t bitrate, std::uint64_t desired);
  void startup_round(Instant now, std::uint64_t estimate, std::uint64_t desired);
};

// Measures each cluster from the feedback about its packets: the rate it was sent at over its
// span on our clock, the rate it arrived at over its span on the peer's, and the lower of the
// two is what the path carried.
struct ProbeMeter {
  struct Cluster {
    Instant first_send;
    Instant last_send;
    std::size_t last_send_size = 0;
    std::chrono::microseconds first_arrival{0};
    std::chrono::microseconds last_arrival{0};
    std::size_t first_arrival_size = 0;
    std::size_t bytes = 0;
    std::size_t received = 0;
    Instant updated;
  };
  // Clusters not heard of for this long are forgotten; a late packet can no longer be measured
  // against the rest.
  std::chrono::milliseconds max_age{1'000};
  std::map<int, Cluster> clusters;
  std::size_t min_packets = 5;

  struct Result {
    int cluster = 0;
    std::uint64_t bitrate = 0;
    std::size_t received = 0;  // packets of the cluster measured so far
    bool saturated = false;    // arrived clearly slower than sent
    bool operator==(const Result&) const = default;
  };
  // Takes one feedback message's results; returns the newest estimate of each cluster that
  // has enough received packets to give one.
  std::vector<Result> on_feedback(const twcc::FeedbackResults& results);
};

}  // namespace rtc::bwe
