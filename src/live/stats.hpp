// The send statistics of one live session: per-second counters of what the capture and the
// encoder did, gauges copied from the WebRTC stack's egress statistics, and the encoder's
// control cells. Every cell is its own relaxed atomic, so the capture thread, the encoder
// thread and the peer task update it without a lock; nothing here orders other memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace stats {

struct Stats {
  // Per-second counters, emptied by every report.
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> keyframes{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> encode_us{0};
  std::atomic<std::uint64_t> encode_us_max{0};
  std::atomic<std::uint64_t> capture_us{0};
  std::atomic<std::uint64_t> capture_us_max{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> mbox_drop{0};
  std::atomic<std::uint64_t> cap_gaps{0};
  // Gauges: they keep their last value.
  std::atomic<std::uint64_t> target_bps{0};
  std::atomic<std::uint64_t> nacks{0};
  std::atomic<std::uint64_t> plis{0};
  std::atomic<std::uint64_t> loss_permille{0};
  std::atomic<std::uint64_t> rtt_ms{0};
  // Grow over the whole session, shared by all of its captures.
  std::atomic<std::uint64_t> encoder_restarts{0};
  // Control cells. keyframe_wanted is set by plain stores and taken with an exchange, so a
  // request made while the encoder takes the previous one is never lost.
  std::atomic<bool> keyframe_wanted{false};
  std::atomic<bool> hardware_failed{false};
  std::atomic<bool> encode_stall{false};
  std::atomic<bool> encode_hang{false};

  // Prints the "[send]" line and starts the next second's counters from 0.
  static void report(Stats& s);
};

// The report's line for the given cells, emptying the per-second counters.
std::string take_report(Stats& s);

// Raises `cell` to `value` when it is larger.
void raise_max(std::atomic<std::uint64_t>& cell, std::uint64_t value);

// Copies the encoder's two test flags ("encode_stall", "encode_hang") from the flags file.
// Reads a file: the peer's one-second housekeeping calls it.
void refresh_test_flags(Stats& s);

}  // namespace stats
