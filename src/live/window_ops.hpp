// What the session does to one window and reads of it now: raising it to the front (session
// start, every switch, and the injector's focus guard), and its current frame (the peer's
// window-move check). Both ask the window system afresh and block: run them on the blocking
// pool or a session thread. Also which display holds a region, for a capture of it.
#pragma once

#include "live/window.hpp"

namespace window {

// Among the windows of the target's application: the one whose title is the target's, else
// the first whose frame lies within 2 pt of the target's on every side, else (for an
// untitled target) the application's first window. The application comes forward in any
// case. Failures: "no accessibility element for app", "window \"{}\" not found via
// Accessibility", "AXRaise failed (is Accessibility granted?)".
std::expected<void, std::string> raise(const Target& t, const Desk& d = system_desk());

// The first of the displays whose frame holds the whole region (an edge on the display's edge
// counts as inside); none when the region reaches off every display or straddles two.
std::optional<platform::ContentDisplay> region_on_display(
    const std::vector<platform::ContentDisplay>& displays, const Rect& region);

// The frame of any window the desktop knows, on screen or not; none when it is gone or the
// content cannot be read.
std::optional<Rect> current_frame(std::uint32_t id, const Desk& d = system_desk());

}  // namespace window
