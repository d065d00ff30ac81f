#include "live/stats.hpp"

#include <fmt/format.h>

#include "core/net.hpp"
#include "rt/out.hpp"

namespace stats {

namespace {

std::uint64_t take(std::atomic<std::uint64_t>& cell) {
  return cell.exchange(0, std::memory_order_relaxed);
}

std::uint64_t peek(const std::atomic<std::uint64_t>& cell) {
  return cell.load(std::memory_order_relaxed);
}

}  // namespace

std::string take_report(Stats& s) {
  // One counter after another, not a snapshot: a frame encoded meanwhile may have its bytes
  // in this line and its count in the next.
  const std::uint64_t frames = take(s.frames);
  const std::uint64_t keyframes = take(s.keyframes);
  const std::uint64_t bytes = take(s.bytes);
  const std::uint64_t encode_us = take(s.encode_us);
  const std::uint64_t encode_us_max = take(s.encode_us_max);
  const std::uint64_t capture_us = take(s.capture_us);
  const std::uint64_t capture_us_max = take(s.capture_us_max);
  const std::uint64_t sent = take(s.sent);
  const std::uint64_t mbox_drop = take(s.mbox_drop);
  const std::uint64_t cap_gaps = take(s.cap_gaps);
  const std::uint64_t target_bps = peek(s.target_bps);
  const std::uint64_t nacks = peek(s.nacks);
  const std::uint64_t plis = peek(s.plis);
  const std::uint64_t loss_permille = peek(s.loss_permille);
  const std::uint64_t rtt_ms = peek(s.rtt_ms);

  const double n = static_cast<double>(frames);
  const double encode_avg = frames == 0 ? 0.0 : static_cast<double>(encode_us) / n / 1000.0;
  const double capture_avg = frames == 0 ? 0.0 : static_cast<double>(capture_us) / n / 1000.0;
  return fmt::format(
      "[send] fps={} sent={} key={} mbox_drop={} cap_gaps={} kbps={} target_kbps={} nacks={} "
      "plis={} loss={:.1f}% rtt_ms={} encode_ms avg={:.2f} max={:.2f} capture_ms avg={:.2f} "
      "max={:.2f}",
      frames, sent, keyframes, mbox_drop, cap_gaps, bytes * 8 / 1000, target_bps / 1000, nacks,
      plis, static_cast<double>(loss_permille) / 10.0, rtt_ms, encode_avg,
      static_cast<double>(encode_us_max) / 1000.0, capture_avg,
      static_cast<double>(capture_us_max) / 1000.0);
}

void Stats::report(Stats& s) {
  rt::out_line(take_report(s));
}

void raise_max(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  std::uint64_t seen = cell.load(std::memory_order_relaxed);
  while (value > seen && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void refresh_test_flags(Stats& s) {
  s.encode_stall.store(net::flag("encode_stall", false), std::memory_order_relaxed);
  s.encode_hang.store(net::flag("encode_hang", false), std::memory_order_relaxed);
}

}  // namespace stats
