// What one capture shares between its grab callback, its encoder thread and the session's
// peer task: the one-slot mailbox of the newest picture, the encoder's state, the frame
// channel to the peer and the stop flag. The encoder's work on it is in encoder.hpp, the
// capture's in capture.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/bitrate.hpp"
#include "live/stats.hpp"
#include "platform/h264.hpp"
#include "platform/picture.hpp"
#include "rt/channel.hpp"

namespace capture {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A rectangle in points relative to the captured display.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Params {
  std::optional<Rect> region;  // crops a display capture; none for a window or a whole display
  std::uint32_t width = 0;     // output size in pixels, both even
  std::uint32_t height = 0;
  std::uint32_t fps = 60;
  std::uint32_t bitrate = session::kStartBitrate;  // starting average bitrate, bit/s
  platform::H264ProfileLevel profile{};            // as the phone was told
};

// The newest captured picture, waiting for the encoder.
struct Pending {
  platform::PictureRef surface;
  std::int64_t pts = 0;  // nanoseconds
  std::uint64_t latency_us = 0;
  Instant arrived;  // the picture's capture instant everywhere downstream
};

// One encoded frame on its way to the peer task.
struct Frame {
  Instant captured;
  std::shared_ptr<const std::vector<std::uint8_t>> data;  // Annex B
  bool keyframe = false;
  // The `Pipeline.id` of the capture that encoded it: a replaced capture's frames may still
  // be on their way when its successor's first key frame has been written.
  std::uint64_t capture = 0;
};

// How compression sessions are built; the machine's own unless a test scripts them.
using SessionBuilder = std::function<std::expected<platform::H264SessionPtr, std::string>(
    const platform::H264Settings&)>;
struct Engines {
  SessionBuilder hardware;
  SessionBuilder software;
};
Engines machine_engines();

// The time source of the encoder loop, so that tests can run its timing rules without
// waiting. `wait` waits on the condition for at most the duration (the lock held around it).
struct Clock {
  std::function<Instant()> now;
  std::function<void(std::condition_variable&, std::unique_lock<std::mutex>&, Duration)> wait;
  std::function<void(Duration)> sleep;
};
Clock steady_clock();

struct EncoderState {
  platform::H264SessionPtr session;
  std::uint32_t width = 0, height = 0, fps = 0;
  std::int32_t bitrate = 0;
  platform::H264ProfileLevel profile{};
  bool software = false;
  std::optional<Instant> fail_since;
  std::uint32_t failures = 0;
  std::uint32_t errors_in_row = 0;
  std::optional<Instant> last_keyframe;
  std::uint32_t force_tries = 0;
  std::optional<Instant> last_encode;
  platform::PictureRef last_surface;
  std::int64_t last_pts = 0;
  Instant last_arrived;
};

enum class Failure { error, missing_output };

// Captures are numbered in the order they are made, from 1, and no number is used twice in
// the process's life (an address could be, once a replaced pipeline is freed).
inline std::uint64_t next_pipeline_id() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

struct Pipeline {
  const std::uint64_t id = next_pipeline_id();
  Instant started;
  std::shared_ptr<stats::Stats> stats;
  rt::Sender<Frame> frames;
  Engines engines;
  Clock clock;

  std::mutex encoder_mu;  // held by the encoder thread for a whole turn
  EncoderState encoder;

  std::mutex pending_mu;  // the mailbox; held only for a swap
  std::optional<Pending> pending;
  std::condition_variable ready;

  // Whole milliseconds from `started` to the capture instant of the picture being encoded,
  // plus 1; 0 while no encode call runs. Written by the encoder thread only.
  std::atomic<std::uint64_t> encode_started{0};
  std::atomic<bool> stop{false};

  Pipeline(std::shared_ptr<stats::Stats> stats, rt::Sender<Frame> frames, Engines engines,
           Clock clock, EncoderState state)
      : started(clock.now()),
        stats(std::move(stats)),
        frames(std::move(frames)),
        engines(std::move(engines)),
        clock(std::move(clock)),
        encoder(std::move(state)) {}

  // The encoder thread's loop; returns once `stop` is set.
  static void run_encoder(std::shared_ptr<Pipeline> pipeline);
  // One turn of that loop; false when `stop` was set at its start.
  bool turn();
  void encode(EncoderState& st, platform::PictureRef surface, std::int64_t pts, Instant captured,
              std::uint64_t latency_us);
  void encode_failed(EncoderState& st, Instant captured, Failure kind);
};

// The first compression session of a capture: hardware unless the session's hardware has
// failed before, software when hardware cannot be had. Logs the choice as the session sees it.
std::expected<EncoderState, std::string> new_encoder_state(const Engines& engines,
                                                           stats::Stats& stats,
                                                           const Params& params);

}  // namespace capture
