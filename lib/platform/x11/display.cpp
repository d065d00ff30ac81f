#include "platform/display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>

#include <mutex>

#include "quiet_display.hpp"

namespace platform {

// libXext keeps one record, for the whole process, of the displays that use the Generic Event
// Extension; every display enters it with its first extension (MIT-SHM, XTEST, the screen
// saver). The record is freed when the last display in it closes and made afresh for the next,
// without a lock: a display closing on one thread while another enters makes the other write
// into the freed record, a write into the heap that aborts the process later. A display that
// enters before any other and is never closed keeps the record for the process's life.
bool prepare_display_connections() {
  static std::mutex mu;
  static Display* holder = nullptr;
  std::lock_guard lock(mu);
  if (holder != nullptr) return true;
  // A server lost during the query below must not end the daemon: the holder is quiet like
  // every other display, and once broken it still keeps the record.
  x11::install_quiet_handlers();
  holder = XOpenDisplay(nullptr);
  if (holder == nullptr) return false;
  XSetIOErrorExitHandler(holder, x11::ignore_lost, nullptr);
  int event_base = 0, error_base = 0;
  XGEQueryExtension(holder, &event_base, &error_base);
  return true;
}

}  // namespace platform
