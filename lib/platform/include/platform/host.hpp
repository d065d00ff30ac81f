// The computer's name as its owner sees it.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The pretty host name (PRETTY_HOSTNAME in /etc/machine-info), else the host name; none when
// neither can be read. Blocking: reads a file.
std::optional<std::string> computer_name();

}  // namespace platform
