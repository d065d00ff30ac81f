// Capture of one window alone, one display or a region of it, driven by the display
// server's damage reports: a picture is grabbed only when the captured area changed, about
// fps times a second at most (a fifth more while it catches up after a late grab; never two
// within 0.4 of a frame interval), on a thread of the stream's own. On X11 a window alone comes
// from its composite pixmap (its own content even when covered), a display from shared-memory grabs
// of the root window; the pointer is never drawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/picture.hpp"

namespace platform {

// A window of the display server, by its id.
struct CaptureWindow {
  std::uint64_t id = 0;
};

// A display, by its frame on the root window in pixels.
struct CaptureDisplay {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using CaptureSource = std::variant<CaptureWindow, CaptureDisplay>;

// A rectangle in points relative to the top-left corner of the captured display.
struct CaptureRegion {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Grab {
  PictureRef picture;
  // When the damage that led to this grab was first reported; none when the server gives no
  // damage reports and pictures are taken on a timer.
  std::optional<std::chrono::steady_clock::time_point> damaged;
  std::chrono::steady_clock::time_point grabbed;
};

// Called on the stream's thread for every picture; it must return quickly.
using GrabHandler = std::function<void(Grab)>;

// A running stream. Dropping it wakes its thread and lets it end by itself, without waiting
// for it: a grab already under way may still reach the handler.
struct ScreenStream {
  virtual ~ScreenStream() = default;
  // Points the running stream at another source or region, keeping its thread, its display
  // connection, its buffers and its frame rate; the next picture shows the new area. Blocks
  // until the stream's thread has made the change. Fails as a start would, or when the
  // stream has ended; a failure after the old source was let go leaves the stream showing
  // nothing.
  virtual std::expected<void, std::string> update(const CaptureSource& source,
                                                  const std::optional<CaptureRegion>& region) = 0;
};

// Starts a stream of `source` (cropped to `region` for a display) at most `fps` pictures a
// second. Fails with a readable reason: no display, the window is gone, or the server lacks
// what the source needs.
std::expected<std::unique_ptr<ScreenStream>, std::string> start_screen_stream(
    const CaptureSource& source, const std::optional<CaptureRegion>& region, std::uint32_t fps,
    GrabHandler handler);

}  // namespace platform
