// The request records and the small bodies clients send about them, with their JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"

namespace protocol {

enum class Status { Pending, Resolved, Declined, Cancelled };

// "pending", ... as written in JSON.
std::string_view json_name(Status s);
// "Pending", ... as written in log lines and error texts.
std::string_view log_name(Status s);

struct Request {
  std::string id;
  Status status = Status::Pending;
  std::string reason;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> agent;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> note;
  std::optional<std::string> ask;
  std::optional<std::string> answer;

  bool operator==(const Request&) const = default;
};

struct CreateRequest {
  std::string reason;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> agent;
  std::optional<std::string> ask;
  bool silent = false;
};

struct Finish {
  std::optional<std::string> note;
  std::optional<std::string> answer;
};

struct TargetChoice {
  std::optional<std::uint32_t> window;
  bool screen = false;
};

enum class ApnsEnvironment { Development, Production };

// "development" or "production".
std::string_view json_name(ApnsEnvironment e);
// "Development" or "Production".
std::string_view log_name(ApnsEnvironment e);

// One paired phone, as the phone registers it and as devices.json keeps it.
struct Device {
  std::optional<std::string> push_handle;
  std::optional<std::string> apns_token;
  ApnsEnvironment environment = ApnsEnvironment::Production;
  std::string name;

  bool operator==(const Device&) const = default;
};

// Compact JSON, eleven keys in field order, null for an absent optional text.
std::string to_json(const Request& r);
// A JSON array of requests in the given order.
std::string to_json(const std::vector<Request>& list);

std::expected<Request, std::string> read_request(const json::Doc& doc);
std::expected<CreateRequest, std::string> read_create(const json::Doc& doc);
std::expected<Finish, std::string> read_finish(const json::Doc& doc);
std::expected<TargetChoice, std::string> read_target(const json::Doc& doc);

// Keys in field order; an absent handle or token is left out rather than written as null.
std::string to_json(const Device& d);
// devices.json: an array pretty-printed with two-space indentation, no final newline.
std::string to_pretty_json(const std::vector<Device>& list);
std::expected<Device, std::string> read_device(const json::Doc& doc);
// An array of devices; any bad element refuses the whole list.
std::expected<std::vector<Device>, std::string> read_devices(const json::Doc& doc);

// Parses text and reads it as a request (history lines, API answers).
std::expected<Request, std::string> parse_request(std::string_view text);

}  // namespace protocol
