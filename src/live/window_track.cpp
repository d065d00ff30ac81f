#include "live/window_track.hpp"

#include <unistd.h>

namespace window {

std::vector<Shown> shown_windows(const Desk& d) {
  std::vector<Shown> out;
  auto list = d.desktop->window_list(false);
  if (!list) return out;
  for (auto& e : *list) {
    if (!e.pid) continue;
    out.push_back(
        {e.owner.value_or(""), e.layer, e.alpha.value_or(1.0), e.bounds, e.number, *e.pid});
  }
  return out;
}

Overlays resident_overlays(const Desk& d) {
  Overlays out;
  for (const auto& s : shown_windows(d))
    if (s.layer != 0) out.insert(s.number);
  return out;
}

bool popups_in(const Shown& s, const Target& t, const Overlays& resident, std::int32_t own_pid) {
  const auto& [x, y, w, h] = s.bounds;
  const auto& [tx, ty, tw, th] = t.frame;
  auto l = s.layer;
  if (resident.contains(s.number) || s.pid == own_pid || !(s.alpha >= 0.01)) return false;
  if (!(x + w > tx && x < tx + tw && y + h > ty && y < ty + th)) return false;
  if (l >= 1 && h <= 40 && y <= 0) return false;
  if (l >= 1 ? !(w >= 8 && h >= 8) : !(w >= 80 && h >= 30)) return false;
  if (l == 0) {
    bool sheet = s.pid == t.pid && x >= tx && x + w <= tx + tw && y >= ty && y + h <= ty + th;
    if (!sheet && !(w * h < 0.6 * tw * th)) return false;
  }
  return true;
}

std::vector<Popup> popups(const Target& t, const Overlays& resident, const Desk& d) {
  std::vector<Popup> out;
  if (t.id == 0) return out;
  auto own = static_cast<std::int32_t>(::getpid());
  for (const auto& s : shown_windows(d)) {
    if (s.number == t.id) break;
    if (popups_in(s, t, resident, own)) out.push_back({s.owner, s.bounds});
  }
  return out;
}

}  // namespace window
