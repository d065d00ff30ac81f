// Posting input as if it came from the machine's own mouse and keyboard, in the vocabulary of
// the injector: mouse events by type number (1 left down, 2 left up, 3 right down, 4 right
// up, 5 moved, 6 left dragged, 7 right dragged) at a point in global display points, wheel
// events in pixels with their phases, key events by virtual key code (with the flag bits of
// Command 0x100000, Shift 0x20000, Option 0x80000, Control 0x40000) or carrying one
// character. Failures are the texts the injector reports ("event source", "mouse event",
// "scroll event", "keyboard event"). The X11 mapping is written down in lib/platform/README.md.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace platform {

struct MouseEvent {
  int type = 5;
  double x = 0;
  double y = 0;
  int button = 0;           // 0 left, 1 right
  std::int64_t clicks = 0;  // click state; 0 for none
  std::uint64_t flags = 0;
};

struct ScrollEvent {
  std::int32_t wheel1 = 0;    // vertical pixels, positive towards the top of the content
  std::int32_t wheel2 = 0;    // horizontal pixels, positive towards the left
  std::int64_t phase = 0;     // field 99: 1 began, 2 changed, 4 ended
  std::int64_t momentum = 0;  // field 123
  double x = 0;
  double y = 0;
};

struct KeyEvent {
  std::uint16_t code = 0;
  bool down = true;
  std::uint64_t flags = 0;
  // One character to type in place of the code's own, or 0 for the key itself.
  char32_t character = 0;
};

inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kHeldMask = 0x1E0000;

struct InputPoster {
  virtual ~InputPoster() = default;
  virtual std::expected<void, std::string> post(const MouseEvent& e) = 0;
  virtual std::expected<void, std::string> post(const ScrollEvent& e) = 0;
  virtual std::expected<void, std::string> post(const KeyEvent& e) = 0;
  // The modifier flags of the keys held down on the machine itself.
  virtual std::uint64_t held_flags() = 0;
  // Called once a run of typed characters is over: whatever was borrowed to type them is
  // given back.
  virtual void typing_done() = 0;
};

// This machine's input (XTest on the display named by DISPLAY); one instance shared by every
// caller, safe to use from several threads.
std::shared_ptr<InputPoster> input_poster();

}  // namespace platform
