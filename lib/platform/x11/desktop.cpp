#include "platform/desktop.hpp"

#include <cstdlib>
#include <mutex>

#include "xcb_walk.hpp"

namespace platform {

namespace {

// One connection serves every call from every thread (XCB is thread-safe), so a call costs
// only its own round trips. A connection the server dropped (it went away, or was restarted)
// is replaced on the next call; a call that found it broken is tried once more on a fresh one.
struct X11Desktop final : Desktop {
  std::mutex mu;  // guards conn
  std::shared_ptr<x11::XcbConnection> conn;

  std::shared_ptr<x11::XcbConnection> connection(bool fresh) {
    std::lock_guard lock(mu);
    if (fresh || !conn || conn->broken()) conn = x11::connect();
    return conn;
  }

  // f(connection) with one more try on a fresh connection when the first was found broken.
  template <class F>
  auto with_connection(F f) -> std::optional<decltype(f(std::declval<x11::XcbConnection&>()))> {
    for (bool fresh : {false, true}) {
      auto x = connection(fresh);
      if (!x) return std::nullopt;
      auto result = f(*x);
      if (!x->broken()) return result;
    }
    return std::nullopt;
  }

  bool screen_capture_preflight() override {
    // Reachable is not enough: a server that accepts and then says nothing cannot be read.
    return with_connection([](x11::XcbConnection& x) {
             auto* r = xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr);
             bool ok = r != nullptr;
             std::free(r);
             return ok;
           })
        .value_or(false);
  }

  std::optional<x11::Snapshot> snapshot() {
    auto snap = with_connection([](x11::XcbConnection& x) { return x11::snapshot(x); });
    if (!snap || !*snap) return std::nullopt;
    return std::move(**snap);
  }

  std::expected<ShareableContent, std::string> shareable_content() override {
    auto snap = with_connection([](x11::XcbConnection& x) { return x11::snapshot(x); });
    if (!snap) return std::unexpected("the X display cannot be opened");
    if (!*snap) return std::unexpected(snap->error());
    return content_of(std::move(**snap));
  }

  static ShareableContent content_of(x11::Snapshot&& snap) {
    ShareableContent out;
    out.displays = std::move(snap.displays);
    out.windows.reserve(snap.windows.size());
    for (auto& w : snap.windows) {
      std::optional<OwningApp> app;
      if (w.app || w.pid) app = OwningApp{w.app.value_or(""), w.pid.value_or(0)};
      out.windows.push_back(
          {w.id, std::move(w.title), std::move(app), w.frame, w.on_screen, w.layer});
    }
    return out;
  }

  std::optional<std::vector<WindowListEntry>> window_list(bool exclude_desktop) override {
    auto snap = snapshot();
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
    auto snap = snapshot();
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
    auto snap = snapshot();
    if (!snap) return false;
    // The application's frontmost window that the user can see speaks for it.
    for (const auto& w : snap->windows)
      if (w.pid == pid && !w.override_redirect && w.viewable && w.layer >= 0)
        return activate(w.id, snap->window_manager);
    return false;
  }

  bool activate(std::uint32_t id, bool window_manager) {
    return with_connection(
               [&](x11::XcbConnection& x) { return x11::activate(x, id, window_manager); })
        .value_or(false);
  }

  bool raise_window(std::uint32_t id) override {
    auto x = connection(false);
    if (!x) return false;
    return activate(id, x11::manager_runs(*x));
  }
};

}  // namespace

std::shared_ptr<Desktop> desktop() {
  static const auto instance = std::make_shared<X11Desktop>();
  return instance;
}

}  // namespace platform
