// How long the user has left the computer alone: the time since the last input event of any
// kind (keyboard, pointer, any device) on the display named by DISPLAY, as the X server's
// screensaver extension counts it. Talks to the X server: run it off the io threads.
#pragma once

#include <chrono>
#include <optional>

namespace platform {

// None when it cannot be known: no display can be reached, or it lacks the screensaver
// extension.
std::optional<std::chrono::milliseconds> user_idle_time();

}  // namespace platform
