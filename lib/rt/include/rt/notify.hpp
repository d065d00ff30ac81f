// A wake-up token for one waiting coroutine: notify() from any thread, wait() without holding
// a thread. A notify that comes before the wait is kept (one token), so no wake-up is lost.
#pragma once

#include <chrono>
#include <memory>

#include "rt/asio.hpp"

namespace rt {

class Notify {
 public:
  Notify();
  void notify();
  awaitable<void> wait();
  // False when the deadline passed first.
  awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  asio::experimental::concurrent_channel<void(error_code)> ch_;
};

}  // namespace rt
