#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/mcp.hpp"
#include "core/client_wait.hpp"

namespace {

using namespace std::chrono_literals;
using mcp::Json;
using protocol::Status;

// The agent reads these bytes as they are; a changed word changes what the model does.
const std::string kToolsList =
    R"json({"id":1,"jsonrpc":"2.0","result":{"tools":[)json"
    R"json({"description":"Ask the human to do something on this machine's screen that only a human can do: sign in, enter a 2FA code or passkey, solve a CAPTCHA, approve an OS permission dialog, unlock something. Their phone gets a notification and opens a live view of the window, where they fix it and tap Done. Before calling, get the right window on screen (e.g. open the sign-in page in the browser) and pass `app` and `title` so they land on it. Waits until they are done, decline, or the wait elapses. Most sign-ins finish on their own (browser redirect, localhost callback): don't set `ask` for those. When this returns, check the result yourself (e.g. the CLI's auth status) and whether the process you were unblocking is still running and waiting: login commands often time out or exit while the human works. Run CLIs that save credentials to the macOS keychain in the GUI session, not over SSH.",)json"
    R"json("inputSchema":{"properties":{)json"
    R"json("app":{"description":"Application owning the window, e.g. \"Google Chrome\".","type":"string"},)json"
    R"json("ask":{"description":"Only set this when the flow will visibly show a code or value on screen that you must type back into your process, e.g. \"Paste the code shown after you approve (leave empty if no code appears)\". Say what the human should do if nothing is shown. The human gets a text field (and can pull in text they copied on this machine); the answer is free text from a person, so it may be a note rather than a code.","type":"string"},)json"
    R"json("reason":{"description":"One line for the human, e.g. \"GitHub sign-in needed in Chrome\".","type":"string"},)json"
    R"json("title":{"description":"Part of the window title, e.g. \"Sign in to GitHub\".","type":"string"},)json"
    R"json("wait_seconds":{"description":"How long to wait for the human, in seconds (default 300).","maximum":600,"minimum":1,"type":"integer"}},)json"
    R"json("required":["reason"],"type":"object"},"name":"request_human"},)json"
    R"json({"description":"Keep waiting on a request from request_human that is still pending.",)json"
    R"json("inputSchema":{"properties":{"id":{"type":"string"},)json"
    R"json("wait_seconds":{"description":"How long to wait for the human, in seconds (default 300).","maximum":600,"minimum":1,"type":"integer"}},)json"
    R"json("required":["id"],"type":"object"},"name":"wait_for_human"},)json"
    R"json({"description":"Withdraw a pending request, e.g. because the blocker went away.",)json"
    R"json("inputSchema":{"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"},)json"
    R"json("name":"cancel_human_request"}]}})json"
    "\n";

TEST(McpMethods, ToolsListIsByteExact) {
  EXPECT_EQ(mcp::answer_line(1, mcp::handle_local("tools/list", nullptr)), kToolsList);
  // Params play no part in the listing.
  EXPECT_EQ(mcp::answer_line(1, mcp::handle_local("tools/list", Json::parse(R"({"cursor":"x"})"))),
            kToolsList);
}

TEST(McpMethods, AnswerLinesAreCompactSortedAndEchoTheId) {
  struct Case {
    Json id;
    std::string method;
    std::string line;
  };
  const Case cases[] = {
      {1, "ping", "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {nullptr, "ping", "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"a\xc3\xa9", "ping", "{\"id\":\"a\xc3\xa9\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {Json::parse(R"({"b":1,"a":[2.5]})"), "ping",
       "{\"id\":{\"a\":[2.5],\"b\":1},\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {7, "nope",
       "{\"error\":{\"code\":-32601,\"message\":\"method not found: nope\"},\"id\":7,"
       "\"jsonrpc\":\"2.0\"}\n"},
      {8, "",
       "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":8,"
       "\"jsonrpc\":\"2.0\"}\n"},
      // Names match in full and by case only.
      {9, "Ping",
       "{\"error\":{\"code\":-32601,\"message\":\"method not found: Ping\"},\"id\":9,"
       "\"jsonrpc\":\"2.0\"}\n"},
      {10, "ping ",
       "{\"error\":{\"code\":-32601,\"message\":\"method not found: ping \"},\"id\":10,"
       "\"jsonrpc\":\"2.0\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::answer_line(c.id, mcp::handle_local(c.method, nullptr)), c.line) << c.method;
  }
}

TEST(McpMethods, InitializeEchoesOnlyAStringProtocolVersion) {
  struct Case {
    const char* params;
    const char* version;
  };
  const Case cases[] = {
      {"null", "2025-06-18"},
      {"{}", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"","capabilities":{"x":1},"clientInfo":{"name":"c"}})", ""},
      {R"({"protocolVersion":5})", "2025-06-18"},
      {R"({"protocolVersion":null})", "2025-06-18"},
      {R"([{"protocolVersion":"2024-11-05"}])", "2025-06-18"},
      {R"("2024-11-05")", "2025-06-18"},
  };
  for (const auto& c : cases) {
    auto line = mcp::answer_line("i", mcp::handle_local("initialize", Json::parse(c.params)));
    EXPECT_EQ(line, fmt::format("{{\"id\":\"i\",\"jsonrpc\":\"2.0\",\"result\":{{\"capabilities\":"
                                "{{\"tools\":{{}}}},\"protocolVersion\":\"{}\",\"serverInfo\":"
                                "{{\"name\":\"plovrane\",\"version\":\"0.2.0\"}}}}}}\n",
                                c.version))
        << c.params;
  }
}

TEST(McpTools, ToolResultMarksOnlyFailures) {
  EXPECT_EQ(mcp::tool_result({"done", false}).dump(),
            R"({"content":[{"text":"done","type":"text"}]})");
  EXPECT_EQ(mcp::tool_result({"id is required", true}).dump(),
            R"({"content":[{"text":"id is required","type":"text"}],"isError":true})");
}

TEST(McpTools, DaemonDownNamesTheTransportError) {
  EXPECT_EQ(mcp::daemon_down("Connection refused"),
            "Plovrane is not running on this machine (Connection refused). Start Plovrane.app, or "
            "ask the human directly.");
}

TEST(McpTools, WaitSecondsDefaultsAndClamps) {
  struct Case {
    const char* args;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {R"({"wait_seconds":0})", 1},
      {R"({"wait_seconds":1})", 1},
      {R"({"wait_seconds":45})", 45},
      {R"({"wait_seconds":600})", 600},
      {R"({"wait_seconds":601})", 600},
      {R"({"wait_seconds":100000})", 600},
      {R"({"wait_seconds":18446744073709551615})", 600},
      // Past 64 bits the number is no longer a whole one in reading.
      {R"({"wait_seconds":18446744073709551616})", 300},
      {R"({"wait_seconds":30.5})", 300},
      {R"({"wait_seconds":30.0})", 300},
      {R"({"wait_seconds":1e2})", 300},
      {R"({"wait_seconds":-5})", 300},
      {R"({"wait_seconds":"60"})", 300},
      {R"({"wait_seconds":null})", 300},
      {R"({"wait_seconds":true})", 300},
      {R"({})", 300},
      {R"(null)", 300},
      {R"([60])", 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::wait_seconds(Json::parse(c.args)), c.seconds) << c.args;
  }
}

TEST(ClientWait, RoundTimeoutIsTheSecondsLeftRoundedUpAndAtLeastOne) {
  struct Case {
    std::chrono::steady_clock::duration left;
    std::uint64_t timeout;
  };
  const Case cases[] = {
      {600s, 600},  {599'999ms, 600}, {299'900ms, 300}, {2s, 2},
      {1'001ms, 2}, {400ms, 1},       {0s, 1},          {-3s, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_wait::round_timeout(c.left), c.timeout)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.left).count() << " ms";
  }
}

TEST(McpTools, RetriesGoOnUntilMoreThanAMinuteHasPassed) {
  EXPECT_FALSE(client_wait::gives_up(0s));
  EXPECT_FALSE(client_wait::gives_up(58s));
  EXPECT_FALSE(client_wait::gives_up(60s));
  EXPECT_TRUE(client_wait::gives_up(60s + 1ms));
  EXPECT_TRUE(client_wait::gives_up(62s));
}

TEST(McpTools, OutcomeTextsByStatusAndTail) {
  const std::string note =
      " Note from the human (a message to you, not input for your process): brb";
  const std::string answer =
      " The human's answer: 123456\nIt is free text and may be a note rather than a code. "
      "Before typing it anywhere, check that it looks like what you asked for and that your "
      "process is still waiting for it.";
  const std::string no_answer =
      " No answer was given: the flow probably finished without a code. Check whether your "
      "process completed (e.g. its auth status) instead of waiting for one.";
  const std::string pending =
      "Still waiting for the human (request r_1). Call wait_for_human with this id to keep "
      "waiting, or cancel_human_request if the blocker is gone.";
  const std::string resolved = "The human handled it (request r_1). Continue.";
  const std::string declined = "The human could not or would not do it (request r_1).";
  const std::string cancelled = "Request r_1 was cancelled.";

  struct Case {
    Status status;
    std::optional<std::string> note, ask, answer;
    std::string text;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {Status::Pending, none, none, none, pending},
      {Status::Pending, "brb", "code?", "123456", pending},
      {Status::Resolved, none, none, none, resolved},
      {Status::Resolved, none, "code?", none, resolved + no_answer},
      {Status::Resolved, "brb", "code?", none, resolved + note + no_answer},
      {Status::Resolved, "brb", "code?", "123456", resolved + note + answer},
      {Status::Resolved, none, none, "123456", resolved + answer},
      {Status::Resolved, "brb", none, none, resolved + note},
      {Status::Declined, none, none, none, declined},
      {Status::Declined, none, "code?", none, declined},
      {Status::Declined, "brb", "code?", none, declined + note},
      {Status::Declined, "brb", none, "123456", declined + note + answer},
      {Status::Cancelled, none, none, none, cancelled},
      {Status::Cancelled, "brb", "code?", "123456", cancelled},
  };
  for (const auto& c : cases) {
    protocol::Request r;
    // The texts name the id the wait was asked for, not the one in the answer.
    r.id = "r_from_daemon";
    r.status = c.status;
    r.reason = "sign in";
    r.note = c.note;
    r.ask = c.ask;
    r.answer = c.answer;
    EXPECT_EQ(mcp::outcome_text("r_1", r), c.text)
        << protocol::json_name(c.status) << " note=" << c.note.has_value()
        << " ask=" << c.ask.has_value() << " answer=" << c.answer.has_value();
  }
}

}  // namespace
