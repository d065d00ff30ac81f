// One look at the X desktop over a connection of its own: every top-level window in stacking
// order with what the window list, the shareable content and a raise read of it, and the
// displays. The requests of each step go out together and their replies are read afterwards,
// so a desktop of hundreds of windows costs a handful of round trips. X errors (a window gone
// mid-walk) are replies like any other: the window is left out, never the process.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace platform::x11 {

// XCB connections are safe to use from several threads at once.
struct XcbConnection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::vector<xcb_atom_t> atoms;  // the names the walk reads, interned once
  bool monitors = false;          // RandR 1.5: the server lists its monitors
  bool res = false;               // X-Resource: the server tells a client's process
  XcbConnection() = default;
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;
  ~XcbConnection() {
    if (c != nullptr) xcb_disconnect(c);
  }
  bool broken() const { return xcb_connection_has_error(c) != 0; }
};

// None when the display named by DISPLAY cannot be reached.
std::shared_ptr<XcbConnection> connect();

struct XWindow {
  std::uint32_t id = 0;   // the client window (the one its application made)
  std::uint32_t top = 0;  // the root's child that holds it (the manager's frame, or itself)
  bool viewable = false;
  bool override_redirect = false;
  std::optional<std::string> title;
  std::optional<std::string> app;  // class part of WM_CLASS
  std::optional<std::int32_t> pid;
  std::int64_t layer = 0;
  std::optional<double> alpha;
  Rect frame;
  bool on_screen = false;
};

struct Snapshot {
  std::vector<XWindow> windows;          // front to back
  std::vector<ContentDisplay> displays;  // the primary first
  bool window_manager = false;
};

// The failure is a text for "screen capture unavailable: {}".
std::expected<Snapshot, std::string> snapshot(XcbConnection& x);

// Whether a window manager that speaks EWMH runs now.
bool manager_runs(XcbConnection& x);

// Asks the window manager (if one runs) to activate the window, raises it and, without a
// manager, gives it the input focus. False when the window is gone or a request failed.
bool activate(XcbConnection& x, std::uint32_t window, bool window_manager);

}  // namespace platform::x11
