// Stay-awake: the display is kept from sleeping while a request is pending or, with the flag
// "stay_awake_while_agents" on, while coding agents have been working in the last ten
// minutes; and the lock test that session start makes before it streams anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/power.hpp"
#include "rt/asio.hpp"

namespace api {
struct App;
}

namespace power {

inline constexpr std::string_view kAssertionName = "Plovrane: keeping this Mac reachable";
inline constexpr auto kWatchPeriod = std::chrono::seconds(30);
inline constexpr auto kScanWindow = std::chrono::seconds(90);
inline constexpr auto kWorkingWindow = std::chrono::seconds(600);

struct StayAwake {
  // Held across each take-or-release decision and its system call, so that two overlapping
  // calls of apply never take or release twice.
  std::mutex mu;
  std::optional<std::uint32_t> assertion;  // guarded by mu
  // Written by create and close; read without ordering.
  std::atomic<bool> requests_pending{false};
  // Written only by the agent watcher.
  std::atomic<bool> agents_working{false};
  std::shared_ptr<platform::DisplaySleep> display = platform::display_sleep();

  // Holds the assertion exactly when a flag is set. Talks to the display: call it on the
  // blocking pool. A failed take logs its code and leaves nothing held; the next call tries
  // again.
  void apply();
};

// The agent watcher's own memory: when a scan last found activity (never cleared).
struct AgentWatch {
  std::optional<std::chrono::steady_clock::time_point> last_activity;
};

// One pass's decision after the flag was read and, when on, the scan ran: sets
// agents_working and logs the change, if any. Agents count as working for 600 whole seconds
// after the last pass whose scan found activity.
void note_agents(StayAwake& s, AgentWatch& w, bool on, bool found,
                 std::chrono::steady_clock::time_point now);

// Every 30 s for ever, the first pass at once: flag, scan, decision and apply. Never returns.
rt::awaitable<void> watch_agents(std::shared_ptr<api::App> app);

// Whether a watched agent file changed within `window` (at or after now minus the window):
// an entry of ~/.claude/projects or a "jsonl" file directly inside one, or a "jsonl" file
// directly inside today's or yesterday's local-date folder ~/.codex/sessions/YYYY/MM/DD.
// False without HOME. Reads the file system: run it on the blocking pool.
bool agents_active(std::chrono::seconds window);

// Whether the screen is locked or the session is not the one on the display. Talks to the
// display: run it on the blocking pool.
bool screen_locked();

}  // namespace power
