#include "agents/request_cmd.hpp"

#include "core/client_wait.hpp"
#include "core/local_api.hpp"

#include <charconv>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "rt/http_client.hpp"
#include "rt/out.hpp"
#include "rt/runtime.hpp"

namespace plovrane {

namespace {

constexpr std::string_view kBase = local_api::kRequests;
constexpr std::string_view kUsageLine =
    "usage: plovrane request \"<reason>\" [--app A] [--title T] [--wait SECONDS]\n";
constexpr std::uint64_t kDefaultWait = 300;
// Beyond this a deadline would not fit the monotonic clock; such waits are endless in practice.
constexpr std::uint64_t kLongestWait = 100ULL * 365 * 24 * 3600;

using client_wait::Clock;

// The word after the first occurrence of the option, taken as it is.
std::optional<std::string> option(const std::vector<std::string>& words, std::string_view name) {
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == name) return i + 1 < words.size() ? std::optional(words[i + 1]) : std::nullopt;
  return std::nullopt;
}

nlohmann::json parse_or_null(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

[[noreturn]] void unreachable_daemon(const std::string& err) {
  rt::err_line("daemon not reachable: " + err);
  rt::exit_now(1);
}

}  // namespace

std::uint64_t parse_wait(const std::optional<std::string>& value) {
  if (!value) return kDefaultWait;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return kDefaultWait;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultWait;
  return n;
}

std::string create_body(const std::vector<std::string>& words) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::json body = {{"agent", "shell"},
                         {"app", opt(option(words, "--app"))},
                         {"reason", words.front()},
                         {"title", opt(option(words, "--title"))}};
  return dump(body);
}

rt::awaitable<void> request(std::vector<std::string> args) {
  if (args.empty() || args.front().starts_with('-')) {
    rt::write_err(kUsageLine);
    rt::exit_now(2);
  }
  std::uint64_t wait_s = std::min(parse_wait(option(args, "--wait")), kLongestWait);
  rt::HttpClient client;

  rt::HttpCall create;
  create.method = "POST";
  create.url = kBase;
  create.headers = {{"content-type", "application/json"}};
  create.body = create_body(args);
  auto created = co_await client.send(std::move(create));
  if (!created) unreachable_daemon(created.error());
  auto answer = parse_or_null(created->body);
  std::string id;
  if (answer.is_object() && answer.contains("id") && answer["id"].is_string())
    id = answer["id"].get<std::string>();
  rt::out_line(fmt::format("created {}, waiting\u2026", id));

  auto deadline = Clock::now() + std::chrono::seconds(wait_s);
  std::optional<Clock::time_point> first_failure;
  for (;;) {
    std::uint64_t seconds = client_wait::round_timeout(deadline - Clock::now());
    rt::HttpCall call;
    call.url = fmt::format("{}/{}/wait?timeout_s={}", kBase, id, seconds);
    auto r = co_await client.send(std::move(call));
    if (r) {
      rt::out_line(dump(parse_or_null(r->body)));
      co_return;
    }
    if (!first_failure) first_failure = Clock::now();
    if (client_wait::gives_up(Clock::now() - *first_failure)) unreachable_daemon(r.error());
    co_await rt::sleep_for(client_wait::kRetryEvery);
  }
}

}  // namespace plovrane
