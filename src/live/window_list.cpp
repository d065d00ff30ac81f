#include "live/window_list.hpp"

#include <cmath>

namespace window {

namespace {

nlohmann::json number_or_null(double v) {
  return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const WindowInfo& w) {
  nlohmann::ordered_json j;
  j["id"] = w.id;
  j["app"] = w.app;
  j["title"] = w.title;
  return j;
}

std::expected<std::vector<WindowInfo>, std::string> list_real(const Desk& d) {
  auto windows = real_windows(d);
  if (!windows) return std::unexpected(windows.error());
  std::vector<WindowInfo> out;
  out.reserve(windows->size());
  for (const auto& w : *windows) {
    auto t = describe(w);
    out.push_back({t.id, std::move(t.app), std::move(t.title)});
  }
  return out;
}

std::expected<nlohmann::json, std::string> list(const Desk& d) {
  auto content = shareable_content(d);
  if (!content) return std::unexpected(content.error());
  auto out = nlohmann::json::array();
  for (const auto& w : content->windows) {
    if (!w.on_screen) continue;
    auto t = describe(w);
    out.push_back({{"app", t.app},
                   {"frame",
                    {number_or_null(t.frame.x), number_or_null(t.frame.y),
                     number_or_null(t.frame.width), number_or_null(t.frame.height)}},
                   {"id", t.id},
                   {"layer", w.layer},
                   {"pid", t.pid},
                   {"title", t.title}});
  }
  return out;
}

}  // namespace window
