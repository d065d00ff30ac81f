// The display-sleep assertion and the lock state of the user's session, as the power module
// asks for them. On an X11 desktop (the display named by DISPLAY) an assertion is a
// screensaver suspension made on a display connection of its own, held open for as long as
// the assertion lives, and the screen counts as locked while the screensaver is on or when
// no display can be reached. Every call here talks to the X server: run it off the io
// threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace platform {

// Return codes in the numbering a Mac's power management uses (IOReturn), so that a caller
// prints what it would print there.
inline constexpr std::int32_t kReturnNoDevice = static_cast<std::int32_t>(0xE00002C0);
inline constexpr std::int32_t kReturnUnsupported = static_cast<std::int32_t>(0xE00002C7);
inline constexpr std::int32_t kReturnIOError = static_cast<std::int32_t>(0xE00002CA);

// Keeps the display from sleeping while the user is idle, for as long as an assertion is held.
// The one seam of the power module, so that its decisions can be driven by a scripted fake.
struct DisplaySleep {
  virtual ~DisplaySleep() = default;
  // Takes an assertion with this name (shown by the system's power tools where it has any).
  // Its id, never 0, or the non-zero return code of the failure.
  virtual std::expected<std::uint32_t, std::int32_t> take(std::string_view name) = 0;
  // Ends an assertion taken here; an id that is not held is ignored.
  virtual void release(std::uint32_t id) = 0;
};

// This machine's assertions; every caller shares the one instance.
std::shared_ptr<DisplaySleep> display_sleep();

// Locked, or the session is not the one on the display: no display can be reached, or the
// screensaver is on. A display without the screensaver extension cannot tell, and a state it
// cannot tell never counts as locked.
bool screen_locked();

}  // namespace platform
