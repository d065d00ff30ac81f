#include "live/encoder.hpp"

#include <pthread.h>

#include <cmath>

#include <fmt/format.h>

#include "live/annexb.hpp"
#include "rt/out.hpp"

namespace capture {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr Duration kFrameWait = 40ms;
constexpr Duration kRepeatAfter = 80ms;
constexpr Duration kKeyframeSpacing = 300ms;
constexpr Duration kPacedSpacing = 30ms;
constexpr Duration kStallReport = 250ms;
constexpr Duration kHangPoll = 20ms;
constexpr std::int32_t kPacedBitrate = 499'999;
constexpr std::uint32_t kMaxForceTries = 3;
constexpr std::uint32_t kErrorsInRow = 10;
constexpr std::uint32_t kFailuresInWindow = 5;
constexpr auto kFailureWindow = std::chrono::seconds(2);

platform::H264Settings settings_of(const EncoderState& st) {
  return {st.width, st.height, st.fps, st.bitrate, st.profile};
}

std::string fraction(std::uint64_t value, int digits) {
  auto text = fmt::format("{:0{}}", value, digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text.empty() ? text : "." + text;
}

}  // namespace

std::string short_duration(Duration d) {
  const auto ns =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration_cast<nanoseconds>(d).count()));
  if (ns >= 1'000'000'000)
    return fmt::format("{}{}s", ns / 1'000'000'000, fraction(ns % 1'000'000'000, 9));
  if (ns >= 1'000'000) return fmt::format("{}{}ms", ns / 1'000'000, fraction(ns % 1'000'000, 6));
  if (ns >= 1'000) return fmt::format("{}{}µs", ns / 1'000, fraction(ns % 1'000, 3));
  return fmt::format("{}ns", ns);
}

Engines machine_engines() {
  return {platform::h264_hardware_session, platform::h264_software_session};
}

Clock steady_clock() {
  return {
      [] { return std::chrono::steady_clock::now(); },
      [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d) {
        cv.wait_for(lock, d);
      },
      [](Duration d) { std::this_thread::sleep_for(d); },
  };
}

std::expected<EncoderState, std::string> new_encoder_state(const Engines& engines,
                                                           stats::Stats& stats,
                                                           const Params& params) {
  EncoderState st;
  st.width = params.width;
  st.height = params.height;
  st.fps = params.fps;
  st.bitrate = static_cast<std::int32_t>(params.bitrate);
  st.profile = params.profile;
  const auto settings = settings_of(st);
  if (stats.hardware_failed.load(std::memory_order_relaxed)) {
    rt::out_line("[encode] software encoder (hardware failed earlier in this session)");
    auto s = engines.software(settings);
    if (!s) return std::unexpected(s.error());
    st.session = std::move(*s);
    st.software = true;
    return st;
  }
  auto s = engines.hardware(settings);
  if (!s) {
    rt::log("[encode] hardware session failed ({}); trying software", s.error());
    stats.hardware_failed.store(true, std::memory_order_relaxed);
    s = engines.software(settings);
    if (!s) return std::unexpected(s.error());
    st.software = true;
  }
  st.session = std::move(*s);
  return st;
}

void Pipeline::run_encoder(std::shared_ptr<Pipeline> pipeline) {
  // "plovrane-encoder" as far as Linux keeps a thread's name (15 characters); it refuses a
  // longer one outright.
  pthread_setname_np(pthread_self(), "plovrane-encode");
  while (pipeline->turn()) {
  }
}

bool Pipeline::turn() {
  if (stop.load()) return false;
  std::optional<Pending> got;
  {
    std::unique_lock lock(pending_mu);
    if (!pending) clock.wait(ready, lock, kFrameWait);
    got = std::exchange(pending, std::nullopt);
  }

  std::lock_guard guard(encoder_mu);
  EncoderState& st = encoder;
  if (!got) {
    // A still screen: a wanted key frame comes from the last picture, encoded again.
    const Instant now = clock.now();
    if (stats->keyframe_wanted.load(std::memory_order_relaxed) && st.last_surface &&
        (!st.last_encode || now - *st.last_encode >= kRepeatAfter)) {
      const std::int64_t pts =
          st.last_pts + duration_cast<nanoseconds>(now - st.last_arrived).count();
      encode(st, st.last_surface, pts, now, 0);
      st.last_pts = pts;
      st.last_arrived = now;
    }
    return true;
  }

  const std::uint64_t target = stats->target_bps.load(std::memory_order_relaxed);
  if (target != 0 && target < (1ull << 31)) {
    // In integers: a ratio in floating point puts some exact 10 % changes just under 0.1.
    const auto current = static_cast<std::uint64_t>(std::max<std::int32_t>(0, st.bitrate));
    const std::uint64_t change = target > current ? target - current : current - target;
    if (change * 10 >= current) {
      const auto bitrate = static_cast<std::int32_t>(target);
      if (st.session->set_bitrate(bitrate))
        st.bitrate = bitrate;
      else
        rt::err_line(fmt::format("encoder rejected bitrate {}", target));
    }
  }

  const bool paced = st.bitrate <= kPacedBitrate && st.last_encode &&
                     got->arrived - *st.last_encode < kPacedSpacing;
  if (!paced) {
    const Instant began = clock.now();
    encode(st, got->surface, got->pts, got->arrived, got->latency_us);
    if (clock.now() - began > kStallReport)
      rt::log("[capture] encoder stalled {} (another app may be using it)",
              short_duration(clock.now() - began));
  }
  st.last_surface = std::move(got->surface);
  st.last_pts = got->pts;
  st.last_arrived = got->arrived;
  return true;
}

void Pipeline::encode(EncoderState& st, platform::PictureRef surface, std::int64_t pts,
                      Instant captured, std::uint64_t latency_us) {
  bool forced = false;
  if (!st.last_keyframe || captured - *st.last_keyframe >= kKeyframeSpacing)
    forced = stats->keyframe_wanted.exchange(false);

  const auto since_start =
      std::max<std::int64_t>(0, duration_cast<milliseconds>(captured - started).count());
  encode_started.store(static_cast<std::uint64_t>(since_start) + 1, std::memory_order_relaxed);
  auto out = st.session->encode(*surface, pts, forced);
  while (!st.software && stats->encode_hang.load(std::memory_order_relaxed) && !stop.load())
    clock.sleep(kHangPoll);
  encode_started.store(0, std::memory_order_relaxed);
  if (stop.load()) return;

  st.last_encode = captured;
  const auto encode_us = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, duration_cast<std::chrono::microseconds>(clock.now() - captured).count()));
  const auto rearm = [&] {
    if (forced && st.force_tries < kMaxForceTries) {
      ++st.force_tries;
      stats->keyframe_wanted.store(true);
    }
  };

  if (!out) {
    rt::err_line(fmt::format("encode error: {}", out.error()));
    rearm();
    encode_failed(st, captured, Failure::error);
    return;
  }
  if ((!st.software && stats->encode_stall.load(std::memory_order_relaxed)) || out->data.empty()) {
    rearm();
    encode_failed(st, captured, Failure::missing_output);
    return;
  }
  if (out->parameter_sets.empty()) {
    rt::err_line("encoded frame without parameter sets");
    encode_failed(st, captured, Failure::error);
    return;
  }

  st.fail_since.reset();
  st.failures = 0;
  st.errors_in_row = 0;
  auto annexb = avcc_to_annexb(out->data, out->length_size, out->parameter_sets);
  if (annexb.keyframe) {
    st.last_keyframe = captured;
    st.force_tries = 0;
  } else {
    rearm();
  }
  auto& s = *stats;
  s.frames.fetch_add(1, std::memory_order_relaxed);
  if (annexb.keyframe) s.keyframes.fetch_add(1, std::memory_order_relaxed);
  s.bytes.fetch_add(annexb.bytes.size(), std::memory_order_relaxed);
  s.encode_us.fetch_add(encode_us, std::memory_order_relaxed);
  s.capture_us.fetch_add(latency_us, std::memory_order_relaxed);
  stats::raise_max(s.encode_us_max, encode_us);
  stats::raise_max(s.capture_us_max, latency_us);
  frames.send(Frame{captured,
                    std::make_shared<const std::vector<std::uint8_t>>(std::move(annexb.bytes)),
                    annexb.keyframe, id});
}

void Pipeline::encode_failed(EncoderState& st, Instant captured, Failure kind) {
  if (!st.fail_since) st.fail_since = captured;
  ++st.failures;
  st.errors_in_row = kind == Failure::error ? st.errors_in_row + 1 : 0;
  const Duration age = captured - *st.fail_since;

  std::string reason;
  if (st.errors_in_row >= kErrorsInRow)
    reason = fmt::format("{} encode errors in a row", st.errors_in_row);
  else if (st.failures >= kFailuresInWindow && age >= kFailureWindow)
    reason = fmt::format("no output for {:.1f} s, {} frames",
                         std::chrono::duration<double>(age).count(), st.failures);
  else
    return;

  bool software = st.software;
  if (!st.software) {
    if (stats->encoder_restarts.fetch_add(1) >= 1) stats->hardware_failed.store(true);
    software = stats->hardware_failed.load();
  }
  auto rebuilt = software ? engines.software(settings_of(st)) : engines.hardware(settings_of(st));
  if (!rebuilt) {
    st.fail_since = clock.now();
    st.failures = 0;
    st.errors_in_row = 0;
    rt::log("[encode] restart failed ({}): {}", reason, rebuilt.error());
    return;
  }
  st.session = std::move(*rebuilt);
  st.software = software;
  st.fail_since.reset();
  st.failures = 0;
  st.errors_in_row = 0;
  st.force_tries = 0;
  st.last_keyframe.reset();
  stats->keyframe_wanted.store(true);
  rt::log("[encode] restarted ({}); {}", reason,
          software ? "software encoder" : "hardware preferred");
}

}  // namespace capture
