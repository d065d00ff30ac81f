#include "service/power.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/net.hpp"
#include "rt/out.hpp"
#include "rt/runtime.hpp"
#include "service/api.hpp"

namespace power {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// Following symbolic links, as a link to a recently written file is activity too.
bool modified_since(const std::string& path, SysTime cutoff) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto mtime = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return mtime >= cutoff;
}

bool has_jsonl_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // A name that only begins with a dot has no extension.
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "jsonl";
}

// Calls fn with each entry's name in listing order until it answers true.
template <class F>
bool any_entry(const std::string& dir, F fn) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool hit = false;
  while (!hit) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    hit = fn(name);
  }
  ::closedir(d);
  return hit;
}

// One level only: sub-folders are not entered.
bool folder_has_recent_jsonl(const std::string& dir, SysTime cutoff) {
  return any_entry(dir, [&](std::string_view name) {
    return has_jsonl_extension(name) && modified_since(dir + "/" + std::string(name), cutoff);
  });
}

std::optional<std::string> local_date_path(std::time_t t) {
  if (t < 0) t = 0;
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return fmt::format("{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

void StayAwake::apply() {
  bool wanted = requests_pending.load(std::memory_order_relaxed) ||
                agents_working.load(std::memory_order_relaxed);
  std::lock_guard lock(mu);
  if (wanted && !assertion) {
    auto id = display->take(kAssertionName);
    if (id)
      assertion = *id;
    else
      rt::log("[power] could not keep the display awake ({})", id.error());
  } else if (!wanted && assertion) {
    display->release(*assertion);
    assertion.reset();
  }
}

void note_agents(StayAwake& s, AgentWatch& w, bool on, bool found,
                 std::chrono::steady_clock::time_point now) {
  if (on && found) w.last_activity = now;
  bool working = false;
  if (on && w.last_activity) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *w.last_activity);
    working = whole < kWorkingWindow;
  }
  bool was = s.agents_working.exchange(working, std::memory_order_relaxed);
  if (was == working) return;
  if (working)
    rt::log("[power] agents working: keeping the display awake");
  else
    rt::log("[power] agents idle: the display may sleep again");
}

rt::awaitable<void> watch_agents(std::shared_ptr<api::App> app) {
  AgentWatch w;
  for (;;) {
    // The flags file, the scan and the display calls all block: none of it on an io thread.
    bool on = false;
    try {
      on = co_await rt::blocking([] { return net::flag("stay_awake_while_agents", false); });
    } catch (const std::exception&) {
    }
    bool found = false;
    if (on) {
      try {
        found = co_await rt::blocking([] { return agents_active(kScanWindow); });
      } catch (const std::exception&) {
        // A failed scan leaves the time of the last activity as it was.
      }
    }
    note_agents(app->stay_awake, w, on, found, std::chrono::steady_clock::now());
    try {
      // By reference: g++ 12 destroys the captures of a lambda temporary inside co_await
      // twice, and `app` outlives the wait anyway.
      co_await rt::blocking([&app] { app->stay_awake.apply(); });
    } catch (const std::exception&) {
    }
    co_await rt::sleep_for(kWatchPeriod);
  }
}

bool agents_active(std::chrono::seconds window) {
  const char* home = std::getenv("HOME");
  // An empty HOME would mean the working directory, which holds no agent's sessions.
  if (home == nullptr || *home == '\0') return false;
  auto now = std::chrono::system_clock::now();
  auto cutoff = now - window;
  std::string base = home;

  std::string projects = base + "/.claude/projects";
  bool hit = any_entry(projects, [&](std::string_view name) {
    std::string entry = projects + "/" + std::string(name);
    return modified_since(entry, cutoff) || folder_has_recent_jsonl(entry, cutoff);
  });
  if (hit) return true;

  std::string sessions = base + "/.codex/sessions/";
  auto today = std::chrono::system_clock::to_time_t(now);
  for (auto day : {today, today - 86'400}) {
    auto dated = local_date_path(day);
    if (dated && folder_has_recent_jsonl(sessions + *dated, cutoff)) return true;
  }
  return false;
}

bool screen_locked() {
  return platform::screen_locked();
}

}  // namespace power
