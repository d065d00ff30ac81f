// The Claude Code hook: one event on standard input raises or withdraws a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rt/asio.hpp"

namespace hook {

// The hook's input; an absent key gives an empty text.
struct Event {
  std::string hook_event_name;
  std::string session_id;
  std::string cwd;
  std::string message;
  std::string notification_type;

  bool operator==(const Event&) const = default;
};

// Input that is not one JSON object whose five keys, where present, hold strings (each at
// most once) gives the empty event, as does text that is not UTF-8.
Event read_event(std::string_view text);

enum class Kind { Permission, Input, Idle, Other };

Kind kind(const Event& e);

// `hooks/{id}` in the state folder, the id kept to ASCII letters, digits and "-" so that no
// session id can name a file outside that folder. An id with none of those names the folder
// itself, where nothing can be read or written.
std::filesystem::path state_file(std::string_view session_id);

// The last component of the agent's working directory; empty for the root, ".." and "".
std::string project(std::string_view cwd);

// The create body for a notification that passed the filters.
std::string create_body(const Event& e, const std::optional<std::string>& app);

// What the filters ask about the world, each asked only once its filter is reached, so a
// notification stopped early runs no helper program and opens no display.
struct Probes {
  std::function<bool(std::string_view)> flag;
  // None when it cannot be known.
  std::function<std::optional<std::chrono::milliseconds>()> idle_time;
  std::function<std::optional<std::string>()> terminal_app;
};

struct Verdict {
  bool ring = false;
  // The terminal application that the terminal filter found, for the body.
  std::optional<std::string> app;
};

Verdict filter(Kind k, const Probes& probes);

// One step of the walk up the process tree: the standard output of
// `ps -o ppid=,comm= -p PID` for a process, as bytes; none when ps could not run.
using PsLine = std::function<std::optional<std::string>(std::uint32_t pid)>;
// The application that owns a window of the process, where this machine can tell.
using WindowApp = std::function<std::optional<std::string>(std::uint32_t pid)>;

std::optional<std::string> walk_to_terminal(std::uint32_t start, const PsLine& ps,
                                            const WindowApp& window_app);

// The walk from the hook's parent over this machine's processes and windows. Blocks: run it
// off the io threads.
std::optional<std::string> terminal_app();

// Cancels the request remembered in the state file, if any, and deletes the file.
rt::awaitable<void> withdraw(std::filesystem::path state);

rt::awaitable<void> handle(Event e);

rt::awaitable<void> run();

}  // namespace hook
