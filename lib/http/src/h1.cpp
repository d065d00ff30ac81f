#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <tuple>

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "conn.hpp"
#include "http/server.hpp"
#include "rt/continuation.hpp"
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
// A connection's reads and writes resume its coroutine on the thread that finished them: one
// that completes at once then costs no trip through the io_context's shared queue and no
// wake-up of another io thread.
constexpr auto kResumeHere = rt::continuation(asio::as_tuple(rt::use_awaitable));
// The most one read asks for; the buffer starts small and grows to this.
constexpr std::size_t kReadSize = 64 * 1024;
// What a connection keeps of its read buffer from one request to the next: room for an ordinary
// head. A larger request (a long head, a body) gives the rest back, so that an idle keep-alive
// connection holds little, while an ordinary one reuses its buffer instead of reallocating it.
constexpr std::size_t kKeptBuffer = 4096;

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
  auto [ec, n] = co_await asio::async_write(c.socket, parts, kResumeHere);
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
    auto [err, n] = co_await c.socket.async_read_some(asio::buffer(sink), kResumeHere);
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

// Beast's parser, keeping the request in our own Request rather than in a Beast message. Trailer
// fields are checked and dropped: nothing reads them, and a message's field store would turn a
// few bytes of trailer into a hundred of memory (and it throws on a field it cannot hold).
struct RequestReader final : bhttp::basic_parser<true> {
  explicit RequestReader(Request& r) : req(r) {}

  Request& req;
  int version = 11;
  bool in_trailer = false;
  // Why the body cannot be read, when the reason is ours rather than the parser's.
  std::optional<std::string> fault;

 private:
  using sv = boost::beast::string_view;
  using ec_t = boost::beast::error_code;

  void on_request_impl(bhttp::verb, sv method, sv target, int v, ec_t&) override {
    req.method = method;
    split_target(target, req);
    version = v;
  }
  void on_response_impl(int, sv, int, ec_t&) override {}
  void on_field_impl(bhttp::field, sv name, sv value, ec_t& ec) override {
    if (!in_trailer) {
      req.headers.push_back({lower(name), std::string(value)});
      return;
    }
    // A trailer field is held to the bound of the head it might have been sent in.
    if (name.size() + value.size() + 4 > kHeaderLimit) {
      fault = "trailer field too large";
      ec = bhttp::error::header_limit;
    }
  }
  void on_header_impl(ec_t&) override { in_trailer = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ec_t&) override {
    if (length)
      req.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyLimit)));
  }
  std::size_t on_body_impl(sv s, ec_t&) override {
    req.body.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, sv, ec_t&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv s, ec_t&) override {
    req.body.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(ec_t&) override {}
};

// Obsolete line folding (a field line that begins with a blank): the parser joins it into the
// field's value, so only the raw bytes show it.
bool has_fold(std::string_view head) {
  for (auto at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1))
    if (at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t')) return true;
  return false;
}

// RFC 9112 section 6: a body's end is known from one Content-Length, or from chunked as the one
// transfer coding of an HTTP/1.1 request. Anything else (another or an unknown coding, chunked
// twice or not last, both headers) leaves it unknown, and a guess could run the body as the next
// request.
bool framing_fault(const Request& req, const RequestReader& reader) {
  bool coded = false;
  bool length = false;
  std::vector<std::string_view> codings;
  for (const auto& h : req.headers) {
    if (h.name == "content-length") length = true;
    if (h.name != "transfer-encoding") continue;
    coded = true;
    std::string_view list = h.value;
    while (!list.empty()) {
      auto comma = list.find(',');
      auto item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      auto first = item.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;  // empty list elements are allowed
      codings.push_back(item.substr(first, item.find_last_not_of(" \t") + 1 - first));
    }
  }
  if (!coded) return false;
  if (length || reader.version < 11) return true;
  return codings.size() != 1 || !boost::beast::iequals(codings.front(), "chunked") ||
         !reader.chunked();
}

std::string_view unread(const Conn& c, std::size_t n) {
  return {static_cast<const char*>(c.buffer.data().data()), std::min(n, c.buffer.size())};
}

// A read of more bytes into c.buffer, to be awaited and handed to took(). Not a coroutine of its
// own, which would cost a frame on every read.
auto read_more(Conn& c) {
  c.arm();
  return c.socket.async_read_some(c.buffer.prepare(boost::beast::read_size(c.buffer, kReadSize)),
                                  kResumeHere);
}

// Keeps what read_more read; false when the connection has ended or failed.
bool took(Conn& c, const std::tuple<rt::error_code, std::size_t>& read) {
  if (std::get<0>(read)) return false;
  c.buffer.commit(std::get<1>(read));
  return true;
}

// Reads the body into req, or marks it too large or unreadable. False when the connection
// ended before the body did.
rt::awaitable<bool> read_body(Conn& c, RequestReader& reader) {
  auto& req = reader.req;
  reader.body_limit(kBodyLimit);
  reader.eager(true);
  for (;;) {
    rt::error_code ec;
    c.buffer.consume(reader.put(c.buffer.data(), ec));
    if (reader.is_done()) co_return true;
    if (ec == bhttp::error::body_limit) {
      req.body_too_large = true;
      co_return true;
    }
    if (ec && ec != bhttp::error::need_more) {
      req.body_error = reader.fault ? *reader.fault : ec.message();
      co_return true;
    }
    // What waits to be parsed (a chunk line, or the last chunk with its trailer) counts
    // against the limit too, so that a trailer cannot grow without end.
    if (req.body.size() + c.buffer.size() > kBodyLimit) {
      req.body_too_large = true;
      co_return true;
    }
    if (!took(c, co_await read_more(c))) co_return false;
  }
}

// Reads one request into req; nothing when the connection is done (refused, closed or broken).
// The parser is gone once this returns, so none of it is held while a handler runs. It is not
// in this coroutine's frame either: Asio recycles frame memory per thread, and a handler's frame
// (a long-poll's, for minutes) would otherwise often sit in the parser-sized block this one
// leaves behind.
rt::awaitable<std::optional<Framing>> read_request(Conn& c, Request& req) {
  auto owned = std::make_unique<RequestReader>(req);
  auto& reader = *owned;
  reader.header_limit(kHeaderLimit);
  // The declared length is judged below, so that an oversized body still reaches the
  // handler as body_too_large instead of failing the whole request.
  reader.body_limit(boost::none);
  bool folded = false;
  for (;;) {
    rt::error_code ec;
    auto used = reader.put(c.buffer.data(), ec);
    folded = folded || has_fold(unread(c, used));
    c.buffer.consume(used);
    if (reader.is_header_done()) break;
    if (ec && ec != bhttp::error::need_more) {
      co_await refuse(c, ec == bhttp::error::header_limit ? 431 : 400);
      co_return std::nullopt;
    }
    // An end of stream here, even inside a head, leaves nobody to answer.
    if (!took(c, co_await read_more(c))) co_return std::nullopt;
  }
  req.peer = c.peer;
  if (folded || framing_fault(req, reader)) {
    co_await refuse(c, 400);
    co_return std::nullopt;
  }
  Framing framing{reader.keep_alive(), reader.version == 10};

  if (!reader.is_done()) {
    auto declared = reader.content_length();
    if (declared && *declared > kBodyLimit) {
      req.body_too_large = true;
    } else {
      if (auto expect = req.header("expect");
          expect && boost::beast::iequals(*expect, "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await send(c, kContinue, {})) co_return std::nullopt;
      }
      if (!co_await read_body(c, reader)) co_return std::nullopt;
    }
    // The rest of the body is unread or unreadable, so the next request cannot be found.
    if (req.body_too_large || req.body_error) framing.keep_alive = false;
  }
  co_return framing;
}

enum class Peek { left, data, nothing };

// What waits on the socket: the client's end of stream (or a failed connection), a pipelined
// request, or nothing yet. Not through the socket object, which the connection's coroutine
// owns. The caller holds c.mu, and the connection is not finished.
Peek peek(Conn& c) {
  char byte;
  auto n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peek::data;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peek::nothing;
  return Peek::left;
}

// The caller holds c->mu and c->watching is set: the coroutine leaves the socket object alone
// while a handler runs, and clears `watching` under the mutex before it touches it again.
void await_departure(const std::shared_ptr<Conn>& c, std::stop_source gone) {
  c->socket.async_wait(asio::socket_base::wait_read,
                       [c, gone = std::move(gone)](const rt::error_code& ec) mutable {
                         if (ec) return;
                         std::unique_lock g(c->mu);
                         if (!c->watching || c->finished) return;
                         switch (peek(*c)) {
                           case Peek::left:
                             g.unlock();
                             gone.request_stop();
                             return;
                           case Peek::data:
                             return;  // its sender still wants this answer first
                           case Peek::nothing:
                             // A readiness event from before the wait began: the request's own
                             // bytes, read already.
                             await_departure(c, std::move(gone));
                             return;
                         }
                       });
}

// While a handler runs nothing reads the socket, so a client that goes would go unnoticed until
// the answer is written. A wait for readability notices it; it is started only once the handler
// takes the request's departure token, so a handler that never parks costs no wait and no
// cancellation.
// (An end of stream that came before the wait began is reported at once: registering the wait
// re-arms the descriptor's readiness.)
struct DepartureWatch {
  const std::shared_ptr<Conn>& c;
  std::optional<std::stop_source> gone;  // set once the watch has started

  static std::stop_token start(void* context) {
    auto& w = *static_cast<DepartureWatch*>(context);
    if (!w.gone) {
      // A handler that watches for its client's departure is about to park, a long-poll for
      // minutes: give the read buffer back meanwhile, unless a pipelined request sits in it.
      if (w.c->buffer.size() == 0) w.c->buffer.shrink_to_fit();
      w.gone.emplace();
      std::lock_guard g(w.c->mu);
      w.c->watching = true;
      await_departure(w.c, *w.gone);
    }
    return w.gone->get_token();
  }
};

void stop_watching(Conn& c) {
  {
    std::lock_guard g(c.mu);
    c.watching = false;
  }
  // Ends the pending wait; its callback sees the cancellation and does nothing.
  rt::error_code ec;
  c.socket.cancel(ec);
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
      if (c->buffer.size() == 0 && c->buffer.capacity() > kKeptBuffer) c->buffer.shrink_to_fit();
      c->pause();
      DepartureWatch watch{c, std::nullopt};
      req.gone = Departure(&DepartureWatch::start, &watch);
      Response resp;
      // Not through answer(): one coroutine frame less per request and per waiting connection.
      std::exception_ptr failure;
      try {
        resp = co_await router->dispatch(req);
      } catch (...) {
        failure = std::current_exception();
      }
      if (watch.gone) stop_watching(*c);
      if (failure) resp = failure_answer(req, std::move(failure));
      write_head(head, resp, got->keep_alive, got->http10);
      bool with_body = req.method != "HEAD" && has_body(resp.status);
      c->arm();
      std::array<asio::const_buffer, 2> parts{
          asio::buffer(head), with_body ? asio::buffer(resp.body) : asio::const_buffer()};
      auto [werr, written] = co_await asio::async_write(c->socket, parts, kResumeHere);
      if (werr) break;
      if (!got->keep_alive) {
        co_await linger_close(*c);
        break;
      }
    }
  } catch (...) {
    // The last resort: whatever went wrong ends this connection alone.
    log_failure(std::current_exception());
  }
  c->finish();
}

}  // namespace http::detail
