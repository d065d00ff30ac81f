#include <array>
#include <cstring>
#include <stop_token>
#include <unordered_map>

#include <nghttp2/nghttp2.h>

#include "conn.hpp"
#include "http/server.hpp"
#include "rt/notify.hpp"

namespace http::detail {

namespace {

constexpr std::uint32_t kMaxStreams = 100;
// Bounds what one stream's header block can make the daemon hold.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Enough to fill a socket write without holding a whole large answer twice.
constexpr std::size_t kWriteChunk = 64 * 1024;

struct Stream {
  std::int32_t id = 0;
  Request req;
  Response resp;
  std::string authority;
  std::size_t header_bytes = 0;
  std::size_t sent = 0;
  bool started = false;
  bool request_ended = false;
  bool closed = false;
  // Fired when the stream closes or the connection ends, so that a waiting handler stops.
  std::stop_source gone;
};

struct H2 {
  H2(std::shared_ptr<Conn> conn, std::shared_ptr<const Router> r, asio::any_io_executor strand)
      : c(std::move(conn)), router(std::move(r)), ex(std::move(strand)) {}
  ~H2() {
    if (session != nullptr) nghttp2_session_del(session);
  }
  H2(const H2&) = delete;
  H2& operator=(const H2&) = delete;

  std::shared_ptr<Conn> c;
  std::shared_ptr<const Router> router;
  // The connection's strand, where every coroutine of it runs.
  asio::any_io_executor ex;
  nghttp2_session* session = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams;
  // Requests completed during one mem_recv. Their handlers start after it returns: a handler
  // that answers at once would otherwise call back into the session from its own callback.
  std::vector<std::shared_ptr<Stream>> ready;
  int running = 0;
  bool reading_done = false;
  bool closed = false;
  rt::Notify wake_writer;
  std::string out;
};

H2& self(void* user) {
  return *static_cast<H2*>(user);
}

Stream* find(H2& h, std::int32_t id) {
  auto it = h.streams.find(id);
  return it == h.streams.end() ? nullptr : it->second.get();
}

std::string_view view(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

void mark_ready(H2& h, Stream& s) {
  if (s.started) return;
  s.started = true;
  h.ready.push_back(h.streams.at(s.id));
}

// nghttp2 is C: nothing may unwind through it.
template <class F>
int guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& h = self(user);
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    s->req.peer = h.c->peer;
    s->req.gone = s->gone.get_token();
    h.streams[s->id] = std::move(s);
    return 0;
  });
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user) {
  return guarded([&] {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = find(self(user), frame->hd.stream_id);
    if (s == nullptr) return 0;
    // Trailers count against the same bound as the head; a stream past it is reset.
    s->header_bytes += namelen + valuelen;
    if (s->header_bytes > kHeaderLimit)
      return static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
    // Trailers carry nothing a handler reads.
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto n = view(name, namelen);
    auto v = view(value, valuelen);
    if (n == ":method") {
      s->req.method = v;
    } else if (n == ":path") {
      auto q = v.find('?');
      s->req.path = v.substr(0, q);
      s->req.query = q == std::string_view::npos ? std::string_view{} : v.substr(q + 1);
    } else if (n == ":authority") {
      s->authority = v;
    } else if (!n.starts_with(':')) {
      s->req.headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  });
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                  std::size_t len, void* user) {
  return guarded([&] {
    auto& h = self(user);
    Stream* s = find(h, id);
    if (s == nullptr || s->req.body_too_large) return 0;
    if (s->req.body.size() + len > kBodyLimit) {
      // Answer now: the rest of the body is not wanted, and the answer resets the stream.
      s->req.body_too_large = true;
      mark_ready(h, *s);
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  });
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    auto& h = self(user);
    Stream* s = find(h, frame->hd.stream_id);
    if (s == nullptr) return 0;
    s->request_ended = true;
    mark_ready(h, *s);
    return 0;
  });
}

int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    Stream* s = find(self(user), frame->hd.stream_id);
    // The answer went out before the request ended (a body refused as too large): tell the
    // client to stop sending the rest.
    if (s != nullptr && !s->request_ended)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  });
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  return guarded([&] {
    auto& h = self(user);
    auto it = h.streams.find(id);
    if (it == h.streams.end()) return 0;
    // Closed before its answer went out (reset by the client, or refused by us): whatever its
    // handler still waits for, nobody will read.
    it->second->closed = true;
    it->second->gone.request_stop();
    h.streams.erase(it);
    return 0;
  });
}

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  auto n = std::min(length, s->resp.body.size() - s->sent);
  std::memcpy(buf, s->resp.body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->resp.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Headers that only mean something on an HTTP/1.1 connection; HTTP/2 peers must refuse them.
bool connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "content-length" || lower_name == "content-type";
}

void submit(H2& h, Stream& s) {
  const Response& r = s.resp;
  std::string status = std::to_string(r.status);
  std::string length = std::to_string(r.body.size());
  std::vector<std::string> names;  // lower-cased copies; HTTP/2 forbids upper case
  names.reserve(r.headers.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(3 + r.headers.size());
  auto add = [&](std::string_view n, std::string_view v) {
    nva.push_back(
        nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                   const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())),
                   n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  if (!r.content_type.empty()) add("content-type", r.content_type);
  bool body_allowed = has_body(r.status);
  if (body_allowed) add("content-length", length);
  for (const auto& hd : r.headers) {
    std::string n = hd.name;
    for (auto& ch : n)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (n.empty() || connection_specific(n)) continue;
    names.push_back(std::move(n));
    add(names.back(), hd.value);
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = read_body;
  bool with_body = body_allowed && s.req.method != "HEAD" && !r.body.empty();
  nghttp2_submit_response(h.session, s.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
}

rt::awaitable<void> run_stream(std::shared_ptr<H2> h, std::shared_ptr<Stream> s) {
  if (h->running++ == 0) h->c->pause();
  std::exception_ptr failure;
  try {
    if (!s->authority.empty() && !s->req.header("host"))
      s->req.headers.push_back({"host", s->authority});
    Response r = co_await answer(*h->router, s->req);
    if (!h->closed && !s->closed) {
      s->resp = std::move(r);
      submit(*h, *s);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (--h->running == 0) h->c->arm();
  if (failure) {
    // Nothing but memory can fail here: the stream ends, the connection goes on.
    log_failure(std::move(failure));
    if (!h->closed && !s->closed)
      nghttp2_submit_rst_stream(h->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  }
  h->wake_writer.notify();
}

// False when the session cannot go on; what it still has to say (a GOAWAY) is left queued.
bool feed(const std::shared_ptr<H2>& h, const std::uint8_t* data, std::size_t n) {
  auto rv = nghttp2_session_mem_recv(h->session, data, n);
  for (auto& s : h->ready) asio::co_spawn(h->ex, run_stream(h, std::move(s)), asio::detached);
  h->ready.clear();
  h->wake_writer.notify();
  if (rv < 0) {
    nghttp2_session_terminate_session(h->session, NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return true;
}

rt::awaitable<void> read_loop(std::shared_ptr<H2> h) {
  std::array<std::uint8_t, 16384> buf;
  while (nghttp2_session_want_read(h->session) != 0) {
    if (h->running == 0) h->c->arm();
    auto [ec, n] =
        co_await h->c->socket.async_read_some(asio::buffer(buf), asio::as_tuple(rt::use_awaitable));
    if (ec || !feed(h, buf.data(), n)) break;
  }
  h->reading_done = true;
  h->wake_writer.notify();
}

rt::awaitable<void> write_loop(std::shared_ptr<H2> h) {
  for (;;) {
    h->out.clear();
    bool fatal = false;
    while (h->out.size() < kWriteChunk) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(h->session, &data);
      if (n < 0) fatal = true;
      if (n <= 0) break;
      h->out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!h->out.empty()) {
      auto [ec, n] = co_await asio::async_write(h->c->socket, asio::buffer(h->out),
                                                asio::as_tuple(rt::use_awaitable));
      if (ec) break;
    }
    if (fatal) break;
    if (!h->out.empty()) continue;
    if (h->reading_done) break;
    if (nghttp2_session_want_read(h->session) == 0 && nghttp2_session_want_write(h->session) == 0)
      break;
    co_await h->wake_writer.wait();
  }
  // The reader may still be waiting for bytes that no longer matter.
  rt::error_code ec;
  h->c->socket.cancel(ec);
}

const nghttp2_session_callbacks* callbacks() {
  static const nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(c, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, on_stream_close);
    return c;
  }();
  return cbs;
}

}  // namespace

rt::awaitable<void> serve_h2(std::shared_ptr<Conn> c, std::string initial,
                             std::shared_ptr<const Router> router) {
  using namespace asio::experimental::awaitable_operators;
  auto h =
      std::make_shared<H2>(std::move(c), std::move(router), co_await asio::this_coro::executor);
  if (nghttp2_session_server_new(&h->session, callbacks(), h.get()) != 0) co_return;
  std::array<nghttp2_settings_entry, 1> settings{
      nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams}};
  nghttp2_submit_settings(h->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  std::exception_ptr failure;
  try {
    if (feed(h, reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size())) {
      co_await (read_loop(h) && write_loop(h));
    } else {
      h->reading_done = true;
      co_await write_loop(h);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Handlers still running hold the session; they must not answer into a dead connection,
  // and those that wait stop waiting.
  h->closed = true;
  for (auto& [id, s] : h->streams) s->gone.request_stop();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace http::detail
