// Coroutines parked on a condition that other threads change, each until it is woken or its own
// deadline passes. A parked coroutine is nothing but a timer wait that a waker cancels, so ten
// thousand of them cost ten thousand timers: no thread, channel or child task each.
//
// The list's mutex also guards the caller's condition. The condition is looked at again under
// that mutex at the moment of parking, so a change made after the caller's own check and before
// the timer wait starts ends the wait at once instead of being missed.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "rt/asio.hpp"

namespace rt {

struct WaitList;

// One parked coroutine. Lives in the waiting coroutine's own frame, for one wait.
struct Parked {
  Parked(WaitList& l, const asio::any_io_executor& ex,
         std::chrono::steady_clock::time_point deadline)
      : list(l), timer(ex, deadline) {}
  // Leaves the list if still on it: after a deadline, or when the coroutine is destroyed while
  // parked (its runtime stopping).
  ~Parked();
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // To be awaited once: parks until a waker takes it or the deadline passes, unless
  // `keep_waiting()`, called under the list's mutex just before parking, says no. Says nothing
  // about why it ended: the caller looks at its condition (and the clock) again.
  template <class Pred>
  auto wait(Pred keep_waiting);

  // Ends the wait now if it is parked: what a stop request calls, from any thread.
  void wake();

  WaitList& list;
  asio::steady_timer timer;
  Parked* prev = nullptr;  // guarded by list.mu
  Parked* next = nullptr;  // guarded by list.mu
  // Set under list.mu. A waker clears it only once it is done with this entry (timer cancelled),
  // so an entry seen cleared may be destroyed without taking the mutex: ten thousand woken
  // coroutines do not queue on the mutex behind the waker still walking the list.
  std::atomic<bool> listed{false};
};

struct WaitList {
  std::mutex mu;
  Parked* head = nullptr;  // guarded by mu
  Parked* tail = nullptr;  // guarded by mu

  // The caller holds mu and Parked entries stay valid while it does: an entry's owner takes mu
  // before destroying one that is still listed.
  void push_locked(Parked& p) {
    p.prev = tail;
    p.next = nullptr;
    (tail ? tail->next : head) = &p;
    tail = &p;
    p.listed.store(true, std::memory_order_relaxed);
  }
  void unlink_locked(Parked& p) {
    (p.prev ? p.prev->next : head) = p.next;
    (p.next ? p.next->prev : tail) = p.prev;
    p.prev = p.next = nullptr;
  }
  void wake_all_locked() {
    while (head != nullptr) wake_one_locked();
  }
  // False when nobody is parked.
  bool wake_one_locked() {
    if (head == nullptr) return false;
    wake_locked(*head);
    return true;
  }
  void wake_locked(Parked& p) {
    unlink_locked(p);
    p.timer.cancel();
    p.listed.store(false, std::memory_order_release);
  }
};

inline Parked::~Parked() {
  if (!listed.load(std::memory_order_acquire)) return;
  std::lock_guard g(list.mu);
  if (!listed.load(std::memory_order_relaxed)) return;
  list.unlink_locked(*this);
  listed.store(false, std::memory_order_relaxed);
}

inline void Parked::wake() {
  std::lock_guard g(list.mu);
  if (listed.load(std::memory_order_relaxed)) list.wake_locked(*this);
}

// Not a coroutine itself: a parked wait holds no frame beyond the one Asio makes for any
// awaited operation.
template <class Pred>
auto Parked::wait(Pred keep_waiting) {
  // Once the timer wait has started, the coroutine may resume on another thread and end this
  // entry's life, so starting the wait is the last thing done with it. A listed entry's owner
  // takes the mutex before leaving, so releasing the mutex afterwards is still safe.
  auto start = [this, keep_waiting](auto handler) {
    {
      std::lock_guard g(list.mu);
      if (keep_waiting()) {
        list.push_locked(*this);
        timer.async_wait(std::move(handler));
        return;
      }
    }
    // The condition changed since the caller looked: end at once.
    timer.expires_at(std::chrono::steady_clock::time_point::min());
    timer.async_wait(std::move(handler));
  };
  auto token = asio::as_tuple(use_awaitable);
  return asio::async_initiate<decltype(token), void(error_code)>(std::move(start), token);
}

}  // namespace rt
