// Blocking work of the live session (window lists, capture set-up, accessibility walks) awaited
// from the peer task and session start, so that no io thread waits on the desktop.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "rt/runtime.hpp"

namespace session {

// Runs fn on the blocking pool; a job that throws gives its failure text.
template <class F>
rt::awaitable<std::expected<std::invoke_result_t<F>, std::string>> on_pool(F fn) {
  // Wrapped: the pool's result must be default-constructible, and not every result is.
  using R = std::invoke_result_t<F>;
  auto job = [f = std::move(fn)]() mutable { return std::optional<R>(f()); };
  try {
    co_return std::move(*co_await rt::blocking(std::move(job)));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("blocking job failed: ") + e.what());
  }
}

}  // namespace session
