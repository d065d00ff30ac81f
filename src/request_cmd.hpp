// The `request` command: create a request on the local daemon, wait for its outcome on the
// client side, print it as JSON.
#pragma once

#include <string>
#include <vector>

#include "rt/asio.hpp"

namespace plovrane {

// args: the words after `request`.
rt::awaitable<void> request(std::vector<std::string> args);

}  // namespace plovrane
