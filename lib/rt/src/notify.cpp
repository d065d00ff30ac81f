#include "rt/notify.hpp"

#include "rt/runtime.hpp"

namespace rt {

Notify::Notify() : ch_(current().io.get_executor(), 1) {}

void Notify::notify() {
  ch_.try_send(error_code{});
}

awaitable<void> Notify::wait() {
  co_await ch_.async_receive(asio::as_tuple(use_awaitable));
}

awaitable<bool> Notify::wait_until(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (ch_.async_receive(asio::as_tuple(use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(use_awaitable)));
  co_return r.index() == 0;
}

}  // namespace rt
