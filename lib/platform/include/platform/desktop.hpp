// The windows and displays of the desktop, as window tracking, target resolution and capture
// see them: the on-screen window list (front to back, with owner, layer, alpha, bounds,
// number and process), the shareable content (every window the capture could show, and the
// displays), the screen-recording preflight, and raising a window. Coordinates are points in
// one global space whose origin is the top-left corner of the primary display's space; on
// X11 a point is a pixel of the root window. Every call talks to the window system and
// blocks: run it off the io threads. The X11 mapping is written down in lib/platform/README.md.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// One entry of the on-screen window list. Optional fields are the ones the window system may
// leave out for a window.
struct WindowListEntry {
  std::uint32_t number = 0;
  std::optional<std::string> owner;  // the owning application's name
  std::optional<std::int32_t> pid;   // the owning process
  std::int64_t layer = 0;            // 0 for ordinary application windows
  std::optional<double> alpha;       // opacity, 0 to 1
  Rect bounds;
};

// The application a shareable window belongs to.
struct OwningApp {
  std::string name;
  std::int32_t pid = 0;  // 0 when unknown
};

struct ContentWindow {
  std::uint32_t id = 0;
  std::optional<std::string> title;
  std::optional<OwningApp> app;
  Rect frame;
  bool on_screen = false;
  std::int64_t layer = 0;
};

struct ContentDisplay {
  std::uint32_t id = 0;
  Rect frame;                // points
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
};

// Everything the capture could show: windows on screen or not, and the displays, the main
// display first.
struct ShareableContent {
  std::vector<ContentWindow> windows;
  std::vector<ContentDisplay> displays;
};

// One window of an application, in the order the application lists its windows (front to
// back), as a raise chooses among them.
struct AppWindow {
  std::uint32_t id = 0;
  std::optional<std::string> title;
  std::optional<Rect> frame;  // none when it cannot be read
};

// Layers of the on-screen window list that the rules around it name.
inline constexpr std::int64_t kDesktopLayer = -2147483623;

struct Desktop {
  virtual ~Desktop() = default;
  // Whether this process may read the screen; never prompts.
  virtual bool screen_capture_preflight() = 0;
  // The shareable content; the failure is the window system's own error text.
  virtual std::expected<ShareableContent, std::string> shareable_content() = 0;
  // The on-screen windows, front to back; with exclude_desktop the desktop's own windows
  // (its background and icons) are left out. None when no list can be had.
  virtual std::optional<std::vector<WindowListEntry>> window_list(bool exclude_desktop) = 0;
  // The windows of the application that runs as this process; none when there is no such
  // application (or no window system to ask).
  virtual std::optional<std::vector<AppWindow>> app_windows(std::int32_t pid) = 0;
  // Brings the application forward; false when the window system refused or cannot tell.
  virtual bool bring_app_forward(std::int32_t pid) = 0;
  // Raises one window of the list above the others and gives it the focus; false when the
  // window is gone or the window system refused.
  virtual bool raise_window(std::uint32_t id) = 0;
};

// This machine's desktop (the X display named by DISPLAY); every caller shares the one
// instance, which is safe to use from several threads at once.
std::shared_ptr<Desktop> desktop();

}  // namespace platform
