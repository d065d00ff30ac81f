// The daemon's only view of the owner's Tailscale network: the Mac's own node (address, host
// name, owning login) from the Tailscale command line, and who a calling peer is, asked of the
// same program and remembered for five minutes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "rt/asio.hpp"
#include "rt/watch.hpp"

namespace tailscale {

// Looked up in this order at every use; any file counts, executable or not.
inline constexpr std::array<std::string_view, 4> kCliPaths{
    "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
    "/usr/local/bin/tailscale",
    "/opt/homebrew/bin/tailscale",
    "/usr/bin/tailscale",
};

inline constexpr std::chrono::seconds kCliLimit{5};
inline constexpr std::chrono::seconds kWhoisMaxAge{300};
// A known node survives this many failed status queries in a row.
inline constexpr std::uint32_t kFailuresTolerated = 3;

std::optional<std::filesystem::path> cli();

// Runs the program with the arguments for at most kCliLimit: its standard output on a normal
// exit with code 0, otherwise an error text (the operating system's message when it cannot be
// started, the time-out text, or its trimmed standard error).
rt::awaitable<std::expected<std::string, std::string>> run_cli(std::filesystem::path program,
                                                               std::vector<std::string> args);

struct Node {
  std::string host;
  std::string owner;
  asio::ip::address ip;  // always IPv4

  bool operator==(const Node&) const = default;
};

// The Tailscale part of the status body.
struct TailscaleStatus {
  bool ok = false;
  std::optional<std::string> ip;
  std::optional<std::string> host;
  std::optional<std::string> owner;
  std::optional<std::string> error;
};

// Keys "ok", "ip", "host", "owner", then "error" only when there is one.
nlohmann::ordered_json to_json(const TailscaleStatus& s);

// What one status query says.
struct Down {
  std::string error;  // Tailscale is definitely not usable: the node ends at once
};
struct Failed {
  std::string error;  // the query itself went wrong: a known node may outlive it
};
using Probe = std::variant<Node, Down, Failed>;

// Reads the output of "status --json" (any JSON the program prints; unknown keys are ignored).
Probe read_status(std::string_view output);

rt::awaitable<Probe> probe(const std::optional<std::filesystem::path>& program);

struct WhoisEntry {
  std::chrono::steady_clock::time_point asked;
  std::optional<std::string> login;
};

// One `whois` run in progress. Callers who ask about the same address meanwhile wait for its
// answer instead of starting a program each: a burst of calls from a new address costs one run.
struct WhoisFlight {
  struct Outcome {
    bool asked = false;  // false: the run was abandoned before the program answered
    std::optional<std::string> login;
  };
  // Set once, when the run has ended.
  rt::WatchSender<std::optional<Outcome>> done{std::nullopt};
};

// How long a caller waits on others' runs before it counts as no answer: a run is bounded by
// kCliLimit, so this only guards against a runtime that never lets one finish.
inline constexpr std::chrono::seconds kWhoisWaitLimit = 2 * kCliLimit;

// Created once by the daemon; each part guards itself, and no operation holds two of these
// locks at once.
struct Tailscale {
  mutable std::shared_mutex node_mu;
  std::optional<Node> current;  // the Mac's node while Tailscale is up

  mutable std::mutex last_error_mu;
  std::optional<std::string> last_error = "Tailscale status unknown";

  std::mutex whois_mu;
  // Keyed by the peer's address as text; failures are kept too, and nothing is ever removed.
  std::unordered_map<std::string, WhoisEntry> whois_cache;
  // The runs in progress, by the same key; an entry leaves when its run ends.
  std::unordered_map<std::string, std::shared_ptr<WhoisFlight>> whois_flights;

  std::atomic<std::uint32_t> failures{0};

  // Queries the status once; true when the node appeared, vanished or changed. Never called
  // by two tasks at once.
  rt::awaitable<bool> refresh();
  // A copy of the current node.
  std::optional<Node> node() const;
  TailscaleStatus status() const;
  // The login behind the peer's address, none when it cannot be told.
  rt::awaitable<std::optional<std::string>> whois(asio::ip::address peer);
};

// Applies one status query's outcome; true when the node changed.
bool apply(Tailscale& ts, Probe outcome);

namespace detail {

// The operations above with the program given instead of looked up, and the time limit given.
rt::awaitable<std::expected<std::string, std::string>> run_cli(std::filesystem::path program,
                                                               std::vector<std::string> args,
                                                               std::chrono::seconds limit);
rt::awaitable<bool> refresh(Tailscale& ts, std::optional<std::filesystem::path> program);
rt::awaitable<std::optional<std::string>> whois(Tailscale& ts, asio::ip::address peer,
                                                std::optional<std::filesystem::path> program);

}  // namespace detail

}  // namespace tailscale
