// The MCP server's framing: lines in, one task per call, whole answers out.
#include "agents/mcp.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "json/read.hpp"
#include "rt/channel.hpp"
#include "rt/out.hpp"
#include "rt/runtime.hpp"
#include "rt/text.hpp"

namespace mcp {

namespace {

constexpr std::size_t kReadBuffer = 8192;

struct Call {
  std::string method;
  Json params;
  Json id;
};

// Standard input may be a pipe, a terminal, a regular file or /dev/null, and an agent may
// leave it idle for hours: a thread of its own reads it with plain blocking reads, so neither
// an io thread nor a pool thread is held. Its sender closes the channel when input ends.
void read_lines(rt::Sender<std::string> lines) {
  std::string pending;
  // The bytes of `pending` before this offset hold no newline. Only the new bytes are searched,
  // so a line that arrives in many reads costs time in proportion to its length, not its square.
  std::size_t scanned = 0;
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read failure ends the input like its end does, but its partial line is lost.
    if (n < 0) return;
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos;
         start = scanned = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!rt::valid_utf8(line)) return;
      lines.send(std::string(line));
    }
    // What is left is the start of a line: at most one read's worth unless it has no newline
    // yet, and then nothing moves.
    pending.erase(0, start);
    scanned = pending.size();
  }
  // Only a "\r" that comes before a "\n" belongs to the line ending.
  if (!pending.empty() && rt::valid_utf8(pending)) lines.send(std::move(pending));
}

std::optional<Call> read_call(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  Json& msg = doc->value;
  auto id = msg.find("id");
  // Notifications are never answered, so they are not acted on either.
  if (id == msg.end()) return std::nullopt;
  Call call;
  call.id = std::move(*id);
  if (auto m = msg.find("method"); m != msg.end() && m->is_string()) {
    call.method = m->get<std::string>();
  }
  if (auto p = msg.find("params"); p != msg.end()) call.params = std::move(*p);
  return call;
}

rt::awaitable<void> answer(Call call, rt::HttpClient client, rt::Sender<int> alive) {
  auto outcome = co_await handle(std::move(call.method), std::move(call.params), client);
  std::string line = answer_line(call.id, outcome);
  // A reader that stops reading may fill the pipe; that must not stall an io thread. The
  // closure only refers to the line: g++ 12 destroys a closure temporary inside a co_await
  // twice, which is harmless only when the closure owns nothing.
  co_await rt::blocking([&line] { rt::write_out(line); });
  // Dropping the token tells serve() this call is done.
  (void)alive;
}

}  // namespace

Outcome handle_local(std::string_view method, const Json& params) {
  if (method == "ping") return Json::object();
  if (method == "initialize") {
    Json version = "2025-06-18";
    if (params.is_object()) {
      if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
        version = *v;
      }
    }
    Json caps;
    caps["tools"] = Json::object();
    Json info;
    info["name"] = "plovrane";
    info["version"] = "0.2.0";
    Json r;
    r["protocolVersion"] = std::move(version);
    r["capabilities"] = std::move(caps);
    r["serverInfo"] = std::move(info);
    return r;
  }
  if (method == "tools/list") {
    Json r;
    r["tools"] = tools();
    return r;
  }
  return std::unexpected(fmt::format("method not found: {}", method));
}

rt::awaitable<Outcome> handle(std::string method, Json params, rt::HttpClient client) {
  if (method != "tools/call") co_return handle_local(method, params);
  std::string name;
  Json args;
  if (params.is_object()) {
    if (auto n = params.find("name"); n != params.end() && n->is_string()) {
      name = n->get<std::string>();
    }
    if (auto a = params.find("arguments"); a != params.end()) args = std::move(*a);
  }
  auto text = co_await call_tool(std::move(name), std::move(args), std::move(client));
  co_return tool_result(text);
}

std::string answer_line(const Json& id, const Outcome& outcome) {
  Json env;
  env["jsonrpc"] = "2.0";
  env["id"] = id;
  if (outcome) {
    env["result"] = *outcome;
  } else {
    Json err;
    err["code"] = -32601;
    err["message"] = outcome.error();
    env["error"] = std::move(err);
  }
  std::string line = env.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

rt::awaitable<void> serve() {
  rt::HttpClient client;
  auto [line_tx, line_rx] = rt::unbounded<std::string>();
  std::thread reader(read_lines, std::move(line_tx));
  // Every running call holds a copy of this sender; the channel closes when the last is gone.
  auto [alive_tx, alive_rx] = rt::unbounded<int>();
  auto& io = rt::current().io;
  while (auto line = co_await line_rx.recv()) {
    auto call = read_call(*line);
    if (!call) continue;
    asio::co_spawn(io, answer(std::move(*call), client, alive_tx), asio::detached);
  }
  co_await rt::blocking([&reader] { reader.join(); });
  { auto last = std::move(alive_tx); }
  while (co_await alive_rx.recv()) {
  }
}

}  // namespace mcp
