#include "platform/power.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <map>
#include <memory>
#include <mutex>

#include "quiet_display.hpp"

namespace platform {

namespace {

// A failed request calls the error handler, which by default ends the process.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// Xlib ends the process when a connection breaks (the X server went away) unless the global
// handler returns and the connection's exit handler returns too; a held assertion must
// outlive its X server without taking the daemon down.
int quiet_io_error(Display*) {
  return 0;
}

void mark_broken(Display*, void* broken) {
  *static_cast<bool*>(broken) = true;
}

struct Connection {
  Display* dpy = nullptr;
  // Set by Xlib, on the thread that made the call, once the connection is lost.
  bool broken = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
};

std::unique_ptr<Connection> open_connection() {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    XSetErrorHandler(ignore_x_error);
    XSetIOErrorHandler(quiet_io_error);
  });
  if (!x11::hold_extension_record()) return nullptr;
  auto c = std::make_unique<Connection>();
  c->dpy = XOpenDisplay(nullptr);
  if (c->dpy == nullptr) return nullptr;
  XSetIOErrorExitHandler(c->dpy, mark_broken, &c->broken);
  return c;
}

// Suspension came with version 1.1 of the extension.
bool can_suspend(Display* dpy) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XScreenSaverQueryExtension(dpy, &event_base, &error_base)) return false;
  if (!XScreenSaverQueryVersion(dpy, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 1);
}

struct X11DisplaySleep final : DisplaySleep {
  std::mutex mu;
  // The X server ends a suspension when the connection that made it closes, so each
  // assertion keeps its own connection open until it is released.
  std::map<std::uint32_t, std::unique_ptr<Connection>> held;
  std::uint32_t last_id = 0;

  std::expected<std::uint32_t, std::int32_t> take(std::string_view) override {
    auto c = open_connection();
    if (!c) return std::unexpected(kReturnNoDevice);
    if (!can_suspend(c->dpy)) return std::unexpected(kReturnUnsupported);
    XScreenSaverSuspend(c->dpy, True);
    // The round trip makes sure the server has acted on it before success is reported.
    XSync(c->dpy, False);
    if (c->broken) return std::unexpected(kReturnIOError);
    std::lock_guard lock(mu);
    if (++last_id == 0) ++last_id;
    held.emplace(last_id, std::move(c));
    return last_id;
  }

  void release(std::uint32_t id) override {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(mu);
      auto it = held.find(id);
      if (it == held.end()) return;
      c = std::move(it->second);
      held.erase(it);
    }
    XScreenSaverSuspend(c->dpy, False);
    // Closing the connection (c's destructor) flushes the request and would end the
    // suspension by itself as well.
  }
};

}  // namespace

std::shared_ptr<DisplaySleep> display_sleep() {
  static const auto instance = std::make_shared<X11DisplaySleep>();
  return instance;
}

bool screen_locked() {
  auto c = open_connection();
  if (!c) return true;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(c->dpy, &event_base, &error_base)) return false;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return false;
  Status ok = XScreenSaverQueryInfo(c->dpy, DefaultRootWindow(c->dpy), info);
  int state = info->state;
  XFree(info);
  if (c->broken) return true;
  return ok != 0 && state == ScreenSaverOn;
}

}  // namespace platform
