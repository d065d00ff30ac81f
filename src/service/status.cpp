#include "service/status.hpp"

#include <fmt/format.h>

#include "core/net.hpp"
#include "platform/host.hpp"
#include "platform/permissions.hpp"
#include "rt/runtime.hpp"
#include "rt/text.hpp"
#include "service/api.hpp"

namespace status {

namespace {

constexpr std::string_view kFallbackName = "Duzi";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string lookup_name() {
  auto name = platform::computer_name();
  if (!name) return std::string(kFallbackName);
  auto text = rt::lossy_utf8(*name);
  auto trimmed = rt::trim_unicode(text);
  return trimmed.empty() ? std::string(kFallbackName) : std::string(trimmed);
}

}  // namespace

std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c))
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

const std::string& display_name() {
  // A static local is initialised once; a second caller waits for the first's result.
  static const std::string name = lookup_name();
  return name;
}

std::string pairing_link(std::string_view host, std::string_view ip, std::string_view name,
                         std::string_view owner) {
  return fmt::format("plovrane://pair?v=1&host={}&ip={}&name={}&owner={}", encode(host), ip,
                     encode(name), encode(owner));
}

}  // namespace status

namespace status {

nlohmann::ordered_json permissions() {
  nlohmann::ordered_json j;
  j["screen_recording"] = platform::screen_capture_access();
  j["accessibility"] = platform::accessibility_trusted();
  return j;
}

std::string status_json(api::App& app) {
  // Each part's lock is taken and released in turn; the body is not one snapshot.
  auto ts = tailscale::to_json(app.tailscale->status());
  auto perms = permissions();
  nlohmann::ordered_json push;
  push["mode"] = push::mode_name(app.push->mode);
  {
    std::lock_guard g(app.push->devices_mu);
    push["devices"] = app.push->devices.size();
  }
  auto pending = app.store->list(false).size();
  bool session_active = app.sessions.occupied();
  nlohmann::ordered_json stay;
  stay["while_agents"] = net::flag("stay_awake_while_agents", false);
  stay["agents_working"] = app.stay_awake.agents_working.load(std::memory_order_relaxed);

  nlohmann::ordered_json j;
  j["version"] = kVersion;
  j["tailscale"] = std::move(ts);
  j["permissions"] = std::move(perms);
  j["push"] = std::move(push);
  j["pending"] = pending;
  j["session_active"] = session_active;
  j["stay_awake"] = std::move(stay);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::string, std::string> pairing(api::App& app) {
  auto node = app.tailscale->node();
  if (!node) {
    auto err = app.tailscale->status().error;
    return std::unexpected(err ? *err : std::string("Tailscale is down"));
  }
  return pairing_link(node->host, node->ip.to_string(), display_name(), node->owner);
}

}  // namespace status

namespace api {

rt::awaitable<http::Response> status(std::shared_ptr<App> app) {
  // Probing the display and reading the flags file block: keep them off the io threads.
  auto body = co_await rt::blocking([&app] { return status::status_json(*app); });
  co_return http::json_answer(std::move(body));
}

rt::awaitable<http::Response> pairing(std::shared_ptr<App> app) {
  auto link = co_await rt::blocking([&app] { return status::pairing(*app); });
  if (!link) co_return http::text_answer(503, link.error());
  nlohmann::ordered_json j;
  j["url"] = std::move(*link);
  co_return http::json_answer(
      j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace api
