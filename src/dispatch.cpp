#include "dispatch.hpp"

#include "agents/hook.hpp"
#include "agents/mcp.hpp"
#include "agents/request_cmd.hpp"
#include "json/read.hpp"
#include "rt/out.hpp"
#include "service/daemon.hpp"
#include "service/status.hpp"

namespace plovrane {

const std::string_view kUsage =
    "plovrane: ring the owner's iPhone when an agent needs a human\n"
    "\n"
    "  plovrane request \"<reason>\" [--app APP] [--title TITLE] [--wait SECONDS]\n"
    "      Ask the human to act on a window (sign-in, 2FA, consent, dialog).\n"
    "      Prints the final request as JSON: status resolved | declined | cancelled, note, "
    "answer.\n"
    "  plovrane mcp          MCP server (stdio) with request_human / wait_for_human / "
    "cancel_human_request\n"
    "  plovrane hook claude  Claude Code hook (reads the event on stdin)\n"
    "  plovrane permissions  Screen Recording / Accessibility as seen by a fresh process\n"
    "  plovrane daemon       the background service (started by Plovrane.app)";

const std::string_view kHookUsage =
    "usage: plovrane hook claude   (reads a Claude Code hook event on stdin)\n";

std::string permissions_line() {
  return status::permissions().dump();
}

rt::awaitable<void> dispatch(std::vector<std::string> args) {
  if (args.empty()) co_return co_await daemon();
  const std::string& cmd = args.front();
  if (cmd == "daemon") co_return co_await daemon();
  if (cmd == "request") {
    co_return co_await request({args.begin() + 1, args.end()});
  }
  if (cmd == "mcp") co_return co_await mcp::serve();
  if (cmd == "hook") {
    if (args.size() < 2 || args[1] != "claude") {
      rt::write_err(kHookUsage);
      co_return;
    }
    co_return co_await hook::run();
  }
  if (cmd == "permissions") {
    rt::out_line(permissions_line());
    co_return;
  }
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    rt::out_line(kUsage);
    co_return;
  }
  rt::write_err(fmt::format("unknown command {}\n\n{}\n", cmd, kUsage));
  rt::exit_now(2);
}

}  // namespace plovrane
