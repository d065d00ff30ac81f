#include "service/tailscale.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "rt/process.hpp"
#include "rt/runtime.hpp"
#include "rt/text.hpp"

namespace tailscale {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The program is trusted, but a runaway one must not fill the daemon's memory in its 5 s.
constexpr std::size_t kOutputCap = 16 * 1024 * 1024;

std::string os_error(int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the kernel offers none: the exit is then polled
  int out = -1;
  int err = -1;
};

// Blocking (it may touch the file system), so it runs on the blocking pool.
std::expected<Spawned, std::string> spawn(const std::filesystem::path& program,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // A group of its own, so a time-out kills whatever the program started as well.
  auto child =
      rt::launch(argv, {.out = rt::Stdio::pipe, .err = rt::Stdio::pipe, .own_group = true});
  if (!child) return std::unexpected(os_error(child.error().value()));
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));
  return Spawned{child->pid, pidfd, child->out, child->err};
}

using Descriptor = asio::posix::stream_descriptor;

// Waits for the child's exit without holding a thread: on its pidfd where there is one, else
// by polling. The result is the wait status.
rt::awaitable<std::expected<int, std::string>> wait_exit(pid_t pid, Descriptor* pidfd,
                                                         bool& reaped) {
  for (;;) {
    if (pidfd != nullptr) {
      auto [ec] =
          co_await pidfd->async_wait(Descriptor::wait_read, asio::as_tuple(rt::use_awaitable));
      if (ec) co_return std::unexpected(ec.message());
    }
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      co_return status;
    }
    if (r < 0 && errno != EINTR) {
      int e = errno;
      // Whoever took the exit status took the pid with it: it must never be signalled again.
      if (e == ECHILD) reaped = true;
      co_return std::unexpected(os_error(e));
    }
    if (pidfd == nullptr) co_await rt::sleep_for(std::chrono::milliseconds(10));
  }
}

rt::awaitable<void> reap_later(pid_t pid, std::shared_ptr<Descriptor> pidfd) {
  bool reaped = false;
  co_await wait_exit(pid, pidfd.get(), reaped);
  // A pidfd that failed to report leaves polling, which ends at the exit or at ECHILD.
  if (!reaped) co_await wait_exit(pid, nullptr, reaped);
}

// Owns an unreaped child: leaving it behind, on a time-out or any unwinding, kills the
// child's group and reaps it in the background.
struct Child {
  pid_t pid;
  asio::any_io_executor ex;
  std::shared_ptr<Descriptor> pidfd;
  bool reaped = false;

  Child(pid_t p, asio::any_io_executor e, std::shared_ptr<Descriptor> fd)
      : pid(p), ex(std::move(e)), pidfd(std::move(fd)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    asio::co_spawn(ex, reap_later(pid, std::move(pidfd)), asio::detached);
  }
};

rt::awaitable<std::string> read_all(Descriptor& d) {
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(rt::use_awaitable));
    if (n > 0 && out.size() < kOutputCap)
      out.append(buf.data(), std::min(n, kOutputCap - out.size()));
    if (ec) co_return out;
  }
}

const Json* field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_or(const Json* v, std::string fallback) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

std::string parse_message(const Json::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " tag: the rest says what is wrong.
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::optional<std::string> read_whois(std::string_view output) {
  Json j = Json::parse(output.begin(), output.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  const Json* login = field(j, "UserProfile");
  login = login != nullptr ? field(*login, "LoginName") : nullptr;
  if (login == nullptr || !login->is_string()) return std::nullopt;
  return login->get<std::string>();
}

bool node_changed(const std::optional<Node>& before, const std::optional<Node>& after) {
  if (before.has_value() != after.has_value()) return true;
  return before && *before != *after;
}

}  // namespace

std::optional<std::filesystem::path> cli() {
  for (auto p : kCliPaths) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return std::filesystem::path(p);
  }
  return std::nullopt;
}

rt::awaitable<std::expected<std::string, std::string>> run_cli(std::filesystem::path program,
                                                               std::vector<std::string> args) {
  return detail::run_cli(std::move(program), std::move(args), kCliLimit);
}

rt::awaitable<std::expected<std::string, std::string>> detail::run_cli(
    std::filesystem::path program, std::vector<std::string> args, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, Clock::now() + limit);

  auto spawned = co_await rt::blocking([&] { return spawn(program, args); });
  if (!spawned) co_return std::unexpected(spawned.error());
  Descriptor out(ex, spawned->out);
  Descriptor err(ex, spawned->err);
  std::shared_ptr<Descriptor> pidfd;
  if (spawned->pidfd >= 0) pidfd = std::make_shared<Descriptor>(ex, spawned->pidfd);
  Child child(spawned->pid, ex, pidfd);

  // The branches run in parallel and cancel one another, which Asio makes safe only on a strand:
  // the caller's executor may be the bare multi-threaded io_context (an HTTP connection's is).
  using Outcome = std::tuple<std::string, std::string, std::expected<int, std::string>>;
  auto race = [&]() -> rt::awaitable<std::optional<Outcome>> {
    auto r = co_await (
        (read_all(out) && read_all(err) && wait_exit(child.pid, pidfd.get(), child.reaped)) ||
        deadline.async_wait(rt::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  };
  auto outcome = co_await asio::co_spawn(asio::make_strand(ex), race, rt::use_awaitable);
  if (!outcome)
    co_return std::unexpected(
        fmt::format("`tailscale {}` didn't answer within {}s", joined(args), limit.count()));

  auto& [stdout_bytes, stderr_bytes, status] = *outcome;
  if (!status) co_return std::unexpected(status.error());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    co_return std::unexpected(std::string(rt::trim_unicode(rt::lossy_utf8(stderr_bytes))));
  co_return rt::lossy_utf8(stdout_bytes);
}

nlohmann::ordered_json to_json(const TailscaleStatus& s) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["ok"] = s.ok;
  j["ip"] = opt(s.ip);
  j["host"] = opt(s.host);
  j["owner"] = opt(s.owner);
  if (s.error) j["error"] = *s.error;
  return j;
}

Probe read_status(std::string_view output) {
  Json j;
  try {
    j = Json::parse(output.begin(), output.end());
  } catch (const Json::exception& e) {
    return Failed{fmt::format("tailscale status: {}", parse_message(e))};
  }

  std::string state = text_or(field(j, "BackendState"), "");
  if (state.empty()) state = "unavailable";
  if (state == "NeedsLogin") return Down{"Tailscale is not logged in"};
  if (state == "Stopped" || state == "NoState") return Down{"Tailscale is not connected"};
  if (state != "Running") return Down{fmt::format("Tailscale is {}", state)};

  static const Json kNull;
  const Json* self = field(j, "Self");
  const Json& me = self != nullptr ? *self : kNull;

  std::optional<asio::ip::address> ip;
  if (const Json* ips = field(me, "TailscaleIPs"); ips != nullptr && ips->is_array()) {
    for (const auto& entry : *ips) {
      if (!entry.is_string()) continue;
      rt::error_code ec;
      auto a = asio::ip::make_address(entry.get_ref<const std::string&>(), ec);
      if (!ec && a.is_v4()) {
        ip = a;
        break;
      }
    }
  }
  if (!ip) return Down{"Tailscale has no IPv4 address yet"};

  std::string host = text_or(field(me, "DNSName"), "");
  while (host.ends_with('.')) host.pop_back();

  // The user table is keyed by the id's JSON text. A structured id names no user, and writing
  // one out could recurse as deep as the program's output nests.
  std::optional<std::string> owner;
  const Json* id = field(me, "UserID");
  if (id == nullptr || id->is_primitive()) {
    std::string key = id != nullptr ? id->dump() : "null";
    const Json* users = field(j, "User");
    const Json* user = users != nullptr ? field(*users, key.c_str()) : nullptr;
    const Json* login = user != nullptr ? field(*user, "LoginName") : nullptr;
    if (login != nullptr && login->is_string()) owner = login->get<std::string>();
  }
  if (!owner) return Failed{"tailscale status: no owner login"};
  return Node{std::move(host), std::move(*owner), *ip};
}

rt::awaitable<Probe> probe(const std::optional<std::filesystem::path>& program) {
  if (!program) co_return Down{"Tailscale is not installed"};
  // g++ 12 cannot keep a braced argument list alive across a co_await.
  std::vector<std::string> args{"status", "--json"};
  auto out = co_await tailscale::run_cli(*program, std::move(args));
  if (!out) co_return Failed{std::move(out.error())};
  co_return read_status(*out);
}

bool apply(Tailscale& ts, Probe outcome) {
  std::optional<Node> next;
  std::optional<std::string> error;
  bool failed = false;
  if (auto* n = std::get_if<Node>(&outcome)) {
    ts.failures.store(0);
    next = std::move(*n);
  } else if (auto* d = std::get_if<Down>(&outcome)) {
    ts.failures.store(0);
    error = std::move(d->error);
  } else {
    failed = true;
    error = std::move(std::get<Failed>(outcome).error);
  }
  std::uint32_t count = failed ? ts.failures.fetch_add(1) + 1 : 0;

  bool changed = false;
  {
    std::unique_lock lock(ts.node_mu);
    if (failed && ts.current && count <= kFailuresTolerated) return false;
    changed = node_changed(ts.current, next);
    ts.current = std::move(next);
  }
  std::lock_guard lock(ts.last_error_mu);
  ts.last_error = std::move(error);
  return changed;
}

rt::awaitable<bool> detail::refresh(Tailscale& ts, std::optional<std::filesystem::path> program) {
  co_return apply(ts, co_await probe(program));
}

rt::awaitable<bool> Tailscale::refresh() {
  return detail::refresh(*this, cli());
}

std::optional<Node> Tailscale::node() const {
  std::shared_lock lock(node_mu);
  return current;
}

TailscaleStatus Tailscale::status() const {
  if (auto n = node()) return {true, n->ip.to_string(), n->host, n->owner, std::nullopt};
  std::lock_guard lock(last_error_mu);
  return {false, std::nullopt, std::nullopt, std::nullopt, last_error};
}

namespace {

// Ends a run of `whois` however its coroutine ends: the answer goes into the cache when the
// program was asked, the run leaves the table, and its waiters are told.
struct WhoisRun {
  Tailscale& ts;
  std::string key;
  std::shared_ptr<WhoisFlight> flight;
  WhoisFlight::Outcome outcome;

  WhoisRun(Tailscale& t, std::string k, std::shared_ptr<WhoisFlight> f)
      : ts(t), key(std::move(k)), flight(std::move(f)) {}
  WhoisRun(const WhoisRun&) = delete;
  WhoisRun& operator=(const WhoisRun&) = delete;
  ~WhoisRun() {
    {
      std::lock_guard lock(ts.whois_mu);
      if (outcome.asked)
        ts.whois_cache.insert_or_assign(key, WhoisEntry{Clock::now(), outcome.login});
      ts.whois_flights.erase(key);
    }
    flight->done.send(std::move(outcome));
  }
};

}  // namespace

rt::awaitable<std::optional<std::string>> detail::whois(
    Tailscale& ts, asio::ip::address peer, std::optional<std::filesystem::path> program) {
  if (!program) co_return std::nullopt;
  std::string key = peer.to_string();
  auto deadline = Clock::now() + kWhoisWaitLimit;
  for (;;) {
    std::shared_ptr<WhoisFlight> flight;
    std::optional<rt::WatchReceiver<std::optional<WhoisFlight::Outcome>>> waiting;
    {
      std::lock_guard lock(ts.whois_mu);
      auto it = ts.whois_cache.find(key);
      if (it != ts.whois_cache.end() && Clock::now() - it->second.asked < kWhoisMaxAge)
        co_return it->second.login;
      auto [run, first] = ts.whois_flights.try_emplace(key);
      if (first)
        run->second = flight = std::make_shared<WhoisFlight>();
      else
        waiting.emplace(run->second->done.subscribe());
    }

    if (!waiting) {
      // The cache is not locked while the program runs; later askers wait on the flight.
      WhoisRun run(ts, key, std::move(flight));
      std::vector<std::string> args{"whois", "--json", key};
      auto out = co_await tailscale::run_cli(*program, std::move(args));
      run.outcome = {true, out ? read_whois(*out) : std::nullopt};
      co_return run.outcome.login;
    }

    // Someone else's run is under way: its answer is this call's answer too.
    while (!waiting->borrow()) {
      if (!co_await waiting->changed_until(deadline)) co_return std::nullopt;
    }
    auto outcome = *waiting->borrow();
    if (outcome.asked) co_return outcome.login;
    // Its caller went away before the program answered: ask anew, or wait on whoever does.
  }
}

rt::awaitable<std::optional<std::string>> Tailscale::whois(asio::ip::address peer) {
  return detail::whois(*this, peer, cli());
}

}  // namespace tailscale
