#include "service/tailnet.hpp"

#include <exception>

#include <fmt/format.h>

#include "rt/out.hpp"
#include "rt/runtime.hpp"
#include "service/tailscale.hpp"

namespace plovrane {

namespace {

using namespace std::chrono_literals;

std::string socket_text(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::expected<asio::ip::tcp::acceptor, rt::error_code> bind(asio::any_io_executor ex,
                                                            const asio::ip::tcp::endpoint& ep) {
  asio::ip::tcp::acceptor acceptor(ex);
  rt::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // After a down and up on the same address, connections of the old server may linger in
  // TIME_WAIT; they must not keep the new server from binding.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

// One running tailnet server. Its serving coroutine runs on its own strand, so closing the
// listener there is ordered with everything that coroutine does to it.
struct Server {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::ip::tcp::acceptor> listener;
};

Server start_server(asio::any_io_executor ex, asio::ip::tcp::acceptor acceptor,
                    std::shared_ptr<const http::Router> router) {
  Server s{asio::make_strand(ex), std::make_shared<asio::ip::tcp::acceptor>(std::move(acceptor))};
  asio::co_spawn(
      s.strand,
      [listener = s.listener, router = std::move(router)]() -> rt::awaitable<void> {
        try {
          co_await http::serve(*listener, router);
        } catch (const std::exception& e) {
          rt::err_line(fmt::format("tailnet server error: {}", rt::one_line(e.what())));
        }
      },
      asio::detached);
  return s;
}

// The server stops accepting; connections it already accepted run on, and the owner check
// refuses their requests while Tailscale is down.
void abort_all(std::vector<Server>& servers) {
  for (auto& s : servers) {
    asio::post(s.strand, [listener = s.listener] {
      rt::error_code ec;
      listener->close(ec);
    });
  }
  servers.clear();
}

}  // namespace

rt::awaitable<void> serve_tailnet(std::shared_ptr<api::App> app) {
  auto ex = co_await asio::this_coro::executor;
  auto& ts = *app->tailscale;
  std::vector<Server> servers;
  std::optional<asio::ip::address> bound;
  for (bool first = true;; first = false) {
    if (!first && co_await ts.refresh()) {
      if (auto node = ts.node()) {
        rt::log("[tailscale] up: {} as {}", node->ip.to_string(), node->owner);
      } else {
        rt::log("[tailscale] down: {}", ts.status().error.value_or(""));
        abort_all(servers);
        bound.reset();
      }
    }

    if (auto node = ts.node(); node && bound != node->ip) {
      asio::ip::tcp::endpoint ep(node->ip, kTailnetPort);
      if (auto acceptor = bind(ex, ep)) {
        rt::log("[setup] tailnet API listening on {} (owner {})", socket_text(ep), node->owner);
        abort_all(servers);
        bound = node->ip;
        servers.push_back(start_server(ex, std::move(*acceptor), api::tailnet(app)));
      } else {
        rt::log("[setup] cannot bind {} yet: {}", socket_text(ep), acceptor.error().message());
      }
    }

    co_await rt::sleep_for(ts.node() ? 15s : 3s);
  }
}

}  // namespace plovrane

namespace api {

namespace {

void login_into(std::string& out, const std::optional<std::string>& login) {
  if (!login) {
    out += "None";
    return;
  }
  out += "Some(";
  out += rt::quoted(*login);
  out += ")";
}

}  // namespace

std::string refusal_line(const asio::ip::address& peer, const std::optional<std::string>& caller,
                         const std::optional<std::string>& owner) {
  std::string out = fmt::format("[api] refused {} ((", peer.to_string());
  login_into(out, caller);
  out += ", ";
  login_into(out, owner);
  out += "))";
  return out;
}

rt::awaitable<http::Response> owner_only(std::shared_ptr<App> app, http::Request& req,
                                         const http::Next& next) {
  auto peer = req.peer;
  auto caller = co_await app->tailscale->whois(peer);
  std::optional<std::string> owner;
  if (auto node = app->tailscale->node()) owner = std::move(node->owner);
  if (caller && owner && *caller == *owner) co_return co_await next(req);
  rt::out_line(refusal_line(peer, caller, owner));
  co_return http::empty_answer(403);
}

}  // namespace api
