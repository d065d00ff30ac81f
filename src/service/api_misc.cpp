#include "rt/out.hpp"
#include "rt/state_dir.hpp"
#include "service/api.hpp"

namespace api {

rt::awaitable<http::Response> report(http::Request& req, const http::Params& params) {
  auto id = http::path_param(params, "id");
  if (!id) co_return id.error();
  auto doc = http::json_body(req);
  if (!doc) co_return doc.error();
  // Written anew: no whitespace, object keys sorted.
  rt::log("[view] {} {}", *id, json::compact(doc->value));
  co_return http::empty_answer(204);
}

rt::awaitable<http::Response> time() {
  co_return http::text_answer(200, format_time(rt::now_ms()));
}

std::string format_time(std::uint64_t ms) {
  return fmt::format("{:.3f}", static_cast<double>(ms));
}

}  // namespace api
