// Which application a process is, as the user sees it: on a Mac the bundle a program lies
// in; on an X11 desktop (the display named by DISPLAY) the application name of a top-level
// window that the process owns. Talks to the X server: run it off the io threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct WindowOwner {
  std::uint32_t pid = 0;
  // The class part of the window's WM_CLASS ("XTerm", "kitty"), the bytes as the window
  // gives them.
  std::string app;
};

// The top-level windows that name both their process (_NET_WM_PID) and their application
// (WM_CLASS), bottom to top, leaving out windows of clients on other hosts. Empty when no
// display can be reached.
std::vector<WindowOwner> window_owners();

}  // namespace platform
