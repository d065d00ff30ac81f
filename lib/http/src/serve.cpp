#include <exception>

#include "conn.hpp"
#include "http/server.hpp"
#include "rt/out.hpp"
#include "rt/runtime.hpp"

namespace http {

namespace detail {

Conn::Conn(asio::ip::tcp::socket s, Limits l)
    : socket(std::move(s)), limits(l), watchdog_timer(socket.get_executor()) {
  rt::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) peer = ep.address();
}

void Conn::finish() {
  finished = true;
  watchdog_timer.cancel();
  rt::error_code ec;
  socket.close(ec);
}

rt::awaitable<void> watchdog(std::shared_ptr<Conn> c) {
  while (!c->finished) {
    auto now = Clock::now();
    if (now >= c->deadline) {
      rt::error_code ec;
      c->socket.close(ec);
      co_return;
    }
    // A paused deadline is looked at again after one idle period.
    c->watchdog_timer.expires_at(std::min(c->deadline, now + c->limits.idle_timeout));
    co_await c->watchdog_timer.async_wait(asio::as_tuple(rt::use_awaitable));
  }
}

rt::awaitable<Response> answer(const Router& router, Request& req) {
  try {
    co_return co_await router.dispatch(req);
  } catch (const std::exception& e) {
    rt::err_line(fmt::format("http: {} {} failed: {}", req.method, req.path, e.what()));
  } catch (...) {
    rt::err_line(fmt::format("http: {} {} failed", req.method, req.path));
  }
  co_return text_answer(500, "Internal Server Error");
}

bool has_body(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace detail

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

rt::awaitable<void> connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                               Limits limits) {
  auto c = std::make_shared<detail::Conn>(std::move(socket), limits);
  try {
    rt::error_code ec;
    c->socket.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::co_spawn(c->socket.get_executor(), detail::watchdog(c), asio::detached);

    // Read only until the bytes either leave the HTTP/2 preface or complete it.
    boost::beast::flat_buffer buffer;
    c->arm();
    bool h2 = false;
    for (;;) {
      std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto n = std::min(have.size(), kPreface.size());
      if (have.substr(0, n) != kPreface.substr(0, n)) break;
      if (n == kPreface.size()) {
        h2 = true;
        break;
      }
      auto [err, got] = co_await c->socket.async_read_some(buffer.prepare(4096),
                                                           asio::as_tuple(rt::use_awaitable));
      if (err) {
        c->finish();
        co_return;
      }
      buffer.commit(got);
    }
    if (h2) {
      std::string initial(static_cast<const char*>(buffer.data().data()), buffer.size());
      co_await detail::serve_h2(c, std::move(initial), std::move(router));
    } else {
      co_await detail::serve_h1(c, std::move(buffer), std::move(router));
    }
  } catch (const std::exception& e) {
    rt::err_line(fmt::format("http: connection failed: {}", e.what()));
  }
  c->finish();
}

bool listener_gone(const rt::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

bool out_of_resources(const rt::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

// A listener that lives on a strand (so that it can be closed safely from elsewhere) must not
// hand that strand on: every connection would then queue behind every other.
asio::any_io_executor unwrap_strand(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    return s->get_inner_executor();
  return ex;
}

}  // namespace

rt::awaitable<void> serve(asio::ip::tcp::acceptor& listener, std::shared_ptr<const Router> router) {
  co_await serve(listener, std::move(router), Limits{});
}

rt::awaitable<void> serve(asio::ip::tcp::acceptor& listener, std::shared_ptr<const Router> router,
                          Limits limits) {
  auto base = unwrap_strand(listener.get_executor());
  for (;;) {
    // Each connection gets a strand of its own so its reader, writer, watchdog and (for
    // HTTP/2) stream handlers never race while different connections run in parallel.
    asio::ip::tcp::socket socket(asio::make_strand(base));
    auto [ec] = co_await listener.async_accept(socket, asio::as_tuple(rt::use_awaitable));
    if (ec) {
      if (listener_gone(ec) || !listener.is_open()) co_return;
      // Spinning on a full descriptor table would only burn the thread that should let
      // other connections finish and free descriptors.
      if (out_of_resources(ec)) co_await rt::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, connection(std::move(socket), router, limits), asio::detached);
  }
}

}  // namespace http
