#include "live/window_watcher.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "rt/out.hpp"

namespace window {

namespace {

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void poll_forever(std::shared_ptr<WindowWatcher> w, Desk d) {
  bool first = true;
  for (;;) {
    // Listed before the lock is taken: only the map operations hold it.
    if (auto windows = real_windows(d)) {
      w->update(*windows, first);
      first = false;
    }
    std::this_thread::sleep_for(kWatchPeriod);
  }
}

}  // namespace

std::shared_ptr<WindowWatcher> WindowWatcher::spawn(Desk d) {
  auto w = std::make_shared<WindowWatcher>();
  try {
    std::thread(poll_forever, w, std::move(d)).detach();
  } catch (const std::system_error& e) {
    rt::err_line(fmt::format("cannot start the window watcher: {}", e.what()));
    rt::exit_now(1);
  }
  return w;
}

void WindowWatcher::update(const std::vector<platform::ContentWindow>& windows, bool first) {
  update(windows, first, now_ms());
}

void WindowWatcher::update(const std::vector<platform::ContentWindow>& windows, bool first,
                           std::uint64_t now) {
  std::set<std::uint32_t> ids;
  for (const auto& w : windows) ids.insert(w.id);
  std::lock_guard lock(mu);
  std::erase_if(seen, [&](const auto& e) { return !ids.contains(e.first); });
  for (const auto& w : windows) {
    auto title = w.title.value_or("");
    auto it = seen.find(w.id);
    if (it == seen.end())
      seen.emplace(w.id, Seen{std::move(title), first ? 0 : now});
    else if (it->second.title != title)
      it->second = Seen{std::move(title), now};
  }
}

std::vector<std::uint32_t> WindowWatcher::changed_since(std::uint64_t since) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> hits;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, s] : seen)
      if (s.at != 0 && s.at >= since) hits.push_back({s.at, id});
  }
  std::sort(hits.begin(), hits.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::uint32_t> out;
  for (const auto& h : hits) out.push_back(h.second);
  return out;
}

}  // namespace window
