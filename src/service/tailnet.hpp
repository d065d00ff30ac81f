// The phone's way in: a server on the Mac's Tailscale address that follows Tailscale up, down
// and across address changes, and lets only the owner's own devices through.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/server.hpp"
#include "rt/asio.hpp"
#include "service/api.hpp"

namespace plovrane {

inline constexpr unsigned short kTailnetPort = 8640;

// Runs for the daemon's whole life and never returns. Start-up has refreshed the Tailscale
// state just before, so the first pass binds without asking again.
rt::awaitable<void> serve_tailnet(std::shared_ptr<api::App> app);

}  // namespace plovrane

namespace api {

// Passes the request on only when the caller's login (asked of Tailscale by the peer's address)
// is the node owner's; anyone else gets 403 with an empty body.
rt::awaitable<http::Response> owner_only(std::shared_ptr<App> app, http::Request& req,
                                         const http::Next& next);

// "[api] refused {ip} ((caller, owner))", each login as Some("...") with quotes, backslashes
// and control characters escaped, or None.
std::string refusal_line(const asio::ip::address& peer, const std::optional<std::string>& caller,
                         const std::optional<std::string>& owner);

}  // namespace api
