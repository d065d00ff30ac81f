// The two window lists the HTTP API hands out: the capturable windows for the phone to choose
// from, and every on-screen window with its raw properties for the owner's diagnosis. Both
// list afresh and block: run them on the blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include "live/window.hpp"

namespace window {

struct WindowInfo {
  std::uint32_t id = 0;
  std::string app;
  std::string title;
  bool operator==(const WindowInfo&) const = default;
};

// {"id":…,"app":"…","title":"…"} in that order.
nlohmann::ordered_json to_json(const WindowInfo& w);

// The capturable windows in the order of real_windows; its failures pass through.
std::expected<std::vector<WindowInfo>, std::string> list_real(const Desk& d = system_desk());

// Every on-screen window of any layer and size, as objects with the keys "app", "frame"
// ([x, y, width, height], null for a number that is not finite), "id", "layer", "pid" and
// "title"; the failures of shareable_content pass through.
std::expected<nlohmann::json, std::string> list(const Desk& d = system_desk());

}  // namespace window
