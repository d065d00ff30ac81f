// The registry of the one live session. The session itself (its peer task, capture and input)
// is started through this registry; until a session runs, the slot is empty.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace session {

// The running session's handle, as the registry keeps it.
struct Active {
  std::string request_id;
};

struct Sessions {
  std::mutex mu;  // guards active
  std::optional<Active> active;

  // Stops the live session if it belongs to this request and empties the slot.
  void stop_for(std::string_view request_id);
  // Whether the slot holds a session (also one whose peer has gone away by itself).
  bool occupied();
};

}  // namespace session
