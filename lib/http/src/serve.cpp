#include <fcntl.h>
#include <sys/socket.h>

#include <exception>

#include "conn.hpp"
#include "http/server.hpp"
#include "rt/out.hpp"
#include "rt/runtime.hpp"
#include "rt/text.hpp"

namespace http {

namespace detail {

Conn::Conn(asio::ip::tcp::socket s, Limits l)
    : socket(std::move(s)), limits(l), watchdog_timer(socket.get_executor()) {
  fd = socket.native_handle();
  rt::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) peer = ep.address();
}

void Conn::finish() {
  std::lock_guard g(mu);
  finished = true;
  watchdog_timer.cancel();
  rt::error_code ec;
  socket.close(ec);
}

namespace {

// The caller holds c->mu and the connection is not finished.
void watch_locked(const std::shared_ptr<Conn>& c) {
  auto now = Clock::now();
  auto deadline = c->deadline();
  if (now >= deadline) {
    // Not close(): the connection's coroutine may be using the socket on another thread. A
    // shutdown ends its pending read or write (end of stream, or an error), and the coroutine
    // then closes the socket itself.
    ::shutdown(c->fd, SHUT_RDWR);
    return;
  }
  // A paused deadline is looked at again after one idle period.
  c->watchdog_timer.expires_at(std::min(deadline, now + c->limits.idle_timeout));
  c->watchdog_timer.async_wait([c](const rt::error_code& ec) {
    if (ec) return;  // finish() cancelled it
    std::lock_guard g(c->mu);
    if (!c->finished) watch_locked(c);
  });
}

}  // namespace

void start_watchdog(const std::shared_ptr<Conn>& c) {
  std::lock_guard g(c->mu);
  if (!c->finished) watch_locked(c);
}

Response failure_answer(const Request& req, std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    rt::err_line(fmt::format("http: {} {} failed: {}", rt::one_line(req.method),
                             rt::one_line(req.path), rt::one_line(ex.what())));
  } catch (...) {
    rt::err_line(
        fmt::format("http: {} {} failed", rt::one_line(req.method), rt::one_line(req.path)));
  }
  return text_answer(500, "Internal Server Error");
}

void log_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    rt::err_line(fmt::format("http: connection failed: {}", rt::one_line(ex.what())));
  } catch (...) {
    rt::err_line("http: connection failed");
  }
}

rt::awaitable<Response> answer(const Router& router, Request& req) {
  std::exception_ptr failure;
  try {
    co_return co_await router.dispatch(req);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_answer(req, std::move(failure));
}

bool has_body(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace detail

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Room for a typical request head; the HTTP/1.1 reader grows the buffer when one is larger.
constexpr std::size_t kFirstRead = 1024;

}  // namespace

namespace detail {

rt::awaitable<Protocol> sniff(Conn& c) {
  // Read only until the bytes either leave the HTTP/2 preface or complete it.
  auto& buffer = c.buffer;
  for (;;) {
    std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto n = std::min(have.size(), kPreface.size());
    if (have.substr(0, n) != kPreface.substr(0, n)) co_return Protocol::http1;
    if (n == kPreface.size()) co_return Protocol::http2;
    auto [err, got] = co_await c.socket.async_read_some(buffer.prepare(kFirstRead),
                                                        asio::as_tuple(rt::use_awaitable));
    if (err) co_return Protocol::gone;
    buffer.commit(got);
  }
}

rt::awaitable<void> run_h2(std::shared_ptr<Conn> c, std::shared_ptr<const Router> router) {
  std::string initial(static_cast<const char*>(c->buffer.data().data()), c->buffer.size());
  c->buffer = {};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, serve_h2(std::move(c), std::move(initial), std::move(router)),
                          rt::use_awaitable);
}

}  // namespace detail

namespace {

bool listener_gone(const rt::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

bool out_of_resources(const rt::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

// Asio opens and accepts sockets without close-on-exec. Every child starts through rt::launch,
// which closes them anyway; this keeps them from any program started some other way (a
// library's own helper), where a listener would outlive the server and hold its port.
void keep_from_children(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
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

rt::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                     std::shared_ptr<const Router> router, Limits limits) {
  co_await detail::serve_connection(std::make_shared<detail::Conn>(std::move(socket), limits),
                                    std::move(router));
}

rt::awaitable<void> serve(asio::ip::tcp::acceptor& listener, std::shared_ptr<const Router> router) {
  co_await serve(listener, std::move(router), Limits{});
}

rt::awaitable<void> serve(asio::ip::tcp::acceptor& listener, std::shared_ptr<const Router> router,
                          Limits limits) {
  auto base = unwrap_strand(listener.get_executor());
  keep_from_children(listener.native_handle());
  for (;;) {
    // The plain io executor: an HTTP/1.1 connection is a single coroutine, so a strand would
    // only add its cost to every read and write (HTTP/2 makes its own).
    asio::ip::tcp::socket socket(base);
    auto [ec] = co_await listener.async_accept(socket, asio::as_tuple(rt::use_awaitable));
    if (ec) {
      if (listener_gone(ec) || !listener.is_open()) co_return;
      // Spinning on a full descriptor table would only burn the thread that should let
      // other connections finish and free descriptors.
      if (out_of_resources(ec)) co_await rt::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    keep_from_children(socket.native_handle());
    auto c = std::make_shared<detail::Conn>(std::move(socket), limits);
    asio::co_spawn(base, detail::serve_connection(std::move(c), router), asio::detached);
  }
}

}  // namespace http
