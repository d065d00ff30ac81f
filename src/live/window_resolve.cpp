#include "live/window_resolve.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "rt/out.hpp"

namespace window {

namespace {

// Whole names only, ASCII letters in any case, nothing else folded.
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

bool same_app(const platform::ContentWindow& w, std::string_view hint) {
  return w.app && ascii_iequal(w.app->name, hint);
}

std::string title_lower(const platform::ContentWindow& w) {
  return lowercase(w.title.value_or(""));
}

std::string title_of(const platform::ContentWindow& w) {
  return w.title.value_or("");
}

std::string app_of(const platform::ContentWindow& w) {
  return w.app ? w.app->name : std::string();
}

Resolved resolved(const platform::ContentWindow& w) {
  return {Source{Source::Window{w.id, w.frame}}, describe(w)};
}

std::expected<Resolved, std::string> screen(const Desk& d) {
  auto content = shareable_content(d);
  if (!content) return std::unexpected(content.error());
  if (content->displays.empty()) return std::unexpected("no display");
  const auto& disp = content->displays.front();
  return Resolved{Source{Source::Display{disp.id, disp.frame, disp.width, disp.height}},
                  Target{"Screen", "", disp.frame, 0, 0}};
}

// Selects a browser tab whose title holds the hint when none of the app's windows shows it.
void tab_phase(const std::string& app, const std::string& title, const Desk& d) {
  // Without an accessibility service no process has an element: the phase would list the
  // windows only to do nothing.
  if (!d.ax->available()) return;
  auto windows = real_windows(d);
  if (!windows) return;
  auto hint = lowercase(title);
  std::vector<std::int32_t> pids;
  for (const auto& w : *windows) {
    if (!same_app(w, app)) continue;
    if (title_lower(w).find(hint) != std::string::npos) return;
    if (std::find(pids.begin(), pids.end(), w.app->pid) == pids.end()) pids.push_back(w.app->pid);
  }
  for (auto pid : pids) {
    auto element = d.ax->application(pid);
    if (!element) continue;
    d.ax->set_timeout(*element, 1.0);
    std::vector<Tab> tabs;
    for (const auto& win : ax_children(*element, "AXWindows", d)) collect_tabs(win, 0, tabs, d);
    const Tab* chosen = nullptr;
    const Tab* last = nullptr;
    for (const auto& t : tabs) {
      if (t.title.find(hint) == std::string::npos) continue;
      last = &t;
      if (t.title.starts_with(hint)) chosen = &t;
    }
    if (chosen == nullptr) chosen = last;
    if (chosen == nullptr) continue;
    if (!d.ax->perform(chosen->element, "AXPress")) continue;
    rt::log("[window] selected tab \"{}\" for title {}", first_chars(chosen->title, 60),
            quoted(title));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return;
  }
}

}  // namespace

std::expected<Resolved, std::string> resolve_source(const TargetQuery& q, const Desk& d) {
  if (std::holds_alternative<TargetQuery::Screen>(q.v)) return screen(d);
  if (const auto* w = std::get_if<TargetQuery::Window>(&q.v)) {
    auto windows = real_windows(d);
    if (!windows) return std::unexpected(windows.error());
    for (const auto& cw : *windows)
      if (cw.id == w->id) return resolved(cw);
    return std::unexpected("that window is gone");
  }
  const auto& h = std::get<TargetQuery::Hints>(q.v);
  if (h.app && ascii_iequal(*h.app, "screen")) return screen(d);
  if (h.app && h.title) tab_phase(*h.app, *h.title, d);
  auto windows = real_windows(d);
  if (!windows) return std::unexpected(windows.error());
  auto app_ok = [&](const platform::ContentWindow& w) { return !h.app || same_app(w, *h.app); };

  if (h.title) {
    auto hint = lowercase(*h.title);
    for (const auto& w : *windows)
      if (app_ok(w) && title_lower(w).find(hint) != std::string::npos) return resolved(w);
  }
  auto recent_rank = [&](const platform::ContentWindow& w) {
    auto it = std::find(h.recent.begin(), h.recent.end(), w.id);
    return static_cast<std::size_t>(it - h.recent.begin());
  };
  for (bool with_app : {true, false}) {
    const platform::ContentWindow* best = nullptr;
    for (const auto& w : *windows) {
      if (recent_rank(w) == h.recent.size() || (with_app && !app_ok(w))) continue;
      if (best == nullptr || recent_rank(w) < recent_rank(*best)) best = &w;
    }
    if (best != nullptr) {
      rt::log("[window] using recently opened/changed window \"{}\" ({}) for app={} title={}",
              title_of(*best), app_of(*best), quoted_optional(h.app), quoted_optional(h.title));
      return resolved(*best);
    }
  }
  if (h.app) {
    for (const auto& w : *windows) {
      if (!same_app(w, *h.app)) continue;
      rt::log("[window] no title match for {}; using {}'s frontmost window \"{}\"",
              quoted_optional(h.title), app_of(w), title_of(w));
      return resolved(w);
    }
  }
  if (windows->empty()) return std::unexpected("no capturable window on screen");
  const auto& front = windows->front();
  if (h.app || h.title)
    rt::log("[window] no match for app={} title={}; using frontmost window \"{}\" ({})",
            quoted_optional(h.app), quoted_optional(h.title), title_of(front), app_of(front));
  return resolved(front);
}

void collect_tabs(const platform::AxElement& e, std::size_t depth, std::vector<Tab>& tabs,
                  const Desk& d) {
  auto role = ax_string(e, "AXRole", d);
  if (role == "AXRadioButton" && ax_string(e, "AXSubrole", d) == "AXTabButton") {
    tabs.push_back({lowercase(ax_string(e, "AXTitle", d).value_or("")), e});
    return;
  }
  if (role == "AXWebArea" || depth > 11) return;
  for (const auto& child : ax_children(e, "AXChildren", d)) collect_tabs(child, depth + 1, tabs, d);
}

std::vector<platform::AxElement> ax_children(const platform::AxElement& e, std::string_view attr,
                                             const Desk& d) {
  auto v = d.ax->attribute(e, attr);
  if (!v) return {};
  if (auto* items = std::get_if<std::vector<platform::AxElement>>(&*v)) return std::move(*items);
  return {};
}

std::optional<std::string> ax_string(const platform::AxElement& e, std::string_view attr,
                                     const Desk& d) {
  auto v = d.ax->attribute(e, attr);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
  return std::nullopt;
}

}  // namespace window
