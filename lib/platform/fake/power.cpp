#include "platform/fake/power.hpp"

namespace platform::fake {

std::expected<std::uint32_t, std::int32_t> DisplaySleep::take(std::string_view name) {
  std::lock_guard lock(mu);
  calls.push_back("take " + std::string(name));
  if (!failures.empty()) {
    auto code = failures.front();
    failures.pop_front();
    return std::unexpected(code);
  }
  held.insert(++last_id);
  most_held = std::max(most_held, held.size());
  return last_id;
}

void DisplaySleep::release(std::uint32_t id) {
  std::lock_guard lock(mu);
  calls.push_back("release " + std::to_string(id));
  if (held.erase(id) == 0) ++stray_releases;
}

}  // namespace platform::fake
