// The process's one asynchronous runtime: an io_context run by several threads, and a
// separate pool for blocking work so that no io thread ever blocks.
#pragma once

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "rt/asio.hpp"

namespace rt {

struct Runtime {
  asio::io_context io;
  asio::thread_pool blocking_pool;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  explicit Runtime(unsigned io_threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
};

// Builds the runtime (SIGPIPE ignored so writes to a closed pipe fail with EPIPE) and makes
// it the process's current one. io_threads 0 means one per hardware thread.
std::unique_ptr<Runtime> start(unsigned io_threads = 0);

// The runtime built by start(); it lives until the process ends.
Runtime& current();

// Runs a coroutine on the runtime and blocks the calling (main) thread until it finishes.
template <class T>
T block_on(Runtime& rt, awaitable<T> task) {
  auto fut = asio::co_spawn(rt.io, std::move(task), asio::use_future);
  return fut.get();
}

// Runs fn on the blocking pool and resumes the awaiting coroutine on its own executor.
template <class F>
auto blocking(F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Named before the co_await: g++ 12 destroys a lambda that owns captures twice when it is
  // built inside a co_await expression.
  auto job = [f = std::move(fn)]() mutable -> awaitable<R> { co_return f(); };
  co_return co_await asio::co_spawn(current().blocking_pool, std::move(job), use_awaitable);
}

// Sleeps without holding a thread.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace rt
