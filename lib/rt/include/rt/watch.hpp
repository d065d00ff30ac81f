// A watch cell: the current value of something, a version counted at every change, and any
// number of receivers that read the value or wait (asynchronously, with a deadline) for the
// next change. The value sits behind its own reader-writer lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "rt/wait_list.hpp"

namespace rt {

template <class T>
struct WatchState {
  mutable std::shared_mutex value_mu;
  T value;
  WaitList waiters;
  // Changed under waiters.mu, so that a waiter about to park sees every change; read without it
  // by waiters that only look.
  std::atomic<unsigned long long> version{0};

  explicit WatchState(T v) : value(std::move(v)) {}
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<WatchState<T>> s)
      : s_(std::move(s)), seen_(s_->version.load(std::memory_order_acquire)) {}

  T borrow() const {
    std::shared_lock g(s_->value_mu);
    return s_->value;
  }

  // Waits until a version newer than the last one seen exists, until the deadline, or until
  // `stop` is requested (whoever wanted the outcome has gone). True when there was a change (it
  // now counts as seen).
  awaitable<bool> changed_until(std::chrono::steady_clock::time_point deadline,
                                std::stop_token stop = {}) {
    for (;;) {
      if (take_change()) co_return true;
      if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) co_return false;
      Parked parked(s_->waiters, co_await asio::this_coro::executor, deadline);
      // Declared after `parked`, so gone first: its destructor waits out a wake in progress.
      std::stop_callback on_stop(stop, [&parked] { parked.wake(); });
      // The stop is looked at again under the list's mutex: one requested since the check
      // above ends the wait at once, one requested later finds the entry parked.
      co_await parked.wait([this, &stop] {
        return s_->version.load(std::memory_order_relaxed) == seen_ && !stop.stop_requested();
      });
    }
  }

 private:
  bool take_change() {
    auto now = s_->version.load(std::memory_order_acquire);
    if (now == seen_) return false;
    seen_ = now;
    return true;
  }

  std::shared_ptr<WatchState<T>> s_;
  unsigned long long seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<WatchState<T>>(std::move(initial))) {}

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

  T borrow() const {
    std::shared_lock g(s_->value_mu);
    return s_->value;
  }

  // Calls fn on the value under the write lock; when fn returns true the change counts as a
  // new version and every waiting receiver is woken after the value's lock is released.
  template <class F>
  bool send_if_modified(F&& fn) {
    {
      std::unique_lock g(s_->value_mu);
      if (!fn(s_->value)) return false;
    }
    std::lock_guard g(s_->waiters.mu);
    s_->version.fetch_add(1, std::memory_order_release);
    s_->waiters.wake_all_locked();
    return true;
  }

  void send(T v) {
    send_if_modified([&](T& cur) {
      cur = std::move(v);
      return true;
    });
  }

 private:
  std::shared_ptr<WatchState<T>> s_;
};

}  // namespace rt
