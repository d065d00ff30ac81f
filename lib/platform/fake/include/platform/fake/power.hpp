// A scripted display-sleep assertion for unit tests: takes succeed unless a failure code is
// queued, and every call is recorded so a test can check what was asked and in which order.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/power.hpp"

namespace platform::fake {

struct DisplaySleep final : platform::DisplaySleep {
  std::mutex mu;
  std::deque<std::int32_t> failures;  // return codes of the next takes, in order
  std::vector<std::string> calls;     // "take NAME", "release ID"
  std::set<std::uint32_t> held;
  std::size_t most_held = 0;       // the largest number of assertions held at once
  std::size_t stray_releases = 0;  // releases of ids that were not held
  std::uint32_t last_id = 0;

  std::expected<std::uint32_t, std::int32_t> take(std::string_view name) override;
  void release(std::uint32_t id) override;
};

}  // namespace platform::fake
