#include "platform/fake/desktop.hpp"

namespace platform::fake {

bool Desktop::screen_capture_preflight() {
  std::lock_guard lock(mu);
  return granted;
}

std::expected<ShareableContent, std::string> Desktop::shareable_content() {
  std::lock_guard lock(mu);
  if (content_error) return std::unexpected(*content_error);
  ShareableContent c;
  c.displays = displays;
  for (const auto& w : windows)
    c.windows.push_back({w.id, w.title, w.app, w.frame, w.on_screen, w.layer});
  return c;
}

std::optional<std::vector<WindowListEntry>> Desktop::window_list(bool exclude_desktop) {
  std::lock_guard lock(mu);
  if (!list_available) return std::nullopt;
  std::vector<WindowListEntry> out;
  for (const auto& w : windows) {
    if (!w.on_screen || (exclude_desktop && w.layer == kDesktopLayer)) continue;
    WindowListEntry e{w.id, std::nullopt, std::nullopt, w.layer, w.alpha, w.frame};
    if (w.app) {
      e.owner = w.app->name;
      e.pid = w.app->pid;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<AppWindow>> Desktop::app_windows(std::int32_t pid) {
  std::lock_guard lock(mu);
  auto it = apps.find(pid);
  if (it == apps.end()) return std::nullopt;
  return it->second;
}

bool Desktop::bring_app_forward(std::int32_t pid) {
  std::lock_guard lock(mu);
  actions.push_back("forward " + std::to_string(pid));
  return apps.contains(pid);
}

bool Desktop::raise_window(std::uint32_t id) {
  std::lock_guard lock(mu);
  actions.push_back("raise " + std::to_string(id));
  return !refuse_raise.contains(id);
}

namespace {

const AxNode& node(const AxElement& e) {
  return *static_cast<const AxNode*>(e.ref.get());
}

}  // namespace

std::optional<AxElement> Accessibility::application(std::int32_t pid) {
  std::lock_guard lock(mu);
  auto it = applications.find(pid);
  if (it == applications.end()) return std::nullopt;
  return AxElement{it->second};
}

void Accessibility::set_timeout(const AxElement& app, double seconds) {
  std::lock_guard lock(mu);
  for (const auto& [pid, n] : applications)
    if (n.get() == app.ref.get()) timeouts.push_back({pid, seconds});
}

std::optional<AxValue> Accessibility::attribute(const AxElement& e, std::string_view name) {
  std::lock_guard lock(mu);
  ++reads;
  const auto& n = node(e);
  if (auto s = n.strings.find(name); s != n.strings.end()) return AxValue{s->second};
  if (auto l = n.lists.find(name); l != n.lists.end()) {
    std::vector<AxElement> items;
    for (const auto& child : l->second) items.push_back({child});
    return AxValue{std::move(items)};
  }
  if (auto el = n.elements.find(name); el != n.elements.end())
    return AxValue{AxElement{el->second}};
  if (auto u = n.urls.find(name); u != n.urls.end()) return AxValue{AxUrl{u->second}};
  return std::nullopt;
}

bool Accessibility::perform(const AxElement& e, std::string_view action) {
  std::lock_guard lock(mu);
  const auto& n = node(e);
  presses.push_back(n.name + " " + std::string(action));
  return !n.press_fails;
}

bool Accessibility::set_attribute(const AxElement& e, std::string_view name, bool value) {
  std::lock_guard lock(mu);
  settings.push_back(node(e).name + " " + std::string(name) + (value ? " true" : " false"));
  return true;
}

}  // namespace platform::fake
