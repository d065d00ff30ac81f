// POST /v1/requests/{id}/session and POST /v1/requests/{id}/target (tailnet): the phone's offer
// becomes a live session, and the running session is pointed at another window or the screen.
#include <exception>

#include "rt/out.hpp"
#include "rt/runtime.hpp"
#include "rtc/sdp.hpp"
#include "service/api.hpp"
#include "service/power.hpp"

namespace api {

namespace {

constexpr std::string_view kLocked =
    "The shed's screen is locked. Unlock it (Screen Sharing or in person); Plovrane can't type "
    "into the lock screen.";

// The phone's offer in the stack's JSON form: {"type":"offer","sdp":"..."}. A body of another
// shape is refused like any other record; an offer that is not one, with the stack's text.
std::expected<std::string, http::Response> read_offer(const http::Request& req) {
  auto doc = http::json_body(req);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto rec = json::Record::open(*doc, "struct RTCSessionDescription");
  if (!rec) return std::unexpected(http::unprocessable(rec.error()));
  auto type = rec->text("type");
  if (!type) return std::unexpected(http::unprocessable(type.error()));
  auto sdp = rec->text("sdp");
  if (!sdp) return std::unexpected(http::unprocessable(sdp.error()));
  if (*type != "offer")
    return std::unexpected(
        http::text_answer(422, fmt::format("Expected SDP type 'offer', got '{}'", *type)));
  if (auto parsed = rtc::parse_offer(*sdp); !parsed)
    return std::unexpected(http::text_answer(422, parsed.error()));
  return std::move(*sdp);
}

std::string capitalised(protocol::Status s) {
  return std::string(protocol::log_name(s));
}

}  // namespace

rt::awaitable<http::Response> session(std::shared_ptr<App> app, http::Request& req,
                                      const http::Params& params) {
  auto id = http::path_param(params, "id");
  if (!id) co_return id.error();
  auto offer = read_offer(req);
  if (!offer) co_return offer.error();
  if (auto ua = req.header("user-agent")) {
    if (auto name = session::app_name(*ua)) rt::log("[session] app: {}", *name);
  }
  auto r = app->store->get(*id);
  if (!r) co_return http::text_answer(404, "no such request");
  if (r->status != protocol::Status::Pending)
    co_return http::text_answer(409, "request is " + capitalised(r->status));
  if (co_await rt::blocking([] { return power::screen_locked(); }))
    co_return http::text_answer(422, std::string(kLocked));
  auto node = app->tailscale ? app->tailscale->node() : std::nullopt;
  if (!node) co_return http::text_answer(503, "Tailscale is down on the shed");
  // Named first: g++ 12 destroys temporaries made inside a co_await expression twice.
  auto still_pending = [app, rid = *id] {
    auto now = app->store->get(rid);
    return now && now->status == protocol::Status::Pending;
  };
  auto starting = app->sessions.start(std::move(*r), node->ip, std::move(*offer), still_pending);
  auto answer = co_await std::move(starting);
  if (!answer) co_return http::text_answer(422, std::move(answer.error()));
  nlohmann::ordered_json j;
  j["type"] = "answer";
  j["sdp"] = std::move(*answer);
  co_return http::json_answer(j.dump());
}

rt::awaitable<http::Response> clipboard(std::shared_ptr<App> app, const http::Params& params) {
  auto id = http::path_param(params, "id");
  if (!id) co_return id.error();
  auto r = app->store->get(*id);
  if (!r) co_return http::text_answer(404, "no such request");
  if (r->status != protocol::Status::Pending)
    co_return http::text_answer(404, "request is not pending");
  clipboard::Copied copied;
  try {
    copied = co_await rt::blocking([] { return clipboard::read(); });
  } catch (const std::exception& e) {
    co_return http::text_answer(500, std::string("the clipboard read failed: ") + e.what());
  }
  if (std::holds_alternative<clipboard::Copied::TooLong>(copied.v))
    co_return http::text_answer(
        413, fmt::format("the copied text is longer than {} KB", clipboard::kMaxBytes / 1024));
  auto* text = std::get_if<clipboard::Copied::Text>(&copied.v);
  if (text == nullptr) co_return http::text_answer(404, "nothing copied");
  rt::log("[clipboard] {}: phone took {} chars", *id, clipboard::char_count(text->text));
  nlohmann::ordered_json j;
  j["text"] = std::move(text->text);
  auto answer = http::json_answer(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  answer.headers.push_back({"cache-control", "no-store"});
  co_return answer;
}

rt::awaitable<http::Response> target(std::shared_ptr<App> app, http::Request& req,
                                     const http::Params& params) {
  auto id = http::path_param(params, "id");
  if (!id) co_return id.error();
  auto choice = http::read_body<protocol::TargetChoice>(req, protocol::read_target);
  if (!choice) co_return choice.error();
  auto switching = app->sessions.switch_to(std::move(*id), *choice);
  auto ok = co_await std::move(switching);
  if (!ok) co_return http::text_answer(422, std::move(ok.error()));
  co_return http::empty_answer(204);
}

}  // namespace api
