// The commands the rest of the system sends to the running session's peer task: a target
// switch with its reply, newly copied text, a notice for the phone and the outcome of a
// login fill. The channel is unbounded; sends never block.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "core/protocol.hpp"
#include "rt/channel.hpp"

namespace session {

struct Control {
  struct Switch {
    protocol::TargetChoice choice;
    rt::OneShotSender<std::expected<void, std::string>> reply;
  };
  struct Clipboard {
    std::uint64_t len = 0;  // characters
  };
  struct Notice {
    std::string text;
  };
  struct Filled {
    bool password = false;
  };
  std::variant<Switch, Clipboard, Notice, Filled> v;
};

}  // namespace session
