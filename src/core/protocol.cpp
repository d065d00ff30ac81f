#include "core/protocol.hpp"

#include <array>

#include <fmt/format.h>

namespace protocol {

namespace {

constexpr std::array<std::string_view, 4> kStatusNames{"pending", "resolved", "declined",
                                                       "cancelled"};
constexpr std::array<std::string_view, 4> kStatusLogNames{"Pending", "Resolved", "Declined",
                                                          "Cancelled"};

constexpr std::array<std::string_view, 2> kEnvironmentNames{"development", "production"};
constexpr std::array<std::string_view, 2> kEnvironmentLogNames{"Development", "Production"};

nlohmann::ordered_json value_of(const Device& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (d.push_handle) j["push_handle"] = *d.push_handle;
  if (d.apns_token) j["apns_token"] = *d.apns_token;
  j["environment"] = json_name(d.environment);
  j["name"] = d.name;
  return j;
}

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json value_of(const Request& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["status"] = json_name(r.status);
  j["reason"] = r.reason;
  j["app"] = opt(r.app);
  j["title"] = opt(r.title);
  j["agent"] = opt(r.agent);
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  j["note"] = opt(r.note);
  j["ask"] = opt(r.ask);
  j["answer"] = opt(r.answer);
  return j;
}

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view json_name(Status s) {
  return kStatusNames[static_cast<size_t>(s)];
}
std::string_view log_name(Status s) {
  return kStatusLogNames[static_cast<size_t>(s)];
}

std::string_view json_name(ApnsEnvironment e) {
  return kEnvironmentNames[static_cast<size_t>(e)];
}
std::string_view log_name(ApnsEnvironment e) {
  return kEnvironmentLogNames[static_cast<size_t>(e)];
}

std::string to_json(const Device& d) {
  return dump(value_of(d));
}

std::string to_pretty_json(const std::vector<Device>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& d : list) arr.push_back(value_of(d));
  return arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json(const Request& r) {
  return dump(value_of(r));
}

std::string to_json(const std::vector<Request>& list) {
  // The common answer to a poll: no document built and dumped for it.
  if (list.empty()) return "[]";
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : list) arr.push_back(value_of(r));
  return dump(arr);
}

// Each reader reads its fields in record order and stops at the first fault.
std::expected<Request, std::string> read_request(const json::Doc& doc) {
  auto rec = json::Record::open(doc, "struct Request");
  if (!rec) return std::unexpected(rec.error());
  Request r;
  auto id = rec->text("id");
  if (!id) return std::unexpected(id.error());
  r.id = std::move(*id);
  auto status = rec->one_of("status", kStatusNames);
  if (!status) return std::unexpected(status.error());
  r.status = static_cast<Status>(*status);
  auto reason = rec->text("reason");
  if (!reason) return std::unexpected(reason.error());
  r.reason = std::move(*reason);
  for (auto [key, field] : {std::pair{"app", &r.app}, {"title", &r.title}, {"agent", &r.agent}}) {
    auto v = rec->opt_text(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto created = rec->u64("created_at");
  if (!created) return std::unexpected(created.error());
  r.created_at = *created;
  auto updated = rec->u64("updated_at");
  if (!updated) return std::unexpected(updated.error());
  r.updated_at = *updated;
  for (auto [key, field] : {std::pair{"note", &r.note}, {"ask", &r.ask}, {"answer", &r.answer}}) {
    auto v = rec->opt_text(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return r;
}

std::expected<CreateRequest, std::string> read_create(const json::Doc& doc) {
  auto rec = json::Record::open(doc, "struct CreateRequest");
  if (!rec) return std::unexpected(rec.error());
  CreateRequest c;
  auto reason = rec->text("reason");
  if (!reason) return std::unexpected(reason.error());
  c.reason = std::move(*reason);
  for (auto [key, field] :
       {std::pair{"app", &c.app}, {"title", &c.title}, {"agent", &c.agent}, {"ask", &c.ask}}) {
    auto v = rec->opt_text(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto silent = rec->flag("silent", false);
  if (!silent) return std::unexpected(silent.error());
  c.silent = *silent;
  return c;
}

std::expected<Finish, std::string> read_finish(const json::Doc& doc) {
  auto rec = json::Record::open(doc, "struct Finish");
  if (!rec) return std::unexpected(rec.error());
  Finish f;
  for (auto [key, field] : {std::pair{"note", &f.note}, {"answer", &f.answer}}) {
    auto v = rec->opt_text(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return f;
}

std::expected<TargetChoice, std::string> read_target(const json::Doc& doc) {
  auto rec = json::Record::open(doc, "struct TargetChoice");
  if (!rec) return std::unexpected(rec.error());
  TargetChoice t;
  auto window = rec->opt_u32("window");
  if (!window) return std::unexpected(window.error());
  t.window = *window;
  auto screen = rec->flag("screen", false);
  if (!screen) return std::unexpected(screen.error());
  t.screen = *screen;
  return t;
}

std::expected<Device, std::string> read_device(const json::Doc& doc) {
  auto rec = json::Record::open(doc, "struct Device");
  if (!rec) return std::unexpected(rec.error());
  Device d;
  for (auto [key, field] :
       {std::pair{"push_handle", &d.push_handle}, {"apns_token", &d.apns_token}}) {
    auto v = rec->opt_text(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto env = rec->one_of("environment", kEnvironmentNames);
  if (!env) return std::unexpected(env.error());
  d.environment = static_cast<ApnsEnvironment>(*env);
  auto name = rec->text("name");
  if (!name) return std::unexpected(name.error());
  d.name = std::move(*name);
  return d;
}

std::expected<std::vector<Device>, std::string> read_devices(const json::Doc& doc) {
  if (!doc.value.is_array())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a sequence", json::describe(doc.value)));
  std::vector<Device> out;
  for (std::size_t i = 0; i < doc.value.size(); ++i) {
    auto d = read_device(json::item(doc, i));
    if (!d) return std::unexpected(fmt::format("element {}: {}", i, d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

std::expected<Request, std::string> parse_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_request(*doc);
}

}  // namespace protocol
