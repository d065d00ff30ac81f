#include <array>
#include <chrono>

#include "rt/out.hpp"
#include "rt/runtime.hpp"
#include "rt/text.hpp"
#include "service/api.hpp"

namespace api {

namespace {

http::Response no_such_request() {
  return http::text_answer(404, "no such request");
}

http::Response request_answer(const protocol::Request& r) {
  return http::json_answer(protocol::to_json(r));
}

std::optional<std::string> trimmed(std::optional<std::string> v) {
  if (!v) return std::nullopt;
  auto t = rt::trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Detached from the create call: it holds the shared state and its own copy of the request
// for as long as the alerts take, and nobody waits for it.
rt::awaitable<void> push_task(std::shared_ptr<App> app, protocol::Request r) {
  co_await app->push->notify(std::move(r));
}

// Resolve and decline share everything but the status.
rt::awaitable<http::Response> finish(App& app, http::Request& req, const http::Params& params,
                                     protocol::Status status) {
  auto id = http::path_param(params, "id");
  if (!id) co_return id.error();
  auto doc = http::optional_json_body(req);
  if (!doc) co_return doc.error();
  protocol::Finish body;
  if (*doc) {
    auto f = protocol::read_finish(**doc);
    if (!f) co_return http::unprocessable(f.error());
    body = std::move(*f);
  }
  auto r = co_await close(app, *id, status, std::move(body.note), std::move(body.answer));
  co_return r ? request_answer(*r) : r.error();
}

struct Waiting {
  store::Receiver rx;
  std::chrono::steady_clock::time_point deadline;
};

// What wait() checks before it may block, outside the coroutine: thousands of calls can be
// waiting at once, and a coroutine's frame keeps room for every temporary of its body.
std::expected<Waiting, http::Response> start_wait(App& app, const http::Request& req,
                                                  const http::Params& params) {
  auto id = http::path_param(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  static constexpr std::array<std::string_view, 1> kKeys{"timeout_s"};
  auto fields = http::query_fields(req, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  std::uint64_t seconds = kDefaultWaitSeconds;
  for (const auto& [key, value] : *fields) {
    auto n = http::query_u64(key, value);
    if (!n) return std::unexpected(std::move(n.error()));
    seconds = std::min<std::uint64_t>(*n, kMaxWaitSeconds);
  }
  auto rx = app.store->subscribe(*id);
  if (!rx) return std::unexpected(no_such_request());
  return Waiting{std::move(*rx), std::chrono::steady_clock::now() + std::chrono::seconds(seconds)};
}

bool pending(const store::Receiver& rx) {
  return rx.borrow().status == protocol::Status::Pending;
}

http::Response current_answer(const store::Receiver& rx) {
  return request_answer(rx.borrow());
}

}  // namespace

rt::awaitable<http::Response> create(std::shared_ptr<App> app, http::Request& req) {
  auto body = http::read_body<protocol::CreateRequest>(req, protocol::read_create);
  if (!body) co_return body.error();
  auto r = app->store->create(*body);
  app->stay_awake.requests_pending.store(true, std::memory_order_relaxed);
  // Captured by reference: g++ 12 destroys a co_await's lambda captures twice.
  co_await rt::blocking([&app] { app->stay_awake.apply(); });
  rt::log("[api] new request {}: {}{}", r.id, r.reason, body->silent ? " (silent)" : "");
  if (!body->silent) asio::co_spawn(rt::current().io, push_task(app, r), asio::detached);
  co_return request_answer(r);
}

rt::awaitable<http::Response> list(std::shared_ptr<App> app, http::Request& req) {
  static constexpr std::array<std::string_view, 1> kKeys{"all"};
  auto fields = http::query_fields(req, kKeys);
  if (!fields) co_return fields.error();
  bool all = false;
  for (const auto& [key, value] : *fields) {
    auto b = http::query_bool(key, value);
    if (!b) co_return b.error();
    all = *b;
  }
  co_return http::json_answer(protocol::to_json(app->store->list(all)));
}

rt::awaitable<http::Response> fetch(std::shared_ptr<App> app, const http::Params& params) {
  auto id = http::path_param(params, "id");
  if (!id) co_return id.error();
  auto r = app->store->get(*id);
  co_return r ? request_answer(*r) : no_such_request();
}

rt::awaitable<http::Response> wait(std::shared_ptr<App> app, http::Request& req,
                                   const http::Params& params) {
  auto w = start_wait(*app, req, params);
  if (!w) co_return std::move(w.error());
  // The present value is tested first: a closed request, or a wait of 0 s, ends at once. A
  // client that goes ends it too, so that its wait holds nothing until the deadline.
  while (pending(w->rx)) {
    if (!co_await w->rx.changed_until(w->deadline, req.gone)) break;
  }
  co_return current_answer(w->rx);
}

rt::awaitable<http::Response> cancel(std::shared_ptr<App> app, const http::Params& params) {
  auto id = http::path_param(params, "id");
  if (!id) co_return id.error();
  auto r = co_await close(*app, *id, protocol::Status::Cancelled, std::nullopt, std::nullopt);
  co_return r ? request_answer(*r) : r.error();
}

rt::awaitable<http::Response> resolve(std::shared_ptr<App> app, http::Request& req,
                                      const http::Params& params) {
  co_return co_await finish(*app, req, params, protocol::Status::Resolved);
}

rt::awaitable<http::Response> decline(std::shared_ptr<App> app, http::Request& req,
                                      const http::Params& params) {
  co_return co_await finish(*app, req, params, protocol::Status::Declined);
}

rt::awaitable<std::expected<protocol::Request, http::Response>> close(
    App& app, const std::string& id, protocol::Status status, std::optional<std::string> note,
    std::optional<std::string> answer) {
  auto r = app.store->close(id, status, trimmed(std::move(note)), trimmed(std::move(answer)));
  if (!r) co_return std::unexpected(no_such_request());
  app.sessions.stop_for(id);
  // The store's lock is released before apply runs: list() has returned.
  app.stay_awake.requests_pending.store(!app.store->list(false).empty(), std::memory_order_relaxed);
  co_await rt::blocking([&app] { app.stay_awake.apply(); });
  rt::log("[api] {} \u2192 {}", id, protocol::log_name(r->status));
  co_return *r;
}

}  // namespace api
