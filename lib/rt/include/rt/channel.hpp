// Unbounded multi-producer channel and one-shot channel. Sending never blocks; the receiver
// waits asynchronously (or, for threads outside the runtime, with a blocking receive).
// A receive answers nothing (std::nullopt) once every sender is gone and the queue is empty.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/notify.hpp"

namespace rt {

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_gone = false;
  Notify wake;
  // A second wake-up for a receiver that waits on several sources at once; guarded by mu.
  std::shared_ptr<Notify> also;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard g(s_->mu);
    ++s_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::shared_ptr<Notify> also;
    {
      std::lock_guard g(s_->mu);
      --s_->senders;
      also = s_->also;
    }
    s_->cv.notify_all();
    s_->wake.notify();
    if (also) also->notify();
  }

  // Whether the receiver still takes values.
  bool receiver_alive() const {
    std::lock_guard g(s_->mu);
    return !s_->receiver_gone;
  }

  // False when the receiver is gone; the value is dropped.
  bool send(T v) const {
    std::shared_ptr<Notify> also;
    {
      std::lock_guard g(s_->mu);
      if (s_->receiver_gone) return false;
      s_->queue.push_back(std::move(v));
      also = s_->also;
    }
    s_->cv.notify_one();
    s_->wake.notify();
    if (also) also->notify();
    return true;
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    s_->receiver_gone = true;
    s_->queue.clear();
  }

  awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv_or_closed()) co_return std::move(*v);
      co_await s_->wake.wait();
    }
  }

  std::optional<T> recv_blocking() {
    std::unique_lock g(s_->mu);
    s_->cv.wait(g, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard g(s_->mu);
    return pop_locked();
  }

  // Whether every sender is gone and nothing is queued.
  bool closed() const {
    std::lock_guard g(s_->mu);
    return s_->queue.empty() && s_->senders == 0;
  }

  // Also wakes `n` on every send and when the last sender goes, so that one coroutine can
  // wait on this channel beside other sources; it then takes values with try_recv().
  void also_notify(std::shared_ptr<Notify> n) {
    std::lock_guard g(s_->mu);
    s_->also = std::move(n);
  }

 private:
  // Outer empty: nothing yet, keep waiting. Inner empty: closed.
  std::optional<std::optional<T>> try_recv_or_closed() {
    std::lock_guard g(s_->mu);
    if (!s_->queue.empty() || s_->senders == 0) return pop_locked();
    return std::nullopt;
  }

  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }

  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// One value, once. The receiver gets nothing if the sender is dropped without sending.
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  Notify wake;
};

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  ~OneShotSender() {
    if (s_) close();
  }

  void send(T v) {
    if (!s_) return;
    {
      std::lock_guard g(s_->mu);
      s_->value = std::move(v);
    }
    close();
  }

 private:
  void close() {
    {
      std::lock_guard g(s_->mu);
      s_->sender_gone = true;
    }
    s_->wake.notify();
    s_.reset();
  }
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}

  awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard g(s_->mu);
        if (s_->sender_gone) co_return std::move(s_->value);
      }
      co_await s_->wake.wait();
    }
  }

  // True once the sender has sent or is gone.
  bool ready() const {
    std::lock_guard g(s_->mu);
    return s_->sender_gone;
  }

 private:
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace rt
