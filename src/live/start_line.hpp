// The order of session starts. The slot holds one session, so of offers that come together only
// the newest can keep it: every offer takes a number when it is handed to the start, starts run
// one at a time, and a start gives up as soon as a newer offer has come, before it opens
// anything. A burst of offers then opens one capture and one encoder, not one each.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "rt/notify.hpp"

namespace session {

struct StartLine {
  std::mutex mu;             // guards latest and busy
  std::uint64_t latest = 0;  // the newest offer's number
  bool busy = false;         // a start holds the turn
  rt::Notify freed;          // a turn was given back
};

// The turn of one start; given back when dropped, however the start ended.
class StartTurn {
 public:
  explicit StartTurn(StartLine& line) : line_(&line) {}
  StartTurn(StartTurn&& o) noexcept : line_(std::exchange(o.line_, nullptr)) {}
  StartTurn& operator=(StartTurn&&) = delete;
  ~StartTurn() {
    if (line_ == nullptr) return;
    {
      std::lock_guard g(line_->mu);
      line_->busy = false;
    }
    line_->freed.notify();
  }

 private:
  StartLine* line_;
};

// The number of an offer just handed over: newer than every offer before it.
inline std::uint64_t take_number(StartLine& line) {
  std::lock_guard g(line.mu);
  return ++line.latest;
}

// Whether an offer newer than `number` has come.
inline bool overtaken(StartLine& line, std::uint64_t number) {
  std::lock_guard g(line.mu);
  return line.latest != number;
}

// Waits, holding no thread, until no other start runs, then takes the turn.
inline rt::awaitable<StartTurn> wait_turn(StartLine& line) {
  for (;;) {
    {
      std::lock_guard g(line.mu);
      if (!line.busy) {
        line.busy = true;
        co_return StartTurn(line);
      }
    }
    // A turn given back before this wait parks leaves its token, so none is missed.
    co_await line.freed.wait();
  }
}

}  // namespace session
