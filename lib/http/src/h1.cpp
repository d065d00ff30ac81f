#include <array>
#include <charconv>
#include <exception>
#include <iterator>
#include <memory>

#include <boost/beast/http.hpp>

#include "conn.hpp"
#include "http/server.hpp"
#include "rt/out.hpp"

namespace http::detail {

namespace {

namespace bhttp = boost::beast::http;

// Beast's own 8 KiB is tight for browsers with many cookies; this still bounds what one
// connection can make the daemon hold before anything is known about the request.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// What a refused body may still push at the socket before it is closed anyway; reading it lets
// the client see the answer instead of a reset.
constexpr std::size_t kLingerLimit = 4 * kBodyLimit;
constexpr auto kLingerTime = std::chrono::seconds(2);

bool is_parse_error(const rt::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

bool is_clean(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

void split_target(std::string_view target, Request& req) {
  // Absolute form (what a proxy would be sent) names the same resource.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string_view::npos) req.query = target.substr(q + 1);
}

// Framing headers come from here alone: a handler's own copy would contradict them.
bool framing_header(std::string_view lower_name) {
  return lower_name == "content-length" || lower_name == "transfer-encoding" ||
         lower_name == "connection" || lower_name == "content-type";
}

void append_number(std::string& out, std::size_t n) {
  std::array<char, 24> digits;
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  out.append(digits.data(), end);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// Written by hand rather than through a formatter or Beast's serializer: this runs for every
// answer and is most of what the server itself adds to a small one.
void write_head(std::string& out, const Response& r, bool keep_alive, bool http10) {
  out.clear();
  out.append("HTTP/1.1 ");
  append_number(out, r.status);
  out.push_back(' ');
  if (auto known = bhttp::int_to_status(r.status); known != bhttp::status::unknown)
    out.append(bhttp::obsolete_reason(known));
  out.append("\r\n");
  if (!r.content_type.empty() && is_clean(r.content_type))
    append_field(out, "Content-Type", r.content_type);
  if (has_body(r.status)) {
    out.append("Content-Length: ");
    append_number(out, r.body.size());
    out.append("\r\n");
  }
  for (const auto& h : r.headers) {
    if (h.name.empty() || !is_clean(h.name) || !is_clean(h.value)) continue;
    if (framing_header(lower(h.name))) continue;
    append_field(out, h.name, h.value);
  }
  if (!keep_alive)
    out.append("Connection: close\r\n");
  else if (http10)
    out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

rt::awaitable<bool> send(Conn& c, const std::string& head, std::string_view body) {
  c.arm();
  std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(c.socket, parts, asio::as_tuple(rt::use_awaitable));
  co_return !ec;
}

// Closing with unread bytes in the receive queue makes the kernel send a reset, which can
// destroy the answer before the client reads it; so stop sending, then drain for a while.
rt::awaitable<void> linger_close(Conn& c) {
  rt::error_code ec;
  c.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  c.arm_for(kLingerTime);
  std::array<char, 8192> sink;
  std::size_t drained = 0;
  while (drained < kLingerLimit) {
    auto [err, n] =
        co_await c.socket.async_read_some(asio::buffer(sink), asio::as_tuple(rt::use_awaitable));
    if (err) break;
    drained += n;
  }
}

rt::awaitable<void> refuse(Conn& c, unsigned status) {
  std::string head;
  write_head(head, empty_answer(status), false, false);
  if (co_await send(c, head, {})) co_await linger_close(c);
}

struct Framing {
  bool keep_alive = true;
  bool http10 = false;
};

// Reads one request into req; nothing when the connection is done (refused, closed or broken).
// The parser is gone once this returns, so none of it is held while a handler runs. It is not
// in this coroutine's frame either: Asio recycles frame memory per thread, and a handler's frame
// (a long-poll's, for minutes) would otherwise often sit in the parser-sized block this one
// leaves behind.
rt::awaitable<std::optional<Framing>> read_request(Conn& c, Request& req) {
  auto owned = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
  auto& parser = *owned;
  parser.header_limit(kHeaderLimit);
  // The declared length is judged below, so that an oversized body still reaches the
  // handler as body_too_large instead of failing the whole request.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(c.socket, c.buffer, parser,
                                                   asio::as_tuple(rt::use_awaitable));
  if (ec) {
    if (is_parse_error(ec) && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message)
      co_await refuse(c, ec == bhttp::error::header_limit ? 431 : 400);
    co_return std::nullopt;
  }

  auto& msg = parser.get();
  req.method = msg.method_string();
  split_target(msg.target(), req);
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req.headers.push_back({lower(f.name_string()), std::string(f.value())});
  req.peer = c.peer;
  Framing framing{msg.keep_alive(), msg.version() == 10};

  if (!parser.is_done()) {
    auto declared = parser.content_length();
    if (declared && *declared > kBodyLimit) {
      req.body_too_large = true;
    } else {
      if (auto expect = req.header("expect");
          expect && boost::beast::iequals(*expect, "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await send(c, kContinue, {})) co_return std::nullopt;
      }
      parser.body_limit(kBodyLimit);
      c.arm();
      auto [err, got] =
          co_await bhttp::async_read(c.socket, c.buffer, parser, asio::as_tuple(rt::use_awaitable));
      if (err == bhttp::error::body_limit) {
        req.body_too_large = true;
      } else if (err) {
        if (!is_parse_error(err) || err == bhttp::error::partial_message) co_return std::nullopt;
        req.body_error = err.message();
      }
    }
    // The rest of the body is unread or unreadable, so the next request cannot be found.
    if (req.body_too_large || req.body_error) framing.keep_alive = false;
  }
  req.body = std::move(msg.body());
  co_return framing;
}

}  // namespace

rt::awaitable<void> serve_connection(std::shared_ptr<Conn> c,
                                     std::shared_ptr<const Router> router) {
  try {
    rt::error_code ec;
    c->socket.set_option(asio::ip::tcp::no_delay(true), ec);
    start_watchdog(c);
    c->arm();
    auto protocol = co_await sniff(*c);
    if (protocol == Protocol::http2) co_await run_h2(c, std::move(router));
    if (protocol != Protocol::http1) {
      c->finish();
      co_return;
    }

    std::string head;  // reused, so steady keep-alive traffic does not reallocate it
    for (;;) {
      c->arm();
      Request req;
      auto got = co_await read_request(*c, req);
      if (!got) break;
      // A long-poll holds its connection for minutes: give the read buffer back while the
      // handler runs, unless a pipelined request already sits in it.
      if (c->buffer.size() == 0) c->buffer.shrink_to_fit();

      c->pause();
      Response resp;
      // Not through answer(): one coroutine frame less per request and per waiting connection.
      std::exception_ptr failure;
      try {
        resp = co_await router->dispatch(req);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) resp = failure_answer(req, std::move(failure));
      write_head(head, resp, got->keep_alive, got->http10);
      bool with_body = req.method != "HEAD" && has_body(resp.status);
      c->arm();
      std::array<asio::const_buffer, 2> parts{
          asio::buffer(head), with_body ? asio::buffer(resp.body) : asio::const_buffer()};
      auto [werr, written] =
          co_await asio::async_write(c->socket, parts, asio::as_tuple(rt::use_awaitable));
      if (werr) break;
      if (!got->keep_alive) {
        co_await linger_close(*c);
        break;
      }
    }
  } catch (const std::exception& e) {
    rt::err_line(fmt::format("http: connection failed: {}", e.what()));
  }
  c->finish();
}

}  // namespace http::detail
