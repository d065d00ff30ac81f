#include "platform/power.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <map>
#include <memory>
#include <mutex>

#include "quiet_display.hpp"

namespace platform {

namespace {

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
  std::map<std::uint32_t, std::unique_ptr<x11::QuietDisplay>> held;
  std::uint32_t last_id = 0;

  std::expected<std::uint32_t, std::int32_t> take(std::string_view) override {
    auto c = x11::open_quiet_display();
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
    std::unique_ptr<x11::QuietDisplay> c;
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
  auto c = x11::open_quiet_display();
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
