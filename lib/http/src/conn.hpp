// What the HTTP/1.1 and HTTP/2 halves of a connection share. Every coroutine of one connection
// runs on the socket's strand, so they touch the socket and this state without locks.
#pragma once

#include <chrono>
#include <memory>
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
  // The watchdog closes the socket once this passes; max while a handler has the floor.
  Clock::time_point deadline = Clock::time_point::max();
  asio::steady_timer watchdog_timer;
  bool finished = false;

  void arm() { deadline = Clock::now() + limits.idle_timeout; }
  void arm_for(Clock::duration d) { deadline = Clock::now() + std::min(d, limits.idle_timeout); }
  void pause() { deadline = Clock::time_point::max(); }
  // Closes the socket and stops the watchdog.
  void finish();
};

// One timer per connection, rearmed only when it fires: moving the deadline on every request
// costs a clock read instead of a timer operation.
rt::awaitable<void> watchdog(std::shared_ptr<Conn> c);

// The router's answer, or a 500 when the handler throws.
rt::awaitable<Response> answer(const Router& router, Request& req);

bool has_body(unsigned status);

rt::awaitable<void> serve_h1(std::shared_ptr<Conn> c, boost::beast::flat_buffer buffer,
                             std::shared_ptr<const Router> router);

rt::awaitable<void> serve_h2(std::shared_ptr<Conn> c, std::string initial,
                             std::shared_ptr<const Router> router);

}  // namespace http::detail
