#include "rt/state_dir.hpp"

#include <chrono>
#include <cstdlib>

namespace rt {

std::filesystem::path state_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return ".plovrane";
  return std::filesystem::path(home) / ".plovrane";
}

unsigned long long now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<unsigned long long>(ms);
}

}  // namespace rt
