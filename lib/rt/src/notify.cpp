#include "rt/notify.hpp"

namespace rt {

void Notify::notify() {
  std::lock_guard g(waiters_.mu);
  token_ = true;
  waiters_.wake_one_locked();
}

bool Notify::take() {
  std::lock_guard g(waiters_.mu);
  return std::exchange(token_, false);
}

awaitable<void> Notify::wait() {
  co_await wait_until(std::chrono::steady_clock::time_point::max());
}

awaitable<bool> Notify::wait_until(std::chrono::steady_clock::time_point deadline) {
  // A woken waiter can find the token gone (another wait took it first); it then parks again.
  for (;;) {
    if (take()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    Parked parked(waiters_, co_await asio::this_coro::executor, deadline);
    co_await parked.wait([this] { return !token_; });
  }
}

}  // namespace rt
