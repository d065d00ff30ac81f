// A display connection, for a query or a screensaver assertion held open, that never ends the
// process: Xlib's default handlers print and exit on a failed request or a lost server, and
// some callers (the coding-agent hook) must always end with 0. A server that refuses the
// connection still gets its reason printed to standard error by libxcb, which no handler can
// stop.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <mutex>

#include "platform/display.hpp"

namespace platform::x11 {

struct QuietDisplay {
  Display* dpy = nullptr;
  // Set by Xlib, on the thread that made the call, once the connection is lost.
  bool broken = false;

  QuietDisplay() = default;
  QuietDisplay(const QuietDisplay&) = delete;
  QuietDisplay& operator=(const QuietDisplay&) = delete;
  ~QuietDisplay() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
};

inline int ignore_request_error(Display*, XErrorEvent*) {
  return 0;
}

inline int ignore_io_error(Display*) {
  return 0;
}

inline void mark_broken(Display*, void* broken) {
  *static_cast<bool*>(broken) = true;
}

inline void ignore_lost(Display*, void*) {}

// Xlib's handlers are the process's own: installed once, before the first display opens (the
// one that holds libXext's record included), so that no display can end the process.
inline void install_quiet_handlers() {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    XSetErrorHandler(ignore_request_error);
    XSetIOErrorHandler(ignore_io_error);
  });
}

// The one way the platform opens a display: it makes libXext's record safe first (see
// prepare_display_connections). None when the display named by DISPLAY cannot be reached.
inline std::unique_ptr<QuietDisplay> open_quiet_display() {
  install_quiet_handlers();
  if (!prepare_display_connections()) return nullptr;
  auto c = std::make_unique<QuietDisplay>();
  c->dpy = XOpenDisplay(nullptr);
  if (c->dpy == nullptr) return nullptr;
  XSetIOErrorExitHandler(c->dpy, mark_broken, &c->broken);
  return c;
}

}  // namespace platform::x11
