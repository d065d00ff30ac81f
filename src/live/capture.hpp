// A running capture of one window, one display or a region of it: pictures from the
// platform's screen stream reach the encoder thread through the one-slot mailbox, newest
// first; a picture the encoder has not taken before the next arrives is dropped and counted.
// Dropping the capture ends its stream and its encoder thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "live/pipeline.hpp"
#include "platform/screen_capture.hpp"

namespace capture {

// The grab callback's side of the pipeline: it only stamps, measures and swaps.
struct Output {
  std::shared_ptr<Pipeline> pipeline;
  Duration gap_limit;  // 1.6 frame intervals
  std::mutex mu;       // guards last_arrival
  std::optional<Instant> last_arrival;

  Output(std::shared_ptr<Pipeline> p, std::uint32_t fps);
  // One complete picture, received at `arrived`.
  void deliver(platform::PictureRef surface, std::int64_t pts, std::uint64_t latency_us,
               Instant arrived);
  // A grab of the platform's stream.
  void on_grab(platform::Grab grab);
};

struct Capture {
  Params params;
  std::shared_ptr<platform::ScreenStream> stream;
  std::shared_ptr<Pipeline> pipeline;

  Capture() = default;
  Capture(Capture&&) noexcept = default;
  Capture& operator=(Capture&&) noexcept;
  // Sets `Pipeline.stop` first, so the encoder leaves at its next turn, then lets go of the
  // stream, which ends it.
  ~Capture();

 private:
  void release();
};

// Opens the encoder and the stream for `source` and starts the encoder thread
// "plovrane-encoder". Talks to the display server: run it on the blocking pool.
std::expected<Capture, std::string> start(const platform::CaptureSource& source,
                                          const Params& params, std::shared_ptr<stats::Stats> stats,
                                          rt::Sender<Frame> frames,
                                          const Engines& engines = machine_engines());

// Moves a running capture to another source or region in place: the same stream, encoder
// and output size (pictures of another size are scaled to it), and no key frame. Blocks
// until the stream's thread has made the change: run it on the blocking pool.
std::expected<void, std::string> update(platform::ScreenStream& stream,
                                        const platform::CaptureSource& source,
                                        const std::optional<Rect>& region);

// Starts the encoder loop on a picture source the caller drives: the capture's own work
// without a display. Tests and benchmarks feed `Output::deliver` themselves.
std::expected<std::shared_ptr<Pipeline>, std::string> start_pipeline(
    const Params& params, std::shared_ptr<stats::Stats> stats, rt::Sender<Frame> frames,
    const Engines& engines, Clock clock = steady_clock());

}  // namespace capture
