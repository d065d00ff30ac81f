#include "platform/desktop.hpp"

#include <cstdlib>

#include "xcb_walk.hpp"

namespace platform {

namespace {

// Each call makes its own connection: calls come from several threads, a connection costs
// well under a millisecond, and an X server that went away and came back is simply found
// again.
struct X11Desktop final : Desktop {
  bool screen_capture_preflight() override {
    auto x = x11::connect();
    if (!x) return false;
    // Opening is not enough: a server that accepts and then says nothing cannot be read.
    auto cookie = xcb_get_input_focus(x->c);
    auto* r = xcb_get_input_focus_reply(x->c, cookie, nullptr);
    bool ok = r != nullptr;
    std::free(r);
    return ok;
  }

  std::expected<ShareableContent, std::string> shareable_content() override {
    auto x = x11::connect();
    if (!x) return std::unexpected("the X display cannot be opened");
    auto snap = x11::snapshot(*x);
    if (!snap) return std::unexpected(snap.error());
    ShareableContent out;
    out.displays = std::move(snap->displays);
    out.windows.reserve(snap->windows.size());
    for (auto& w : snap->windows) {
      std::optional<OwningApp> app;
      if (w.app || w.pid) app = OwningApp{w.app.value_or(""), w.pid.value_or(0)};
      out.windows.push_back(
          {w.id, std::move(w.title), std::move(app), w.frame, w.on_screen, w.layer});
    }
    return out;
  }

  std::optional<std::vector<WindowListEntry>> window_list(bool exclude_desktop) override {
    auto x = x11::connect();
    if (!x) return std::nullopt;
    auto snap = x11::snapshot(*x);
    if (!snap) return std::nullopt;
    std::vector<WindowListEntry> out;
    for (auto& w : snap->windows) {
      if (!w.on_screen) continue;
      if (exclude_desktop && w.layer == kDesktopLayer) continue;
      out.push_back({w.id, std::move(w.app), w.pid, w.layer, w.alpha, w.frame});
    }
    return out;
  }

  std::optional<std::vector<AppWindow>> app_windows(std::int32_t pid) override {
    if (pid <= 0) return std::nullopt;
    auto x = x11::connect();
    if (!x) return std::nullopt;
    auto snap = x11::snapshot(*x);
    if (!snap) return std::nullopt;
    std::vector<AppWindow> out;
    for (auto& w : snap->windows) {
      // Menus and tooltips are not windows an application is raised by.
      if (w.pid != pid || w.override_redirect) continue;
      out.push_back({w.id, std::move(w.title), w.frame});
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  bool bring_app_forward(std::int32_t pid) override {
    if (pid <= 0) return false;
    auto x = x11::connect();
    if (!x) return false;
    auto snap = x11::snapshot(*x);
    if (!snap) return false;
    // The application's frontmost window that the user can see speaks for it.
    for (const auto& w : snap->windows)
      if (w.pid == pid && !w.override_redirect && w.viewable && w.layer >= 0)
        return x11::activate(*x, w.id, snap->window_manager);
    return false;
  }

  bool raise_window(std::uint32_t id) override {
    auto x = x11::connect();
    if (!x) return false;
    auto snap = x11::snapshot(*x);
    if (!snap) return false;
    return x11::activate(*x, id, snap->window_manager);
  }
};

}  // namespace

std::shared_ptr<Desktop> desktop() {
  static const auto instance = std::make_shared<X11Desktop>();
  return instance;
}

}  // namespace platform
