#include "platform/permissions.hpp"

#include "platform/accessibility.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <memory>

namespace platform {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A failed X request calls the error handler, which by default ends the process; a check
// must answer false instead.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

DisplayPtr open_display() {
  XSetErrorHandler(ignore_x_error);
  return DisplayPtr(XOpenDisplay(nullptr));
}

}  // namespace

bool screen_capture_access() {
  auto d = open_display();
  if (!d) return false;
  XImage* img = XGetImage(d.get(), DefaultRootWindow(d.get()), 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  XDestroyImage(img);
  return true;
}

bool accessibility_trusted() {
  auto d = open_display();
  if (!d) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XTestQueryExtension(d.get(), &event_base, &error_base, &major, &minor) == 0) return false;
  // The permission also lets the system read other applications' fields; with no
  // accessibility bus that cannot be done.
  return accessibility_bus_named();
}

}  // namespace platform
