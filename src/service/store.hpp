// The request store: every request this daemon knows, each in a watch cell that wakes its
// waiters, with every creation and status change appended to history.jsonl.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/protocol.hpp"
#include "rt/watch.hpp"

namespace store {

using Cell = rt::WatchSender<protocol::Request>;
using Receiver = rt::WatchReceiver<protocol::Request>;

inline constexpr std::uint64_t kPendingMaxAgeMs = 86'400'000;
inline constexpr std::size_t kFinishedKept = 50;

struct Store {
  std::optional<std::filesystem::path> history;
  std::mutex mu;  // guards requests and every history append
  std::unordered_map<std::string, Cell> requests;
  std::atomic<std::uint64_t> seq{0};

  // Rebuilt from the history file (missing, unreadable or not UTF-8: empty).
  static std::unique_ptr<Store> with_history(std::filesystem::path path);

  protocol::Request create(const protocol::CreateRequest& body);
  std::optional<protocol::Request> get(std::string_view id);
  // Pending only, or all when `all`; newest created first.
  std::vector<protocol::Request> list(bool all);
  // Only a pending request changes (the first close wins); the request as it now stands.
  std::optional<protocol::Request> close(std::string_view id, protocol::Status status,
                                         std::optional<std::string> note,
                                         std::optional<std::string> answer);
  std::optional<Receiver> subscribe(std::string_view id);
  // Appends the request's history line; the caller holds mu.
  void record(const protocol::Request& r);
};

// "r_" + hex milliseconds + two hex digits of the counter's low byte.
std::string make_id(std::uint64_t now_ms, std::uint64_t counter);

// What a history text restores at `now`: the last line of each id, pending ones younger than
// 24 hours and the 50 most recently updated finished ones.
std::vector<protocol::Request> rebuild(std::string_view text, std::uint64_t now_ms);

}  // namespace store
