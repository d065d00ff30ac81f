#include "service/api.hpp"

#include "service/tailnet.hpp"

namespace api {

namespace {

// Not a coroutine itself: each handler coroutine gets its own copy of the shared state's
// handle, so a call in flight keeps the state alive even if its router goes away.
template <class F>
http::Handler with_app(std::shared_ptr<App> app, F f) {
  return [app = std::move(app), f](http::Request& req, const http::Params& params) {
    return f(app, req, params);
  };
}

}  // namespace

std::shared_ptr<const http::Router> local(std::shared_ptr<App> app) {
  auto r = std::make_shared<http::Router>();
  r->route("POST", "/v1/requests",
           with_app(app, [](auto a, auto& req, auto&) { return create(a, req); }));
  r->route("GET", "/v1/requests",
           with_app(app, [](auto a, auto& req, auto&) { return list(a, req); }));
  r->route("GET", "/v1/requests/{id}/wait",
           with_app(app, [](auto a, auto& req, auto& p) { return wait(a, req, p); }));
  r->route("POST", "/v1/requests/{id}/cancel",
           with_app(app, [](auto a, auto&, auto& p) { return cancel(a, p); }));
  r->route("GET", "/v1/status", with_app(app, [](auto a, auto&, auto&) { return status(a); }));
  r->route("GET", "/v1/pairing", with_app(app, [](auto a, auto&, auto&) { return pairing(a); }));
  r->route("GET", "/v1/debug/windows",
           [](http::Request&, const http::Params&) { return debug_windows(); });
  return r;
}

std::shared_ptr<http::Router> tailnet_routes(std::shared_ptr<App> app) {
  auto r = std::make_shared<http::Router>();
  r->route("GET", "/v1/requests",
           with_app(app, [](auto a, auto& req, auto&) { return list(a, req); }));
  r->route("GET", "/v1/requests/{id}",
           with_app(app, [](auto a, auto&, auto& p) { return fetch(a, p); }));
  r->route("POST", "/v1/requests/{id}/resolve",
           with_app(app, [](auto a, auto& req, auto& p) { return resolve(a, req, p); }));
  r->route("POST", "/v1/requests/{id}/decline",
           with_app(app, [](auto a, auto& req, auto& p) { return decline(a, req, p); }));
  r->route("POST", "/v1/requests/{id}/report",
           [](http::Request& req, const http::Params& p) { return report(req, p); });
  r->route("GET", "/v1/time", [](http::Request&, const http::Params&) { return time(); });
  r->route("POST", "/v1/devices",
           with_app(app, [](auto a, auto& req, auto&) { return register_device(a, req); }));
  r->route("GET", "/v1/requests/{id}/windows",
           with_app(app, [](auto a, auto&, auto& p) { return windows(a, p); }));
  r->route("POST", "/v1/requests/{id}/session",
           with_app(app, [](auto a, auto& req, auto& p) { return session(a, req, p); }));
  r->route("POST", "/v1/requests/{id}/target",
           with_app(app, [](auto a, auto& req, auto& p) { return target(a, req, p); }));
  r->route("GET", "/v1/requests/{id}/clipboard",
           with_app(app, [](auto a, auto&, auto& p) { return clipboard(a, p); }));
  return r;
}

std::shared_ptr<const http::Router> tailnet(std::shared_ptr<App> app) {
  auto r = tailnet_routes(app);
  // Around the router's own 404 and 405 as well: a stranger learns nothing about the routes.
  r->wrap([app](http::Request& req, const http::Next& next) { return owner_only(app, req, next); });
  return r;
}

}  // namespace api
