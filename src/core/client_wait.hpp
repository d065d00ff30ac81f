// The client side of waiting on a request, shared by the request command and the MCP tools:
// each long-poll asks for the time left to the client's deadline, and transport errors are
// retried every 2 s until more than 60 s have passed since the first one.
#pragma once

#include <chrono>
#include <cstdint>

namespace client_wait {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto kRetryEvery = 2s;
inline constexpr auto kRetryFor = 60s;

// timeout_s of one wait call: the whole seconds left, at least 1. Rounded up, so the moments
// spent between taking the deadline and sending the call don't turn a 300 s wait into a
// request for 299 s.
inline std::uint64_t round_timeout(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 1;
  auto whole = std::chrono::ceil<std::chrono::seconds>(left).count();
  return whole < 1 ? 1 : static_cast<std::uint64_t>(whole);
}

inline bool gives_up(Clock::duration since_first_failure) {
  return since_first_failure > kRetryFor;
}

}  // namespace client_wait
