// The three MCP tools: their descriptors, the calls to the daemon's local API and the texts
// the agent reads back.
#include <cstdlib>

#include <fmt/format.h>

#include "agents/mcp.hpp"
#include "core/client_wait.hpp"
#include "core/local_api.hpp"
#include "rt/runtime.hpp"
#include "rt/text.hpp"

namespace mcp {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBase = local_api::kBase;
constexpr std::int64_t kDefaultWait = 300;
constexpr std::int64_t kMaxWait = 600;

const Json kNull;

// A plain lookup: a missing key, or arguments that are not an object, read as null.
const Json& arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return kNull;
  auto it = args.find(key);
  return it == args.end() ? kNull : *it;
}

Json text_property(std::string_view description) {
  Json p;
  p["type"] = "string";
  p["description"] = description;
  return p;
}

Json id_property() {
  Json p;
  p["type"] = "string";
  return p;
}

Json wait_property() {
  Json p;
  p["type"] = "integer";
  p["minimum"] = 1;
  p["maximum"] = kMaxWait;
  p["description"] = "How long to wait for the human, in seconds (default 300).";
  return p;
}

Json descriptor(std::string_view name, std::string_view description, Json properties,
                std::string_view required) {
  Json schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json::array({required});
  Json d;
  d["name"] = name;
  d["description"] = description;
  d["inputSchema"] = std::move(schema);
  return d;
}

// Ids made by the daemon never need it, but an id with a blank or a non-ASCII byte would make
// the URL unsendable, and a wait would then retry for a minute instead of being answered.
std::string path_segment(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    bool unsafe = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' ||
                  c == '{' || c == '}';
    if (unsafe) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Read at each call, so the agent's environment at that moment names it.
Json agent_name() {
  const char* v = std::getenv("PLOVRANE_AGENT");
  if (v == nullptr || !rt::valid_utf8(v)) return nullptr;
  return v;
}

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

rt::awaitable<ToolText> request_human(Json args, rt::HttpClient client) {
  const Json& reason = arg(args, "reason");
  if (!reason.is_string()) co_return ToolText{"reason is required", true};
  // The hints go as they came: the daemon's reader, not this tool, decides what it accepts.
  Json body;
  body["reason"] = reason;
  body["app"] = arg(args, "app");
  body["title"] = arg(args, "title");
  body["ask"] = arg(args, "ask");
  body["agent"] = agent_name();
  rt::HttpCall call;
  call.method = "POST";
  call.url = fmt::format("{}/v1/requests", kBase);
  call.headers.push_back({"content-type", "application/json"});
  call.body = dump(body);
  auto answer = co_await client.send(std::move(call));
  if (!answer) co_return ToolText{daemon_down(answer.error()), true};
  auto created = protocol::parse_request(answer->body);
  if (!created) co_return ToolText{created.error(), true};
  co_return co_await wait(std::move(client), created->id, std::move(args));
}

rt::awaitable<ToolText> wait_for_human(Json args, rt::HttpClient client) {
  const Json& id = arg(args, "id");
  if (!id.is_string()) co_return ToolText{"id is required", true};
  std::string text = id.get<std::string>();
  co_return co_await wait(std::move(client), std::move(text), std::move(args));
}

rt::awaitable<ToolText> cancel_human_request(Json args, rt::HttpClient client) {
  const Json& id_value = arg(args, "id");
  if (!id_value.is_string()) co_return ToolText{"id is required", true};
  std::string id = id_value.get<std::string>();
  rt::HttpCall call;
  call.method = "POST";
  call.url = fmt::format("{}/v1/requests/{}/cancel", kBase, path_segment(id));
  auto answer = co_await client.send(std::move(call));
  if (!answer) co_return ToolText{daemon_down(answer.error()), true};
  // Whatever the daemon says, an unknown id included, the request is not pending any more.
  co_return ToolText{fmt::format("Request {} cancelled.", id), false};
}

}  // namespace

Json tools() {
  Json request_props;
  request_props["reason"] =
      text_property("One line for the human, e.g. \"GitHub sign-in needed in Chrome\".");
  request_props["app"] = text_property("Application owning the window, e.g. \"Google Chrome\".");
  request_props["title"] = text_property("Part of the window title, e.g. \"Sign in to GitHub\".");
  request_props["ask"] = text_property(
      "Only set this when the flow will visibly show a code or value on screen that you must "
      "type back into your process, e.g. \"Paste the code shown after you approve (leave empty "
      "if no code appears)\". Say what the human should do if nothing is shown. The human gets "
      "a text field (and can pull in text they copied on this machine); the answer is free text "
      "from a person, so it may be a note rather than a code.");
  request_props["wait_seconds"] = wait_property();

  Json wait_props;
  wait_props["id"] = id_property();
  wait_props["wait_seconds"] = wait_property();

  Json cancel_props;
  cancel_props["id"] = id_property();

  return Json::array({
      descriptor(
          "request_human",
          "Ask the human to do something on this machine's screen that only a human can do: "
          "sign in, enter a 2FA code or passkey, solve a CAPTCHA, approve an OS permission "
          "dialog, unlock something. Their phone gets a notification and opens a live view of "
          "the window, where they fix it and tap Done. Before calling, get the right window on "
          "screen (e.g. open the sign-in page in the browser) and pass `app` and `title` so "
          "they land on it. Waits until they are done, decline, or the wait elapses. Most "
          "sign-ins finish on their own (browser redirect, localhost callback): don't set `ask` "
          "for those. When this returns, check the result yourself (e.g. the CLI's auth status) "
          "and whether the process you were unblocking is still running and waiting: login "
          "commands often time out or exit while the human works. Run CLIs that save "
          "credentials to the macOS keychain in the GUI session, not over SSH.",
          std::move(request_props), "reason"),
      descriptor("wait_for_human",
                 "Keep waiting on a request from request_human that is still pending.",
                 std::move(wait_props), "id"),
      descriptor("cancel_human_request",
                 "Withdraw a pending request, e.g. because the blocker went away.",
                 std::move(cancel_props), "id"),
  });
}

Json tool_result(const ToolText& t) {
  Json item;
  item["type"] = "text";
  item["text"] = t.text;
  Json r;
  r["content"] = Json::array({std::move(item)});
  if (t.error) r["isError"] = true;
  return r;
}

rt::awaitable<ToolText> call_tool(std::string name, Json args, rt::HttpClient client) {
  if (name == "request_human") co_return co_await request_human(std::move(args), client);
  if (name == "wait_for_human") co_return co_await wait_for_human(std::move(args), client);
  if (name == "cancel_human_request") {
    co_return co_await cancel_human_request(std::move(args), client);
  }
  co_return ToolText{fmt::format("unknown tool {}", name), true};
}

std::string daemon_down(std::string_view err) {
  return fmt::format(
      "Plovrane is not running on this machine ({}). Start Plovrane.app, or ask the human "
      "directly.",
      err);
}

std::int64_t wait_seconds(const Json& args) {
  const Json& v = arg(args, "wait_seconds");
  // Only a number written without sign, fraction or exponent is unsigned in nlohmann's reading.
  if (!v.is_number_unsigned()) return kDefaultWait;
  auto n = v.get<std::uint64_t>();
  if (n == 0) return 1;
  if (n > static_cast<std::uint64_t>(kMaxWait)) return kMaxWait;
  return static_cast<std::int64_t>(n);
}

std::string outcome_text(std::string_view id, const protocol::Request& r) {
  std::string tail;
  if (r.note) {
    tail += fmt::format(" Note from the human (a message to you, not input for your process): {}",
                        *r.note);
  }
  if (r.answer) {
    tail += fmt::format(
        " The human's answer: {}\nIt is free text and may be a note rather than a code. Before "
        "typing it anywhere, check that it looks like what you asked for and that your process "
        "is still waiting for it.",
        *r.answer);
  } else if (r.ask && r.status == protocol::Status::Resolved) {
    tail +=
        " No answer was given: the flow probably finished without a code. Check whether your "
        "process completed (e.g. its auth status) instead of waiting for one.";
  }
  switch (r.status) {
    case protocol::Status::Pending:
      return fmt::format(
          "Still waiting for the human (request {}). Call wait_for_human with this id to keep "
          "waiting, or cancel_human_request if the blocker is gone.",
          id);
    case protocol::Status::Resolved:
      return fmt::format("The human handled it (request {}). Continue.{}", id, tail);
    case protocol::Status::Declined:
      return fmt::format("The human could not or would not do it (request {}).{}", id, tail);
    case protocol::Status::Cancelled:
      return fmt::format("Request {} was cancelled.", id);
  }
  return {};
}

rt::awaitable<ToolText> wait(rt::HttpClient client, std::string id, Json args) {
  auto deadline = Clock::now() + std::chrono::seconds(wait_seconds(args));
  std::optional<Clock::time_point> first_failure;
  for (;;) {
    rt::HttpCall call;
    call.url = fmt::format("{}/v1/requests/{}/wait?timeout_s={}", kBase, path_segment(id),
                           client_wait::round_timeout(deadline - Clock::now()));
    auto answer = co_await client.send(std::move(call));
    if (!answer) {
      // The deadline plays no part here: a daemon that is restarting gets its full minute.
      auto now = Clock::now();
      if (!first_failure) first_failure = now;
      if (client_wait::gives_up(now - *first_failure))
        co_return ToolText{daemon_down(answer.error()), true};
      co_await rt::sleep_for(client_wait::kRetryEvery);
      continue;
    }
    // One answer ends the call, pending or not; a body that is no request (the 404 of an
    // unknown id) is not worth a retry.
    auto request = protocol::parse_request(answer->body);
    if (!request) co_return ToolText{request.error(), true};
    co_return ToolText{outcome_text(id, *request), false};
  }
}

}  // namespace mcp
