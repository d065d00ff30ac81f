#include "rt/runtime.hpp"

#include <sys/resource.h>

#include <csignal>

namespace rt {

namespace {
Runtime* g_current = nullptr;
}

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : blocking_pool(blocking_threads), work(asio::make_work_guard(io)) {
  threads.reserve(io_threads);
  for (unsigned i = 0; i < io_threads; ++i) threads.emplace_back([this] { io.run(); });
}

Runtime::~Runtime() {
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  blocking_pool.join();
  if (g_current == this) g_current = nullptr;
}

std::unique_ptr<Runtime> start(unsigned io_threads) {
  std::signal(SIGPIPE, SIG_IGN);
  // Every long-poll holds a connection; the default soft limit of 1024 descriptors would cap
  // them far below what the process may have.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (io_threads == 0) io_threads = std::max(2u, std::thread::hardware_concurrency());
  // Blocking work is short (window lists, file scans, helper programs), but several of it may
  // overlap with many io waits; a fixed pool of its own keeps it off the io threads.
  auto rt = std::make_unique<Runtime>(io_threads, std::max(4u, io_threads));
  g_current = rt.get();
  return rt;
}

Runtime& current() {
  return *g_current;
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

}  // namespace rt
