#include "live/session.hpp"

#include "live/window_list.hpp"

namespace session {

void Sessions::stop_for(std::string_view request_id) {
  std::lock_guard g(mu);
  if (active && active->request_id == request_id) active.reset();
}

bool Sessions::occupied() {
  std::lock_guard g(mu);
  return active.has_value();
}

}  // namespace session

namespace session {

namespace {

// Titles come from other programs; a byte that is not UTF-8 must not fail the whole list.
template <class Json>
std::string compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<std::string, std::string> window_choices() {
  auto windows = window::list_real();
  if (!windows) return std::unexpected(windows.error());
  auto out = nlohmann::ordered_json::array();
  for (const auto& w : *windows) out.push_back(window::to_json(w));
  return compact(out);
}

std::expected<std::string, std::string> debug_windows() {
  auto windows = window::list();
  if (!windows) return std::unexpected(windows.error());
  return compact(*windows);
}

}  // namespace session
