// The state folder: HOME joined with ".plovrane", or the relative ".plovrane" when HOME is
// unset or empty. Read again at every call; nothing caches it.
#pragma once

#include <filesystem>

namespace rt {

std::filesystem::path state_dir();

// The current time as whole milliseconds since the UNIX epoch, 0 before 1970.
unsigned long long now_ms();

}  // namespace rt
