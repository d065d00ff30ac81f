// The daemon's shared state and its two HTTP routers: the local API (no authentication, for
// the request command and the agent front ends) and the tailnet API (the owner's phone).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/protocol.hpp"
#include "http/server.hpp"
#include "live/session.hpp"
#include "service/power.hpp"
#include "service/push.hpp"
#include "service/store.hpp"
#include "service/tailscale.hpp"

namespace api {

// Created once by the daemon and shared by every handler; each part guards its own state.
struct App {
  std::unique_ptr<store::Store> store;
  session::Sessions sessions;
  std::unique_ptr<push::Push> push;
  power::StayAwake stay_awake;
  std::shared_ptr<tailscale::Tailscale> tailscale;
};

std::shared_ptr<const http::Router> local(std::shared_ptr<App> app);
// The tailnet routes inside the owner check.
std::shared_ptr<const http::Router> tailnet(std::shared_ptr<App> app);
// The same routes without the owner check.
std::shared_ptr<http::Router> tailnet_routes(std::shared_ptr<App> app);

// Handlers of the request routes.
rt::awaitable<http::Response> create(std::shared_ptr<App> app, http::Request& req);
rt::awaitable<http::Response> list(std::shared_ptr<App> app, http::Request& req);
rt::awaitable<http::Response> fetch(std::shared_ptr<App> app, const http::Params& params);
rt::awaitable<http::Response> wait(std::shared_ptr<App> app, http::Request& req,
                                   const http::Params& params);
rt::awaitable<http::Response> cancel(std::shared_ptr<App> app, const http::Params& params);
rt::awaitable<http::Response> resolve(std::shared_ptr<App> app, http::Request& req,
                                      const http::Params& params);
rt::awaitable<http::Response> decline(std::shared_ptr<App> app, http::Request& req,
                                      const http::Params& params);

// POST /v1/devices: 204, or 422 "send push_handle or apns_token".
rt::awaitable<http::Response> register_device(std::shared_ptr<App> app, http::Request& req);

// GET /v1/requests/{id}/windows: the capturable windows, 404 "no such request", or 500 with
// the list's failure. GET /v1/debug/windows: every on-screen window, or 500.
rt::awaitable<http::Response> windows(std::shared_ptr<App> app, const http::Params& params);
rt::awaitable<http::Response> debug_windows();

// POST /v1/requests/{id}/session: the phone's SDP offer answered by a new live session, or
// 404, 409, 422 or 503 with a text. POST /v1/requests/{id}/target: 204, or 422 with a text.
rt::awaitable<http::Response> session(std::shared_ptr<App> app, http::Request& req,
                                      const http::Params& params);
rt::awaitable<http::Response> target(std::shared_ptr<App> app, http::Request& req,
                                     const http::Params& params);

// GET /v1/requests/{id}/clipboard: {"text": ...} with Cache-Control "no-store", or 404, 413 or
// 500 with a text.
rt::awaitable<http::Response> clipboard(std::shared_ptr<App> app, const http::Params& params);

rt::awaitable<http::Response> status(std::shared_ptr<App> app);
rt::awaitable<http::Response> pairing(std::shared_ptr<App> app);
rt::awaitable<http::Response> report(http::Request& req, const http::Params& params);
rt::awaitable<http::Response> time();
// Milliseconds as a decimal with three zeros after the point, e.g. "5.000".
std::string format_time(std::uint64_t ms);

// Closes a request (first close wins) with trimmed note and answer; empty ones are absent.
// Fails with 404 "no such request".
// Awaits the stay-awake update on the blocking pool; the caller keeps `app` alive meanwhile.
rt::awaitable<std::expected<protocol::Request, http::Response>> close(
    App& app, const std::string& id, protocol::Status status, std::optional<std::string> note,
    std::optional<std::string> answer);

inline constexpr unsigned kMaxWaitSeconds = 600;
inline constexpr unsigned kDefaultWaitSeconds = 300;

}  // namespace api
