#include "rt/runtime.hpp"
#include "service/api.hpp"

namespace api {

rt::awaitable<http::Response> register_device(std::shared_ptr<App> app, http::Request& req) {
  auto device = http::read_body<protocol::Device>(req, protocol::read_device);
  if (!device) co_return device.error();
  // Registration rewrites devices.json under the list's lock: file work for the blocking pool.
  // Captures by reference only: g++ 12 mishandles lambda temporaries with non-trivial captures
  // inside a co_await expression, and this frame outlives the job anyway.
  bool kept = co_await rt::blocking([&] { return app->push->register_device(std::move(*device)); });
  co_return kept ? http::empty_answer(204)
                 : http::text_answer(422, "send push_handle or apns_token");
}

}  // namespace api
