// The HTTP server framework: a router with path parameters, middleware, the extractors with
// their fixed refusals, and connections that speak HTTP/1.1 (Boost.Beast) and HTTP/2 over plain
// TCP with prior knowledge (nghttp2) on the same port.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"
#include "rt/asio.hpp"

namespace http {

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct Header {
  std::string name;  // lower case
  std::string value;
};

// Raw (still percent-encoded) path parameters by name.
struct Params {
  std::vector<std::pair<std::string, std::string>> values;
  std::optional<std::string_view> raw(std::string_view name) const;
};

// A client's departure, taken as a stop token by the waits that should end with it. Watching
// for it costs an HTTP/1.1 connection a wait on its socket, so the connection starts watching
// only when a handler first takes the token, as a wait that parks does: a request whose
// handler never parks pays nothing for it. Taken on the handler's own coroutine, while it runs.
class Departure {
 public:
  Departure() = default;
  // Known already (an HTTP/2 stream's own).
  Departure(std::stop_token token) : token_(std::move(token)) {}  // NOLINT: a token is one
  // Made on demand: `watch(context)` starts the watch the first time and returns its token
  // every time.
  Departure(std::stop_token (*watch)(void*), void* context) : watch_(watch), context_(context) {}

  operator std::stop_token() const { return watch_ != nullptr ? watch_(context_) : token_; }
  // Takes the token too: only a watch can tell.
  bool stop_requested() const { return std::stop_token(*this).stop_requested(); }

 private:
  std::stop_token token_;
  std::stop_token (*watch_)(void*) = nullptr;
  void* context_ = nullptr;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // raw, still percent-encoded, without the query
  std::string query;   // raw, without the "?"; empty when none
  std::vector<Header> headers;
  std::string body;                       // at most kBodyLimit bytes
  bool body_too_large = false;            // the body went past kBodyLimit and was cut off
  std::optional<std::string> body_error;  // any other failure to read the body
  asio::ip::address peer;
  // Requested once the client can no longer take the answer: its HTTP/2 stream was reset, or
  // its connection ended while the handler ran. A handler that waits observes it, stops, and
  // answers anything; the answer is dropped or lands on a closed socket.
  Departure gone;
  // The matched route's {name} segments, filled by the router; handlers are also given them.
  Params params;

  // First header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct Response {
  unsigned status = 200;
  // None when empty. A constant, such as the two below set: every answer has one, and a
  // string of its own would cost an allocation each time.
  std::string_view content_type;
  std::string body;
  // Extra headers. The connection writes the framing itself, so content-length,
  // transfer-encoding, connection and content-type given here are dropped.
  std::vector<Header> headers;
};

// The three forms every answer takes.
Response json_answer(std::string compact_json);           // 200, application/json
Response text_answer(unsigned status, std::string text);  // text/plain; charset=utf-8
Response empty_answer(unsigned status);                   // no body, no content type

using Handler = std::function<rt::awaitable<Response>(Request&, const Params&)>;
using Next = std::function<rt::awaitable<Response>(Request&)>;
using Middleware = std::function<rt::awaitable<Response>(Request&, const Next&)>;

class Router {
 public:
  // pattern: "/v1/requests/{id}/wait"; a {name} segment matches one non-empty segment.
  void route(std::string method, std::string pattern, Handler handler);
  // Wraps everything, the router's own 404 and 405 answers included. A later wrap wraps the
  // earlier ones too, so the last one added sees the request first.
  void wrap(Middleware middleware);

  // 404 (no path matches) and 405 (path matches, method does not, with an `allow` header) with
  // empty bodies; HEAD on a GET route runs the GET handler (the connection drops the body).
  rt::awaitable<Response> dispatch(Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  rt::awaitable<Response> dispatch_inner(Request& req) const;
  // The 404, or the 405 with its `allow` header.
  Response refusal(const Request& req, bool path_known) const;
  // The request through the innermost `depth` middleware and then the routes.
  rt::awaitable<Response> layer(Request& req, std::size_t depth) const;
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
};

// Serves the router on the listener until it is closed; every connection runs in a task of
// its own. A connection whose first bytes are the HTTP/2 preface speaks HTTP/2, otherwise
// HTTP/1.1 with keep-alive. Accept errors other than a closed listener are retried.
// An HTTP/1.1 connection's handlers run on the listener's io executor without a strand, so a
// handler that runs operations in parallel (awaitable operators, parallel groups) puts them on
// a strand of their own, as Asio requires on a multi-threaded io_context.
rt::awaitable<void> serve(asio::ip::tcp::acceptor& listener, std::shared_ptr<const Router> router);

struct Limits {
  // A connection that sends nothing useful for this long is closed: one sitting on a partial
  // request head or body, one idle between requests, one that does not take its answer. Time
  // spent in handlers never counts, so a long-poll is not cut.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
};
rt::awaitable<void> serve(asio::ip::tcp::acceptor& listener, std::shared_ptr<const Router> router,
                          Limits limits);

// Serves one connection that is already open, until it ends: what serve() runs for each one it
// accepts. The socket may be any stream socket (a socket pair drives it in tests).
rt::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                     std::shared_ptr<const Router> router, Limits limits);

// --- Extractors. Each failure is the finished refusal to answer with. ---

// The {name} segment percent-decoded; 400 "Invalid URL: Invalid UTF-8 in `{name}`" when it is
// not UTF-8 afterwards.
std::expected<std::string, Response> path_param(const Params& params, std::string_view name);

// The query as form-urlencoded pairs, keeping only the keys named in `known`. A known key given
// twice is refused with 400 "Failed to deserialize query string: duplicate field `{}`".
std::expected<std::vector<std::pair<std::string, std::string>>, Response> query_fields(
    const Request& req, std::span<const std::string_view> known);
// Value readers for query fields: 400 "Failed to deserialize query string: ..." on failure.
std::expected<bool, Response> query_bool(std::string_view key, std::string_view value);
std::expected<std::uint64_t, Response> query_u64(std::string_view key, std::string_view value);

// A required JSON body: 415, 413, 400 (rule order: content type, size, syntax).
std::expected<json::Doc, Response> json_body(const Request& req);
// An optional JSON body: no Content-Type header means absent (the body is not looked at).
std::expected<std::optional<json::Doc>, Response> optional_json_body(const Request& req);
// 422 "Failed to deserialize the JSON body into the target type: {message}".
Response unprocessable(std::string_view message);

// Reads a required body into a record with its strict reader (a function
// `std::expected<T, std::string>(const json::Doc&)`).
template <class T, class Reader>
std::expected<T, Response> read_body(const Request& req, Reader reader) {
  auto doc = json_body(req);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto rec = reader(*doc);
  if (!rec) return std::unexpected(unprocessable(rec.error()));
  return std::move(*rec);
}

}  // namespace http
