// Reading small files that something else may have put in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rt {

// The whole content of a regular file; none when it cannot be opened or read, or when the path
// names anything else: a FIFO or a device in its place would block or never end.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace rt
