#include "live/window.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

namespace window {

namespace {

// The shortest decimal that reads back exactly, always with a fractional part.
std::string number(double v) {
  auto s = fmt::format("{}", v);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string debug(const Rect& r) {
  return fmt::format("Rect {{ x: {}, y: {}, width: {}, height: {} }}", number(r.x), number(r.y),
                     number(r.width), number(r.height));
}

const Desk& system_desk() {
  static const Desk desk{platform::desktop(), platform::accessibility()};
  return desk;
}

std::expected<platform::ShareableContent, std::string> shareable_content(const Desk& d) {
  if (!d.desktop->screen_capture_preflight()) return std::unexpected(std::string(kNotAllowed));
  auto content = d.desktop->shareable_content();
  if (!content)
    return std::unexpected(fmt::format("screen capture unavailable: {}", content.error()));
  return content;
}

std::vector<std::uint32_t> window_order(const Desk& d) {
  std::vector<std::uint32_t> order;
  auto list = d.desktop->window_list(true);
  if (!list) return order;
  for (const auto& e : *list)
    if (e.layer == 0) order.push_back(e.number);
  return order;
}

std::expected<std::vector<platform::ContentWindow>, std::string> real_windows(const Desk& d) {
  auto content = shareable_content(d);
  if (!content) return std::unexpected(content.error());
  auto order = window_order(d);
  std::vector<platform::ContentWindow> out;
  for (auto& w : content->windows) {
    // Comparisons with NaN are false, so a NaN side fails.
    if (w.on_screen && w.layer == 0 && w.frame.width >= 400 && w.frame.height >= 300)
      out.push_back(std::move(w));
  }
  std::unordered_map<std::uint32_t, std::size_t> rank;
  for (std::size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);
  auto position = [&](std::uint32_t id) {
    auto it = rank.find(id);
    return it == rank.end() ? order.size() : it->second;  // unlisted: after every listed one
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    bool ua = !a.title || a.title->empty(), ub = !b.title || b.title->empty();
    if (ua != ub) return !ua;
    return position(a.id) < position(b.id);
  });
  return out;
}

Target describe(const platform::ContentWindow& w) {
  Target t;
  if (w.app) {
    t.app = w.app->name;
    t.pid = w.app->pid;
  }
  t.title = w.title.value_or("");
  t.frame = w.frame;
  t.id = w.id;
  return t;
}

}  // namespace window
