// The HTTP client: libcurl's multi interface driven from the io threads (its sockets are
// watched by the runtime), so any number of calls can be waiting while no thread is held.
// Plain HTTP to the local API, and HTTPS (HTTP/2 where asked) to outside services, with
// server certificates checked against the system's trust store.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/asio.hpp"

namespace rt {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  // Sent as the body when present (also an empty one).
  std::optional<std::string> body;
  // No limit when absent: the call lasts as long as the server takes.
  std::optional<std::chrono::milliseconds> timeout;
  // Speak HTTP/2 only (over TLS by ALPN, over plain TCP with prior knowledge).
  bool http2_only = false;
};

struct HttpAnswer {
  long status = 0;
  // Names in lower case, in the order received.
  std::vector<HttpHeader> headers;
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const;
};

struct HttpClientState;

// Cheap to copy; copies share one engine and its connection pool. Needs the runtime
// (rt::start()); the engine lives while a copy or a call still uses it, and stops with the
// runtime's io_context, failing the calls still waiting.
class HttpClient {
 public:
  HttpClient();
  // Fails with the transport's own description ("Failed to connect to 127.0.0.1 port 8641
  // after 0 ms: Couldn't connect to server") when no answer arrives. Resumes on the caller's
  // executor. A caller that stops waiting (cancelled or destroyed) takes the call back, and
  // its connection is closed rather than left waiting for an answer nobody reads.
  awaitable<std::expected<HttpAnswer, std::string>> send(HttpCall call) const;

 private:
  std::shared_ptr<HttpClientState> s_;
};

}  // namespace rt
