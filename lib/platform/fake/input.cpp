#include "platform/fake/input.hpp"

#include <utility>

namespace platform::fake {

std::uint64_t Input::held_flags() {
  std::lock_guard g(mu);
  return held;
}

void Input::typing_done() {
  std::lock_guard g(mu);
  ++typing_runs;
}

std::vector<Posted> Input::take() {
  std::lock_guard g(mu);
  return std::exchange(posted, {});
}

std::expected<void, std::string> Input::record(std::variant<MouseEvent, ScrollEvent, KeyEvent> e) {
  std::lock_guard g(mu);
  if (fail_after) {
    if (*fail_after == 0) return std::unexpected(fail_text);
    --*fail_after;
  }
  posted.push_back({std::move(e), std::chrono::steady_clock::now()});
  return {};
}

void Pasteboard::copy(const std::string& text, std::map<std::string, std::string> extra) {
  std::lock_guard g(mu);
  items = std::move(extra);
  items["UTF8_STRING"] = text;
  offered.emplace();
  offered->push_back("TARGETS");
  for (const auto& [type, bytes] : items) offered->push_back(type);
  ++count;
}

std::optional<std::vector<std::string>> Pasteboard::types() {
  std::lock_guard g(mu);
  return offered;
}

std::optional<std::string> Pasteboard::read(const std::string& type, std::size_t max_bytes) {
  std::lock_guard g(mu);
  auto it = items.find(type);
  if (it == items.end()) return std::nullopt;
  return it->second.substr(0, max_bytes + 1);
}

std::int64_t Pasteboard::change_count() {
  std::lock_guard g(mu);
  return count;
}

}  // namespace platform::fake
