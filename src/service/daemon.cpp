#include "service/daemon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/local_api.hpp"
#include "http/server.hpp"
#include "platform/display.hpp"
#include "platform/permissions.hpp"
#include "rt/out.hpp"
#include "rt/runtime.hpp"
#include "rt/state_dir.hpp"
#include "rtc/rtc.hpp"
#include "service/api.hpp"
#include "service/tailnet.hpp"
#include "service/tailscale.hpp"

namespace plovrane {

namespace {

constexpr unsigned short kLocalPort = local_api::kPort;

void print_permission_hints() {
  bool screen = platform::screen_capture_access();
  bool accessibility = platform::accessibility_trusted();
  if (!accessibility)
    rt::out_line(
        "[setup] Accessibility not granted yet: allow Plovrane in System Settings \u2192 Privacy "
        "& Security \u2192 Accessibility");
  if (!screen)
    rt::out_line(
        "[setup] Screen Recording not granted yet: allow Plovrane in System Settings \u2192 "
        "Privacy & Security \u2192 Screen & System Audio Recording");
}

// The only guard against a second daemon: whoever holds the port is the daemon.
asio::ip::tcp::acceptor bind_local(asio::any_io_executor ex) {
  asio::ip::tcp::acceptor acceptor(ex);
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4(local_api::kHost), kLocalPort);
  rt::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // Address reuse only lets a restarted daemon take the port while old connections linger in
  // TIME_WAIT; Linux still refuses a second listener on it.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    rt::err_line(fmt::format("cannot bind {}:{} ({}); is another Plovrane running?",
                             local_api::kHost, kLocalPort, ec.message()));
    rt::exit_now(3);
  }
  return acceptor;
}

}  // namespace

void write_pid_file() {
  auto dir = rt::state_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string pid = std::to_string(static_cast<unsigned>(::getpid()));
  int fd = ::open((dir / "daemon.pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, pid.data(), pid.size());
  ::close(fd);
}

rt::awaitable<void> daemon() {
  auto ex = co_await asio::this_coro::executor;
  // 1. Cryptography provider for live sessions; a second installation is harmless.
  (void)rtc::init();
  // 2. Desktop connection: no call uses a held one; each window call connects on its own, so
  // an X server that goes away and comes back is simply found again. Before anything is served,
  // one display is opened and held, used for nothing, only to keep libXext's extension record
  // alive while calls open and close theirs on several threads.
  (void)platform::prepare_display_connections();
  // 3. Permissions.
  print_permission_hints();
  // 4. Local port.
  auto listener = bind_local(ex);
  // 5. Tailscale, refreshed once here: the tailnet server loop's first pass relies on it.
  auto ts = std::make_shared<tailscale::Tailscale>();
  co_await ts->refresh();
  if (auto node = ts->node())
    rt::log("[setup] owner {} \u00b7 tailnet {}:{} \u00b7 local {}:{}", node->owner,
            node->ip.to_string(), kTailnetPort, local_api::kHost, kLocalPort);
  else
    rt::log("[setup] {} \u00b7 local {}:{} \u00b7 waiting for the tailnet",
            ts->status().error.value_or(""), local_api::kHost, kLocalPort);
  // 6. Request store.
  auto app = std::make_shared<api::App>();
  app->store = store::Store::with_history(rt::state_dir() / "history.jsonl");
  // 7. Live-session registry with the window watcher.
  app->sessions.watcher = window::WindowWatcher::spawn();
  // 8. Push configuration and devices (files: read on the blocking pool).
  app->push = co_await rt::blocking([] { return push::Push::load(); });
  // 9. The shared state is complete; stay-awake starts with nothing held, whatever the
  // history restored.
  app->tailscale = std::move(ts);
  // 10. Process id.
  write_pid_file();
  // 11. Agent-activity watcher: nothing waits for it and nothing stops it.
  asio::co_spawn(ex, power::watch_agents(app), asio::detached);
  // 12. Serving, with the tailnet server loop beside the local server; neither ends.
  // Named first: g++ 12 destroys temporaries that own data (here the shared state's handles)
  // twice when they are made inside a co_await expression.
  using namespace asio::experimental::awaitable_operators;
  auto local_server = http::serve(listener, api::local(app));
  auto tailnet_loop = serve_tailnet(app);
  co_await (std::move(local_server) && std::move(tailnet_loop));
}

}  // namespace plovrane
