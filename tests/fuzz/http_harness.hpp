// What the HTTP fuzz targets share: one connection of the real server code, driven over a socket
// pair on a single-threaded io_context. The input is everything the client sends, followed by its
// end of stream; the server's bytes are collected until it closes its end.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/server.hpp"
#include "rt/watch.hpp"

namespace fuzz {

using namespace std::chrono_literals;

// Routes that reach every kind of answer: JSON, refusals of every extractor, a thrown handler,
// an answer larger than HTTP/2's first flow-control window, and a wait that only its client's
// departure (or a short deadline) ends.
inline std::shared_ptr<const http::Router> http_router() {
  auto r = std::make_shared<http::Router>();
  r->route("GET", "/items",
           [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
             co_return http::json_answer("[1,2,3]");
           });
  r->route("POST", "/items",
           [](http::Request& req, const http::Params&) -> rt::awaitable<http::Response> {
             auto doc = http::json_body(req);
             if (!doc) co_return doc.error();
             co_return http::json_answer(json::compact(doc->value));
           });
  r->route("POST", "/optional",
           [](http::Request& req, const http::Params&) -> rt::awaitable<http::Response> {
             auto doc = http::optional_json_body(req);
             if (!doc) co_return doc.error();
             co_return http::empty_answer(204);
           });
  r->route("GET", "/items/{id}",
           [](http::Request& req, const http::Params& p) -> rt::awaitable<http::Response> {
             auto id = http::path_param(p, "id");
             if (!id) co_return id.error();
             static constexpr std::string_view kKeys[] = {"all", "n"};
             auto fields = http::query_fields(req, kKeys);
             if (!fields) co_return fields.error();
             for (const auto& [key, value] : *fields) {
               if (key == "all") {
                 if (auto b = http::query_bool(key, value); !b) co_return b.error();
               } else if (auto n = http::query_u64(key, value); !n) {
                 co_return n.error();
               }
             }
             co_return http::text_answer(200, *id);
           });
  r->route("GET", "/big", [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
    co_return http::json_answer("\"" + std::string(100'000, 'x') + "\"");
  });
  r->route("GET", "/boom",
           [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
             throw std::runtime_error("handler failure");
             co_return http::empty_answer(200);
           });
  r->route("GET", "/park",
           [](http::Request& req, const http::Params&) -> rt::awaitable<http::Response> {
             static rt::WatchSender<int> never(0);
             auto rx = never.subscribe();
             co_await rx.changed_until(std::chrono::steady_clock::now() + 20ms, req.gone);
             co_return http::text_answer(200, req.gone.stop_requested() ? "gone" : "waited");
           });
  return r;
}

// Serves the input as one connection; returns what the server wrote.
inline std::string serve_once(std::string_view input) {
  static asio::io_context io;
  static const auto router = http_router();
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "no socket pair");
  // The server's code takes a TCP socket; the descriptor's family does not matter to it.
  asio::ip::tcp::socket server(io);
  server.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket client(io);
  client.assign(asio::local::stream_protocol(), fds[1]);

  bool served = false;
  asio::co_spawn(io,
                 http::serve_connection(std::move(server), router,
                                        http::Limits{.idle_timeout = std::chrono::seconds(2)}),
                 [&served](std::exception_ptr e) {
                   require(e == nullptr, "an exception left the connection");
                   served = true;
                 });
  // The writer and the reader run side by side: a server that answers a pipeline while the
  // client is still sending must not stall on a full socket.
  auto send = [&]() -> rt::awaitable<void> {
    co_await asio::async_write(client, asio::buffer(input.data(), input.size()),
                               asio::as_tuple(rt::use_awaitable));
    rt::error_code ec;
    client.shutdown(asio::socket_base::shutdown_send, ec);
  };
  std::string out;
  auto receive = [&]() -> rt::awaitable<void> {
    char buf[65536];
    for (;;) {
      auto [err, n] =
          co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(rt::use_awaitable));
      if (err) break;
      out.append(buf, n);
    }
  };
  asio::co_spawn(io, send(), asio::detached);
  asio::co_spawn(io, receive(), asio::detached);
  io.restart();
  io.run();
  require(served, "the connection never ended");
  return out;
}

}  // namespace fuzz
