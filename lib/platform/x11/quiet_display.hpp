// A display connection for one short query that never ends the process: Xlib's default
// handlers print and exit on a failed request or a lost server, and some callers (the
// coding-agent hook) must always end with 0. A server that refuses the connection still gets
// its reason printed to standard error by libxcb, which no handler can stop.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>

#include <memory>
#include <mutex>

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

// libXext keeps one record, for the whole process, of the displays that use the Generic Event
// Extension; every display enters it with its first extension (MIT-SHM, XTEST, the screen
// saver). The record is freed when the last display in it closes and made afresh for the next,
// without a lock: a display closing on one thread while another enters makes the other write
// into the freed record, a write into the heap that aborts the process later. A display that
// enters before any other and is never closed keeps the record for the process's life. Call
// before opening any display; false while the display cannot be reached.
inline bool hold_extension_record() {
  static std::mutex mu;
  static Display* holder = nullptr;
  std::lock_guard lock(mu);
  if (holder != nullptr) return true;
  holder = XOpenDisplay(nullptr);
  if (holder == nullptr) return false;
  int event_base = 0, error_base = 0;
  XGEQueryExtension(holder, &event_base, &error_base);
  return true;
}

// None when the display named by DISPLAY cannot be reached.
inline std::unique_ptr<QuietDisplay> open_quiet_display() {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    XSetErrorHandler(ignore_request_error);
    XSetIOErrorHandler(ignore_io_error);
  });
  if (!hold_extension_record()) return nullptr;
  auto c = std::make_unique<QuietDisplay>();
  c->dpy = XOpenDisplay(nullptr);
  if (c->dpy == nullptr) return nullptr;
  XSetIOErrorExitHandler(c->dpy, mark_broken, &c->broken);
  return c;
}

}  // namespace platform::x11
