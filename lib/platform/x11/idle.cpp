#include "platform/idle.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "quiet_display.hpp"

namespace platform {

std::optional<std::chrono::milliseconds> user_idle_time() {
  auto c = x11::open_quiet_display();
  if (!c) return std::nullopt;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(c->dpy, &event_base, &error_base)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return std::nullopt;
  Status ok = XScreenSaverQueryInfo(c->dpy, DefaultRootWindow(c->dpy), info);
  unsigned long idle = info->idle;
  XFree(info);
  if (ok == 0 || c->broken) return std::nullopt;
  return std::chrono::milliseconds(idle);
}

}  // namespace platform
