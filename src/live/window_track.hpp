// Which windows lie in front of the streamed window right now: the on-screen window list,
// the overlays that were already there when a session started, and the windows that count as
// popups over the target (the session widens its capture to them; the injector asks about
// them). Nothing is kept between calls; each lists afresh and blocks: run them on the
// blocking pool or a session thread.
#pragma once

#include <set>

#include "live/window.hpp"

namespace window {

struct Shown {
  std::string owner;  // empty when unknown
  std::int64_t layer = 0;
  double alpha = 1.0;
  Rect bounds;
  std::uint32_t number = 0;
  std::int32_t pid = 0;
};

struct Popup {
  std::string owner;
  Rect frame;
  bool operator==(const Popup&) const = default;
};

using Overlays = std::set<std::uint32_t>;

// The on-screen windows, front to back; windows that name no process are left out. Empty
// when there is no list.
std::vector<Shown> shown_windows(const Desk& d = system_desk());

// The numbers of the on-screen windows that are not on layer 0, as they are now.
Overlays resident_overlays(const Desk& d = system_desk());

// Whether one window counts as a popup over the target: not a resident overlay, not this
// process's own, visible, overlapping the target, not a strip along the top of the screen,
// big enough for its layer, and on layer 0 smaller than 60 % of the target unless it is a
// sheet of the target's own process lying inside it.
bool popups_in(const Shown& s, const Target& t, const Overlays& resident, std::int32_t own_pid);

// The popups in front of the target, front to back; none for the screen.
std::vector<Popup> popups(const Target& t, const Overlays& resident, const Desk& d = system_desk());

}  // namespace window
