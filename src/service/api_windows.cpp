// GET /v1/requests/{id}/windows (tailnet) and GET /v1/debug/windows (local): the window lists,
// read on the blocking pool.
#include <exception>

#include "rt/runtime.hpp"
#include "service/api.hpp"

namespace api {

namespace {

// A list read on the blocking pool: the list, its own failure text, or the failure of the job.
rt::awaitable<http::Response> list_answer(std::expected<std::string, std::string> (*read)()) {
  std::expected<std::string, std::string> listed;
  try {
    listed = co_await rt::blocking(read);
  } catch (const std::exception& e) {
    co_return http::text_answer(500, std::string("the window list failed: ") + e.what());
  } catch (...) {
    co_return http::text_answer(500, "the window list failed");
  }
  if (!listed) co_return http::text_answer(500, std::move(listed.error()));
  co_return http::json_answer(std::move(*listed));
}

}  // namespace

rt::awaitable<http::Response> windows(std::shared_ptr<App> app, const http::Params& params) {
  auto id = http::path_param(params, "id");
  if (!id) co_return id.error();
  // Any status: a closed request still gets the list.
  if (!app->store->get(*id)) co_return http::text_answer(404, "no such request");
  co_return co_await list_answer(&session::window_choices);
}

rt::awaitable<http::Response> debug_windows() {
  co_return co_await list_answer(&session::debug_windows);
}

}  // namespace api
