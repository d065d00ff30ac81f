// The windows a session can stream and the desktop they live on: the shared types of a
// target, the shareable content with its permission check, the front-to-back window order
// and the list of capturable windows. Every function lists afresh, keeps nothing and blocks
// on the window system: run it on the blocking pool or a thread of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/desktop.hpp"

namespace window {

using Rect = platform::Rect;

// "Rect { x: 10.0, y: 0.5, width: 400.0, height: 300.0 }"
std::string debug(const Rect& r);

struct Target {
  std::string app;    // "Screen" for the whole screen
  std::string title;  // empty for none and for the screen
  Rect frame;
  std::uint32_t id = 0;  // 0 for the screen
  std::int32_t pid = 0;  // 0 when unknown and for the screen
  bool operator==(const Target&) const = default;
};

// What a capture records: plain ids and frames, so that the capture needs nothing else.
struct Source {
  struct Window {
    std::uint32_t id = 0;  // the window's id in the window list (on X11 its window id)
    Rect frame;
    bool operator==(const Window&) const = default;
  };
  struct Display {
    std::uint32_t id = 0;
    Rect frame;                // points
    std::uint32_t width = 0;   // pixels
    std::uint32_t height = 0;  // pixels
    bool operator==(const Display&) const = default;
  };
  std::variant<Window, Display> v;
};

struct TargetQuery {
  struct Hints {
    std::optional<std::string> app;
    std::optional<std::string> title;
    std::vector<std::uint32_t> recent;  // most recent first
  };
  struct Window {
    std::uint32_t id = 0;
  };
  struct Screen {};
  std::variant<Hints, Window, Screen> v;
};

// The desktop and accessibility service the functions here ask; the machine's own unless a
// test hands in scripted ones.
struct Desk {
  std::shared_ptr<platform::Desktop> desktop;
  std::shared_ptr<platform::Accessibility> ax;
};
const Desk& system_desk();

inline constexpr std::string_view kNotAllowed =
    "Plovrane on the Mac isn't allowed to record the screen yet. On the Mac: Plovrane menu "
    "\u2192 Finish Setup \u2192 Screen Recording.";

// The preflight, then the content; its failures are kNotAllowed and
// "screen capture unavailable: {}".
std::expected<platform::ShareableContent, std::string> shareable_content(
    const Desk& d = system_desk());

// Window numbers of the on-screen application windows (layer 0), front to back, desktop
// left out. Empty when there is no list.
std::vector<std::uint32_t> window_order(const Desk& d = system_desk());

// The capturable windows: on screen, on layer 0, at least 400 x 300 pt; titled windows first,
// then front to back.
std::expected<std::vector<platform::ContentWindow>, std::string> real_windows(
    const Desk& d = system_desk());

// A capturable window as the session sees it. Never fails.
Target describe(const platform::ContentWindow& w);

}  // namespace window
