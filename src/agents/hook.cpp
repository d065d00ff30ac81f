#include "agents/hook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/local_api.hpp"
#include "core/net.hpp"
#include "json/read.hpp"
#include "platform/idle.hpp"
#include "platform/process.hpp"
#include "rt/files.hpp"
#include "rt/http_client.hpp"
#include "rt/out.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"
#include "rt/state_dir.hpp"
#include "rt/text.hpp"

namespace hook {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRequests = local_api::kRequests;
constexpr auto kLimit = 3s;
constexpr auto kActiveWithin = 120s;
constexpr int kMostProcesses = 12;

// Of Unicode lower-casing, only U+212A KELVIN SIGN (to "k") and U+0130 (to "i" and a
// combining dot) produce ASCII from other letters; neither phrase looked for has a "k", and
// in both every "i" is followed by a letter, never by that dot. Lower-casing ASCII alone
// therefore finds exactly what full lower-casing would.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string read_stdin() {
  std::string text;
  char buf[8192];
  for (;;) {
    auto n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The helper's standard output; none when it cannot be started. Its exit status tells
// nothing the output does not.
std::optional<std::string> run_ps(std::uint32_t pid) {
  auto child =
      rt::launch({"ps", "-o", "ppid=,comm=", "-p", std::to_string(pid)}, {.out = rt::Stdio::pipe});
  if (!child) return std::nullopt;
  std::string text;
  char buf[1024];
  for (;;) {
    auto n = ::read(child->out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child->out);
  while (::waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return text;
}

// The name of the first bundle ("Terminal.app") among the path's components.
std::optional<std::string> bundle_in(std::string_view path) {
  for (;;) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (part.size() >= 4 && part.ends_with(".app")) {
      return std::string(part.substr(0, part.size() - 4));
    }
    if (slash == std::string_view::npos) return std::nullopt;
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::uint32_t> read_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// An id taken from a file must stay one path segment, so that whatever the file holds can
// only ever cancel.
std::string path_segment(std::string_view id) {
  std::string out;
  for (char ch : id) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.append(fmt::format("%{:02X}", c));
    }
  }
  return out;
}

std::optional<std::string> created_id(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

void remember(const std::filesystem::path& state, const std::string& id) {
  std::error_code ec;
  std::filesystem::create_directories(state.parent_path(), ec);
  int fd = ::open(state.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return;
  std::string_view rest = id;
  while (!rest.empty()) {
    auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

using Done = asio::experimental::concurrent_channel<void(rt::error_code)>;

// Runs work on the blocking pool. Unlike rt::blocking, the wait can be abandoned: when the
// time limit passes, a helper program or an X server that does not answer must not keep
// the hook waiting. Whatever the work needs lives in what it captures.
rt::awaitable<void> off_io(const std::function<void()>& work) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(ex, 1);
  asio::post(rt::current().blocking_pool, [done, work] {
    // The hook never reports anything; a failed step leaves its result unset.
    try {
      work();
    } catch (...) {
    }
    done->try_send(rt::error_code{});
  });
  co_await done->async_receive(rt::use_awaitable);
}

Probes live_probes() {
  return Probes{
      .flag = [](std::string_view name) { return net::flag(name, false); },
      .idle_time = [] { return platform::user_idle_time(); },
      .terminal_app = [] { return terminal_app(); },
  };
}

}  // namespace

Event read_event(std::string_view text) {
  if (!rt::valid_utf8(text)) return {};
  auto doc = json::parse(text);
  if (!doc) return {};
  auto record = json::Record::open(*doc, "struct Event");
  if (!record) return {};
  static constexpr std::array<std::pair<std::string_view, std::string Event::*>, 5> kKeys{{
      {"hook_event_name", &Event::hook_event_name},
      {"session_id", &Event::session_id},
      {"cwd", &Event::cwd},
      {"message", &Event::message},
      {"notification_type", &Event::notification_type},
  }};
  Event e;
  for (const auto& [key, field] : kKeys) {
    const json::Value* v = record->find(key);
    if (v == nullptr) continue;
    auto text = json::as_text(*v);
    if (!text) return {};
    e.*field = std::move(*text);
  }
  return e;
}

Kind kind(const Event& e) {
  const std::string& type = e.notification_type;
  if (type == "permission_prompt") return Kind::Permission;
  if (type == "agent_needs_input" || type == "elicitation_dialog" ||
      type == "elicitation_url_dialog") {
    return Kind::Input;
  }
  if (type == "idle_prompt") return Kind::Idle;
  if (!type.empty()) return Kind::Other;
  std::string message = ascii_lower(e.message);
  if (message.find("permission") != std::string::npos) return Kind::Permission;
  if (message.find("waiting for your input") != std::string::npos) return Kind::Idle;
  return Kind::Other;
}

std::filesystem::path state_file(std::string_view session_id) {
  std::string name;
  for (char ch : session_id) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                ch == '-';
    if (keep) name.push_back(ch);
  }
  return rt::state_dir() / "hooks" / name;
}

std::string project(std::string_view cwd) {
  // "." components fold away as in any path; a path that ends in ".." names no folder.
  std::string_view last;
  while (!cwd.empty()) {
    auto slash = cwd.find('/');
    auto part = cwd.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    cwd.remove_prefix(slash + 1);
  }
  if (last == "..") return {};
  return std::string(last);
}

std::string create_body(const Event& e, const std::optional<std::string>& app) {
  std::string name = project(e.cwd);
  nlohmann::ordered_json body;
  body["reason"] = name.empty() ? e.message : fmt::format("{} ({})", e.message, name);
  body["app"] = app ? nlohmann::ordered_json(*app) : nlohmann::ordered_json(nullptr);
  body["title"] = name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(name);
  body["agent"] = name.empty() ? std::string("Claude Code") : "Claude Code \u00B7 " + name;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Verdict filter(Kind k, const Probes& probes) {
  if (k == Kind::Other) return {};
  if (k == Kind::Idle && !probes.flag("hook_idle")) return {};
  // When the idle time cannot be known (no display), nobody is seen at the computer.
  auto idle = probes.idle_time();
  if (idle && *idle < kActiveWithin && !probes.flag("hook_when_active")) return {};
  auto app = probes.terminal_app();
  if (app && app->starts_with("T3") && !probes.flag("hook_in_t3")) return {};
  return Verdict{true, std::move(app)};
}

std::optional<std::string> walk_to_terminal(std::uint32_t start, const PsLine& ps,
                                            const WindowApp& window_app) {
  std::uint32_t pid = start;
  for (int step = 0; step < kMostProcesses; ++step) {
    auto output = ps(pid);
    if (!output) return std::nullopt;
    std::string text = rt::lossy_utf8(*output);
    std::string_view line = rt::trim_unicode(text);
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    if (auto app = bundle_in(line.substr(blank + 1))) return app;
    // No program here lies inside a bundle: the window the process shows names it instead.
    if (auto app = window_app(pid)) return app;
    auto parent = read_pid(line.substr(0, blank));
    if (!parent || *parent == 0 || *parent == 1) return std::nullopt;
    pid = *parent;
  }
  return std::nullopt;
}

std::optional<std::string> terminal_app() {
  // One look at the windows serves the whole walk.
  std::optional<std::vector<platform::WindowOwner>> owners;
  auto window_app = [&owners](std::uint32_t pid) -> std::optional<std::string> {
    if (!owners) owners = platform::window_owners();
    for (const auto& o : *owners)
      if (o.pid == pid) return rt::lossy_utf8(o.app);
    return std::nullopt;
  };
  return walk_to_terminal(static_cast<std::uint32_t>(::getppid()), run_ps, window_app);
}

rt::awaitable<void> withdraw(std::filesystem::path state) {
  struct Job {
    std::filesystem::path state;
    std::optional<std::string> id;
  };
  auto job = std::make_shared<Job>(Job{std::move(state), std::nullopt});
  std::function<void()> work = [job] {
    auto text = rt::read_regular_file(job->state);
    if (!text || !rt::valid_utf8(*text)) return;
    std::error_code ec;
    std::filesystem::remove(job->state, ec);
    job->id = std::string(rt::trim_unicode(*text));
  };
  co_await off_io(work);
  if (!job->id) co_return;
  rt::HttpClient client;
  rt::HttpCall cancel;
  cancel.method = "POST";
  cancel.url = fmt::format("{}/{}/cancel", kRequests, path_segment(*job->id));
  co_await client.send(std::move(cancel));
}

rt::awaitable<void> handle(Event e) {
  auto state = state_file(e.session_id);
  if (e.hook_event_name != "Notification") {
    co_await withdraw(state);
    co_return;
  }
  struct Gate {
    Kind kind;
    Verdict verdict;
  };
  auto gate = std::make_shared<Gate>(Gate{kind(e), {}});
  std::function<void()> judge = [gate] { gate->verdict = filter(gate->kind, live_probes()); };
  co_await off_io(judge);
  if (!gate->verdict.ring) co_return;

  co_await withdraw(state);
  rt::HttpClient client;
  rt::HttpCall create;
  create.method = "POST";
  create.url = kRequests;
  create.headers = {{"content-type", "application/json"}};
  create.body = create_body(e, gate->verdict.app);
  auto answer = co_await client.send(std::move(create));
  if (!answer) co_return;
  auto id = created_id(answer->body);
  if (!id) co_return;
  struct Note {
    std::filesystem::path state;
    std::string id;
  };
  auto note = std::make_shared<Note>(Note{std::move(state), std::move(*id)});
  std::function<void()> write = [note] { remember(note->state, note->id); };
  co_await off_io(write);
}

rt::awaitable<void> run() {
  // The libraries below may still print (libxcb writes the reason of an X server that
  // refuses the connection straight to standard error), and the agent must see nothing.
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  std::string text = co_await rt::blocking(read_stdin);
  Event e = read_event(text);
  if (e.session_id.empty()) co_return;
  // The race's two branches cancel one another, which Asio makes safe only on a strand; the
  // dispatcher runs on the bare multi-threaded io_context.
  auto race = [&e]() -> rt::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, kLimit);
    auto work = handle(std::move(e));
    auto first = co_await (std::move(work) || limit.async_wait(asio::as_tuple(rt::use_awaitable)));
    co_return first.index();
  };
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    auto first = co_await asio::co_spawn(strand, race, rt::use_awaitable);
    // Abandoned work may still hold a blocking-pool thread (a helper program or an X server
    // that does not answer), which the runtime's orderly shutdown would wait for.
    if (first == 1) rt::exit_now(0);
  } catch (...) {
    // The agent is never told anything, failures included.
  }
}

}  // namespace hook
