#include "platform/permissions.hpp"

#include "platform/accessibility.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "quiet_display.hpp"

namespace platform {

bool screen_capture_access() {
  auto d = x11::open_quiet_display();
  if (!d) return false;
  XImage* img = XGetImage(d->dpy, DefaultRootWindow(d->dpy), 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  XDestroyImage(img);
  return true;
}

bool accessibility_trusted() {
  auto d = x11::open_quiet_display();
  if (!d) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XTestQueryExtension(d->dpy, &event_base, &error_base, &major, &minor) == 0) return false;
  // The permission also lets the system read other applications' fields; with no
  // accessibility bus that cannot be done.
  return accessibility_bus_named();
}

}  // namespace platform
