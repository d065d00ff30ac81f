// The `request` command: create a request on the local daemon, wait for its outcome on the
// client side, print it as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/asio.hpp"

namespace plovrane {

// args: the words after `request`.
rt::awaitable<void> request(std::vector<std::string> args);

// --wait's value: an optional "+" and decimal digits that fit 64 bits; anything else is 300.
std::uint64_t parse_wait(const std::optional<std::string>& value);

// {"agent":"shell","app":..,"reason":..,"title":..}, compact; words[0] is the reason.
std::string create_body(const std::vector<std::string>& words);

}  // namespace plovrane
