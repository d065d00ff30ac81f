// The phone's input posted on the desktop as if it came from the machine's own mouse and
// keyboard: pointer presses, drags and moves at the point of the target's frame, scrolling
// with the fractions of a point carried over, typed text, key chords and paste through the
// clipboard (whose previous text comes back 1.5 s later). One Injector per session, used by
// its injector thread alone; every call blocks (typing about 4 ms a character).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "live/messages.hpp"
#include "live/window.hpp"
#include "platform/input.hpp"
#include "platform/pasteboard.hpp"

namespace input {

// Where the input goes: the machine's own devices unless a test hands in scripted ones.
struct Devices {
  std::shared_ptr<platform::InputPoster> poster;
  std::shared_ptr<platform::Pasteboard> board;
  platform::PasteboardHelpers helpers;
  std::chrono::milliseconds restore_after{1500};
};
const Devices& system_devices();

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// Key codes of the keys the phone presses, and the paste key.
std::uint16_t key_code(protocol::Key k);
inline constexpr std::uint16_t kCodeV = 9;
std::uint64_t modifier_flag(protocol::Modifier m);

// The point of a message in the frame, each fraction clamped to 0..1 (NaN counts as 0).
Point point_in(const window::Rect& frame, double x, double y);

struct Injector {
  std::optional<std::chrono::steady_clock::time_point> last_click;
  Point last_point;
  protocol::Button last_button = protocol::Button::Left;
  std::int64_t clicks = 0;
  Point residual;
  std::optional<protocol::Button> held;
  Devices dev = system_devices();
  // Set once the session has ended: typing stops before the next character, and the
  // characters it leaves are added to `untyped`.
  std::shared_ptr<const std::atomic<bool>> ended;
  std::size_t untyped = 0;

  // Everything but "login", which the session decides itself.
  std::expected<void, std::string> apply(protocol::InputMessage m, const window::Rect& frame);
  // The click count (1, 2 or 3) of a new press, which is recorded.
  std::int64_t click_count(protocol::Button b, Point p);
};

// One key press and release with the extra flags on the press; the modifiers held on the
// machine itself go on both.
std::expected<void, std::string> post_chord(const Devices& dev, std::uint16_t code,
                                            std::uint64_t flags);
std::expected<void, std::string> paste(const Devices& dev, const std::string& s);
// Puts the text on the clipboard through the helper program (the text on its standard input,
// never on its command line).
std::expected<void, std::string> pbcopy(const Devices& dev, std::string_view text);
// The body of the thread that puts the saved text back.
void restore_pasteboard(Devices dev, std::string saved);

}  // namespace input
