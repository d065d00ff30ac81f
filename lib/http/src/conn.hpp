// What the HTTP/1.1 and HTTP/2 halves of a connection share. An HTTP/1.1 connection is one
// coroutine on the plain io executor; HTTP/2 runs several (reader, writer, one per stream) on a
// strand of the connection's own. The watchdog runs on whichever io thread its timer completes
// on, so it never touches the socket object: it shuts the descriptor down under the mutex that
// also guards closing it.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/server.hpp"

namespace http::detail {

using Clock = std::chrono::steady_clock;

struct Conn {
  Conn(asio::ip::tcp::socket s, Limits l);

  asio::ip::tcp::socket socket;
  Limits limits;
  asio::ip::address peer;
  // Bytes read and not yet used.
  boost::beast::flat_buffer buffer;

  void arm() { set_deadline(Clock::now() + limits.idle_timeout); }
  void arm_for(Clock::duration d) { set_deadline(Clock::now() + std::min(d, limits.idle_timeout)); }
  void pause() { set_deadline(Clock::time_point::max()); }
  Clock::time_point deadline() const {
    return Clock::time_point(Clock::duration(deadline_ticks.load(std::memory_order_relaxed)));
  }
  // Closes the socket and stops the watchdog.
  void finish();

  // The watchdog shuts the connection down once this passes; max while a handler has the floor.
  // Atomic because the watchdog reads it from another thread.
  std::atomic<Clock::rep> deadline_ticks{Clock::time_point::max().time_since_epoch().count()};
  // Guards the watchdog timer, `finished`, `watching` and the descriptor until it is closed.
  std::mutex mu;
  asio::steady_timer watchdog_timer;
  int fd = -1;
  bool finished = false;
  // An HTTP/1.1 handler runs and the wait for its client's departure may use the socket.
  bool watching = false;

 private:
  void set_deadline(Clock::time_point t) {
    deadline_ticks.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
};

// One timer per connection, rearmed only when it fires: moving the deadline on every request
// costs a clock read instead of a timer operation.
void start_watchdog(const std::shared_ptr<Conn>& c);

// The router's answer, or a 500 when the handler throws.
rt::awaitable<Response> answer(const Router& router, Request& req);
// The 500 for a handler that threw, logged.
Response failure_answer(const Request& req, std::exception_ptr e);
// One line for a connection that ended on an exception of its own (not a handler's).
void log_failure(std::exception_ptr e);

bool has_body(unsigned status);

// A connection's whole life, in one coroutine: it serves HTTP/1.1 itself unless the first bytes
// are the HTTP/2 preface. In h1.cpp, so that a connection waiting on a long-poll holds a single
// frame of the server's own.
rt::awaitable<void> serve_connection(std::shared_ptr<Conn> c, std::shared_ptr<const Router> router);

enum class Protocol { http1, http2, gone };
// Reads into c.buffer until its bytes either leave the HTTP/2 preface or complete it.
rt::awaitable<Protocol> sniff(Conn& c);

// HTTP/2 runs several coroutines per connection (reader, writer, one per stream): it moves to a
// strand of its own so they never race; the bytes read so far are its first input.
rt::awaitable<void> run_h2(std::shared_ptr<Conn> c, std::shared_ptr<const Router> router);
rt::awaitable<void> serve_h2(std::shared_ptr<Conn> c, std::string initial,
                             std::shared_ptr<const Router> router);

}  // namespace http::detail
