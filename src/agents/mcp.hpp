// The MCP server on standard input and output: JSON-RPC 2.0, one message per line, with three
// tools that reach the daemon only through its local HTTP API.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/protocol.hpp"
#include "rt/asio.hpp"
#include "rt/http_client.hpp"

namespace mcp {

using Json = nlohmann::json;

// A method's outcome: a result value, or the text of a -32601 error.
using Outcome = std::expected<Json, std::string>;

// A tool's result text; `error` marks a failed call (still a result, never a JSON-RPC error).
struct ToolText {
  std::string text;
  bool error = false;
};

// Returns once standard input has ended and every call has been answered.
rt::awaitable<void> serve();

// Every method but "tools/call", which needs the daemon.
Outcome handle_local(std::string_view method, const Json& params);

// The whole method dispatch, "tools/call" included.
rt::awaitable<Outcome> handle(std::string method, Json params, rt::HttpClient client);

// One answer as written: compact JSON with sorted keys and a final "\n".
std::string answer_line(const Json& id, const Outcome& outcome);

// The three tool descriptors, in the order the agent sees them.
Json tools();

// The object "tools/call" returns.
Json tool_result(const ToolText& t);

rt::awaitable<ToolText> call_tool(std::string name, Json args, rt::HttpClient client);

// Waits on one request at the daemon until it answers once, retrying while it is unreachable.
rt::awaitable<ToolText> wait(rt::HttpClient client, std::string id, Json args);

std::string daemon_down(std::string_view err);

// The wait time that `wait_seconds` asks for: 1..600, 300 when it is not a whole non-negative
// number.
std::int64_t wait_seconds(const Json& args);

// What the agent is told about a request that a wait on `id` returned.
std::string outcome_text(std::string_view id, const protocol::Request& r);

}  // namespace mcp
