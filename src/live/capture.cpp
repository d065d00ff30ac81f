#include "live/capture.hpp"

#include <cstring>
#include <system_error>
#include <thread>

namespace capture {

namespace {

std::expected<void, std::string> spawn_encoder(const std::shared_ptr<Pipeline>& pipeline) {
  try {
    std::thread(Pipeline::run_encoder, pipeline).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::shared_ptr<Pipeline> make_pipeline(EncoderState st, std::shared_ptr<stats::Stats> stats,
                                        rt::Sender<Frame> frames, const Engines& engines,
                                        Clock clock) {
  return std::make_shared<Pipeline>(std::move(stats), std::move(frames), engines, std::move(clock),
                                    std::move(st));
}

}  // namespace

Output::Output(std::shared_ptr<Pipeline> p, std::uint32_t fps)
    : pipeline(std::move(p)),
      gap_limit(std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>(1.6 / static_cast<double>(std::max(1u, fps))))) {}

void Output::deliver(platform::PictureRef surface, std::int64_t pts, std::uint64_t latency_us,
                     Instant arrived) {
  auto& stats = *pipeline->stats;
  {
    std::lock_guard g(mu);
    if (last_arrival && arrived - *last_arrival > gap_limit)
      stats.cap_gaps.fetch_add(1, std::memory_order_relaxed);
    last_arrival = arrived;
  }
  if (!surface) return;
  platform::PictureRef replaced;
  {
    std::lock_guard g(pipeline->pending_mu);
    if (pipeline->pending) replaced = std::move(pipeline->pending->surface);
    pipeline->pending = Pending{std::move(surface), pts, latency_us, arrived};
  }
  // The older picture goes back to its pool outside the lock.
  if (replaced) stats.mbox_drop.fetch_add(1, std::memory_order_relaxed);
  replaced.reset();
  pipeline->ready.notify_one();
}

void Output::on_grab(platform::Grab grab) {
  const Instant arrived = std::chrono::steady_clock::now();
  std::uint64_t latency_us = 0;
  if (grab.damaged && *grab.damaged < grab.grabbed)
    latency_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(grab.grabbed - *grab.damaged)
            .count());
  const auto pts =
      std::chrono::duration_cast<std::chrono::nanoseconds>(grab.grabbed.time_since_epoch()).count();
  deliver(std::move(grab.picture), pts, latency_us, arrived);
}

Capture& Capture::operator=(Capture&& o) noexcept {
  if (this != &o) {
    release();
    params = o.params;
    stream = std::move(o.stream);
    pipeline = std::move(o.pipeline);
  }
  return *this;
}

Capture::~Capture() {
  release();
}

void Capture::release() {
  if (pipeline) {
    pipeline->stop.store(true);
    pipeline->ready.notify_all();
  }
  stream.reset();
  pipeline.reset();
}

std::expected<std::shared_ptr<Pipeline>, std::string> start_pipeline(
    const Params& params, std::shared_ptr<stats::Stats> stats, rt::Sender<Frame> frames,
    const Engines& engines, Clock clock) {
  auto st = new_encoder_state(engines, *stats, params);
  if (!st) return std::unexpected(st.error());
  auto p =
      make_pipeline(std::move(*st), std::move(stats), std::move(frames), engines, std::move(clock));
  if (auto spawned = spawn_encoder(p); !spawned) return std::unexpected(spawned.error());
  return p;
}

namespace {

std::optional<platform::CaptureRegion> platform_region(const std::optional<Rect>& region) {
  if (!region) return std::nullopt;
  return platform::CaptureRegion{region->x, region->y, region->width, region->height};
}

}  // namespace

std::expected<void, std::string> update(platform::ScreenStream& stream,
                                        const platform::CaptureSource& source,
                                        const std::optional<Rect>& region) {
  return stream.update(source, platform_region(region));
}

std::expected<Capture, std::string> start(const platform::CaptureSource& source,
                                          const Params& params, std::shared_ptr<stats::Stats> stats,
                                          rt::Sender<Frame> frames, const Engines& engines) {
  auto st = new_encoder_state(engines, *stats, params);
  if (!st) return std::unexpected(st.error());
  auto pipeline =
      make_pipeline(std::move(*st), std::move(stats), std::move(frames), engines, steady_clock());
  auto output = std::make_shared<Output>(pipeline, params.fps);

  auto stream =
      platform::start_screen_stream(source, platform_region(params.region), params.fps,
                                    [output](platform::Grab g) { output->on_grab(std::move(g)); });
  if (!stream) return std::unexpected(stream.error());

  Capture capture;
  capture.params = params;
  capture.stream = std::move(*stream);
  capture.pipeline = pipeline;
  if (auto spawned = spawn_encoder(pipeline); !spawned) return std::unexpected(spawned.error());
  return capture;
}

}  // namespace capture
