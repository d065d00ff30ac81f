// The registry of the one live session. The session itself (its peer task, capture and input)
// is started through this registry; until a session runs, the slot is empty.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "live/window_watcher.hpp"

namespace session {

// The running session's handle, as the registry keeps it.
struct Active {
  std::string request_id;
};

struct Sessions {
  std::mutex mu;  // guards active
  std::optional<Active> active;
  // Started by the daemon at start-up; empty where no daemon runs (the other commands).
  std::shared_ptr<window::WindowWatcher> watcher;

  // Stops the live session if it belongs to this request and empties the slot.
  void stop_for(std::string_view request_id);
  // Whether the slot holds a session (also one whose peer has gone away by itself).
  bool occupied();
};

// The window lists of the HTTP API as compact JSON: the capturable windows for the phone
// ([{"id","app","title"}, ...]) and every on-screen window with its raw properties. The
// failure is the list's own text. Both block on the window system: run them on the blocking
// pool.
std::expected<std::string, std::string> window_choices();
std::expected<std::string, std::string> debug_windows();

}  // namespace session
