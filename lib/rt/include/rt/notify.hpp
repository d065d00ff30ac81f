// A wake-up token for one waiting coroutine: notify() from any thread, wait() without holding
// a thread. A notify that comes before the wait is kept (one token), so no wake-up is lost.
#pragma once

#include <chrono>

#include "rt/wait_list.hpp"

namespace rt {

class Notify {
 public:
  void notify();
  awaitable<void> wait();
  // False when the deadline passed first.
  awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  // Takes the token under the list's mutex.
  bool take();

  WaitList waiters_;
  bool token_ = false;  // guarded by waiters_.mu
};

}  // namespace rt
