// The command dispatcher: the first argument picks one of the five roles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rt/asio.hpp"

namespace plovrane {

// 630 bytes in nine lines, no final newline.
extern const std::string_view kUsage;
// 72 bytes with its newline.
extern const std::string_view kHookUsage;

// Runs one role to its end; codes 1, 2 and 3 end the process where the failure is found.
rt::awaitable<void> dispatch(std::vector<std::string> args);

// One line of JSON: {"screen_recording":B,"accessibility":B}.
std::string permissions_line();

}  // namespace plovrane
