#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "http/server.hpp"
#include "rt/text.hpp"

namespace http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is, the way browsers and URL libraries
// treat it, rather than making the whole value unreadable.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

Response query_refusal(std::string_view detail) {
  return text_answer(400, fmt::format("Failed to deserialize query string: {}", detail));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_token(std::string_view s) {
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// application/json, or any application/...+json such as application/merge-patch+json.
bool is_json_media_type(std::string_view value) {
  auto essence = rt::trim_ascii(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = essence.substr(0, slash);
  auto subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !ascii_iequals(type, "application")) return false;
  constexpr std::string_view kSuffix = "+json";
  return ascii_iequals(subtype, "json") ||
         (subtype.size() > kSuffix.size() &&
          ascii_iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix));
}

}  // namespace

std::expected<std::string, Response> path_param(const Params& params, std::string_view name) {
  auto raw = params.raw(name);
  std::string decoded = percent_decode(raw.value_or(""), false);
  if (!rt::valid_utf8(decoded))
    return std::unexpected(
        text_answer(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name)));
  return decoded;
}

std::expected<std::vector<std::pair<std::string, std::string>>, Response> query_fields(
    const Request& req, std::span<const std::string_view> known) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = req.query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true);
    if (!rt::valid_utf8(key) || !rt::valid_utf8(value))
      return std::unexpected(query_refusal("invalid UTF-8 in a query pair"));
    if (std::ranges::find(known, std::string_view(key)) == known.end()) continue;
    if (std::ranges::any_of(out, [&](const auto& kv) { return kv.first == key; }))
      return std::unexpected(query_refusal(fmt::format("duplicate field `{}`", key)));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::expected<bool, Response> query_bool(std::string_view key, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::unexpected(
      query_refusal(fmt::format("{}: provided string was not `true` or `false`", key)));
}

std::expected<std::uint64_t, Response> query_u64(std::string_view key, std::string_view value) {
  if (value.empty())
    return std::unexpected(
        query_refusal(fmt::format("{}: cannot parse integer from empty string", key)));
  if (!std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(query_refusal(fmt::format("{}: invalid digit found in string", key)));
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size())
    return std::unexpected(
        query_refusal(fmt::format("{}: number too large to fit in target type", key)));
  return n;
}

std::expected<json::Doc, Response> json_body(const Request& req) {
  auto type = req.header("content-type");
  if (!type || !is_json_media_type(*type))
    return std::unexpected(
        text_answer(415, "Expected request with `Content-Type: application/json`"));
  if (req.body_too_large)
    return std::unexpected(
        text_answer(413, "Failed to buffer the request body: length limit exceeded"));
  if (req.body_error)
    return std::unexpected(
        text_answer(400, fmt::format("Failed to buffer the request body: {}", *req.body_error)));
  auto doc = json::parse(req.body);
  if (!doc)
    return std::unexpected(
        text_answer(400, fmt::format("Failed to parse the request body as JSON: {}", doc.error())));
  return std::move(*doc);
}

std::expected<std::optional<json::Doc>, Response> optional_json_body(const Request& req) {
  if (!req.header("content-type")) return std::optional<json::Doc>{};
  auto doc = json_body(req);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::optional<json::Doc>(std::move(*doc));
}

Response unprocessable(std::string_view message) {
  return text_answer(
      422, fmt::format("Failed to deserialize the JSON body into the target type: {}", message));
}

}  // namespace http
