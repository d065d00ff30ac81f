// The daemon's memory of which capturable windows appeared or changed their title lately:
// a thread of its own lists them every 2 s, and session start asks which changed since
// shortly before the request was made, so that a window the agent just opened can be the
// target when nothing matches the request's title.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "live/window.hpp"

namespace window {

inline constexpr auto kWatchPeriod = std::chrono::seconds(2);

struct Seen {
  std::string title;
  // Milliseconds since the UNIX epoch of the poll that first saw the window or its latest
  // title; 0 for a window there since the first successful poll and never retitled.
  std::uint64_t at = 0;
};

struct WindowWatcher {
  std::mutex mu;  // guards seen
  std::map<std::uint32_t, Seen> seen;

  // Starts the polling thread (it runs until the process ends) with a handle of its own.
  // A thread that cannot start ends the process.
  static std::shared_ptr<WindowWatcher> spawn(Desk d = system_desk());

  // One successful poll's capturable windows, now.
  void update(const std::vector<platform::ContentWindow>& windows, bool first);
  // The same at a given time (milliseconds since the UNIX epoch).
  void update(const std::vector<platform::ContentWindow>& windows, bool first, std::uint64_t now);
  // Ids of windows changed at or after `since` (ms since the epoch), most recent first.
  std::vector<std::uint32_t> changed_since(std::uint64_t since);
};

}  // namespace window
