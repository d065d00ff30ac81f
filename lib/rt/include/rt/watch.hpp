// A watch cell: the current value of something, a version counted at every change, and any
// number of receivers that read the value or wait (asynchronously, with a deadline) for the
// next change. The value sits behind its own reader-writer lock.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "rt/notify.hpp"

namespace rt {

template <class T>
struct WatchState {
  mutable std::shared_mutex value_mu;
  T value;
  std::mutex waiters_mu;
  unsigned long long version = 0;
  std::list<std::shared_ptr<Notify>> waiters;

  explicit WatchState(T v) : value(std::move(v)) {}
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard g(s_->waiters_mu);
    seen_ = s_->version;
  }

  T borrow() const {
    std::shared_lock g(s_->value_mu);
    return s_->value;
  }

  // Waits until a version newer than the last one seen exists, or until the deadline.
  // True when there was a change (it now counts as seen).
  awaitable<bool> changed_until(std::chrono::steady_clock::time_point deadline) {
    auto waker = std::make_shared<Notify>();
    {
      std::lock_guard g(s_->waiters_mu);
      if (s_->version != seen_) {
        seen_ = s_->version;
        co_return true;
      }
      s_->waiters.push_back(waker);
    }
    bool woken = co_await waker->wait_until(deadline);
    std::lock_guard g(s_->waiters_mu);
    // A waker still in the list was not taken by a change: remove it so it cannot pile up.
    if (!woken) {
      for (auto it = s_->waiters.begin(); it != s_->waiters.end(); ++it) {
        if (it->get() == waker.get()) {
          s_->waiters.erase(it);
          break;
        }
      }
    }
    bool changed = s_->version != seen_;
    seen_ = s_->version;
    co_return changed;
  }

 private:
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
  // new version and every waiting receiver is woken after the lock is released.
  template <class F>
  bool send_if_modified(F&& fn) {
    {
      std::unique_lock g(s_->value_mu);
      if (!fn(s_->value)) return false;
    }
    std::list<std::shared_ptr<Notify>> woken;
    {
      std::lock_guard g(s_->waiters_mu);
      ++s_->version;
      woken.swap(s_->waiters);
    }
    for (auto& w : woken) w->notify();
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
