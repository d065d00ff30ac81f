#include "live/window_ops.hpp"

#include <cmath>

#include <fmt/format.h>

namespace window {

namespace {

bool within(const Rect& a, const Rect& b, double slack) {
  return std::fabs(a.x - b.x) <= slack && std::fabs(a.y - b.y) <= slack &&
         std::fabs(a.width - b.width) <= slack && std::fabs(a.height - b.height) <= slack;
}

}  // namespace

std::expected<void, std::string> raise(const Target& t, const Desk& d) {
  auto windows = d.desktop->app_windows(t.pid);
  if (!windows) return std::unexpected("no accessibility element for app");
  d.desktop->bring_app_forward(t.pid);
  const platform::AppWindow* chosen = nullptr;
  const platform::AppWindow* by_frame = nullptr;
  for (const auto& w : *windows) {
    if (!t.title.empty() && w.title == t.title) {
      chosen = &w;
      break;
    }
    if (by_frame == nullptr && w.frame && within(*w.frame, t.frame, 2.0)) by_frame = &w;
  }
  if (chosen == nullptr) chosen = by_frame;
  if (chosen == nullptr && t.title.empty() && !windows->empty()) chosen = &windows->front();
  if (chosen == nullptr)
    return std::unexpected(fmt::format("window \"{}\" not found via Accessibility", t.title));
  if (!d.desktop->raise_window(chosen->id))
    return std::unexpected("AXRaise failed (is Accessibility granted?)");
  return {};
}

std::optional<platform::ContentDisplay> region_on_display(
    const std::vector<platform::ContentDisplay>& displays, const Rect& region) {
  for (const auto& d : displays) {
    const auto& f = d.frame;
    if (region.x >= f.x && region.y >= f.y && region.x + region.width <= f.x + f.width &&
        region.y + region.height <= f.y + f.height)
      return d;
  }
  return std::nullopt;
}

std::optional<Rect> current_frame(std::uint32_t id, const Desk& d) {
  auto content = shareable_content(d);
  if (!content) return std::nullopt;
  for (const auto& w : content->windows)
    if (w.id == id) return w.frame;
  return std::nullopt;
}

}  // namespace window
