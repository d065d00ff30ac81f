// The Tailscale client against its own reading rules and against small shell scripts standing
// in for the command-line program.
#include "service/tailscale.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "service/tailnet.hpp"

namespace {

using namespace std::chrono_literals;
using tailscale::Down;
using tailscale::Failed;
using tailscale::Node;
using tailscale::Probe;

// Builds a Node from text. make_address throws on an address it cannot parse.
Node node(std::string host, std::string owner, std::string ip) {
  return Node{std::move(host), std::move(owner), asio::ip::make_address(ip)};
}

// Renders each Probe alternative as one line so cases compare plain strings. Anything neither Node
// nor Down is read as Failed.
std::string show(const Probe& p) {
  if (auto* n = std::get_if<Node>(&p))
    return "node " + n->host + " " + n->owner + " " + n->ip.to_string();
  if (auto* d = std::get_if<Down>(&p)) return "down: " + d->error;
  return "failed: " + std::get<Failed>(p).error;
}

// A status query's output with the given state, addresses, user id and user table.
std::string status_json(std::string state, std::string ips,
                        std::string dns = R"("mac.tail.ts.net.")", std::string user_id = "123",
                        std::string users = R"({"123":{"LoginName":"me@x.com"}})") {
  // Each argument is spliced in as raw JSON, so string values carry their own quotes. This lets
  // cases pass numbers, arrays or wrong types in any field.
  return R"({"BackendState":)" + state + R"(,"Self":{"TailscaleIPs":)" + ips + R"(,"DNSName":)" +
         dns + R"(,"UserID":)" + user_id + R"(},"User":)" + users + "}";
}

TEST(tailscale_status, NodeFieldsAndEveryDownState) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  // The first string that parses as IPv4 is taken, skipping non-strings, unparsable text and IPv6;
  // an IPv4-mapped IPv6 address does not count. Every trailing dot leaves the host, and a
  // non-string host becomes empty. The user-table key is the UserID's JSON text, so the string "u"
  // is looked up as "\"u\"". A non-string LoginName counts as no login. Running with an IPv4 gives
  // a node; other states map to fixed Down texts, and an unknown state is named in its message.
  const std::vector<Case> cases{
      {"running", status_json(R"("Running")", R"(["100.64.0.1"])"),
       "node mac.tail.ts.net me@x.com 100.64.0.1"},
      {"first IPv4 after IPv6 and junk",
       status_json(R"("Running")", R"([5,"nope","fd7a:115c::1","100.64.0.9","100.64.0.10"])"),
       "node mac.tail.ts.net me@x.com 100.64.0.9"},
      {"mapped IPv4 is IPv6", status_json(R"("Running")", R"(["::ffff:100.64.0.1"])"),
       "down: Tailscale has no IPv4 address yet"},
      {"only IPv6", status_json(R"("Running")", R"(["fd7a:115c::1"])"),
       "down: Tailscale has no IPv4 address yet"},
      {"addresses not an array", status_json(R"("Running")", R"("100.64.0.1")"),
       "down: Tailscale has no IPv4 address yet"},
      {"all trailing dots go", status_json(R"("Running")", R"(["100.64.0.1"])", R"("mac..")"),
       "node mac me@x.com 100.64.0.1"},
      {"host not a string", status_json(R"("Running")", R"(["100.64.0.1"])", "7"),
       "node  me@x.com 100.64.0.1"},
      {"user id as text is looked up with its quotes",
       status_json(R"("Running")", R"(["100.64.0.1"])", R"("m")", R"("123")"),
       "failed: tailscale status: no owner login"},
      {"user id quoted key",
       status_json(R"("Running")", R"(["100.64.0.1"])", R"("m")", R"("u")",
                   R"({"\"u\"":{"LoginName":"q@x"}})"),
       "node m q@x 100.64.0.1"},
      {"no such user", status_json(R"("Running")", R"(["100.64.0.1"])", R"("m")", "9"),
       "failed: tailscale status: no owner login"},
      {"login not a string",
       status_json(R"("Running")", R"(["100.64.0.1"])", R"("m")", "123",
                   R"({"123":{"LoginName":1}})"),
       "failed: tailscale status: no owner login"},
      {"needs login", status_json(R"("NeedsLogin")", "[]"), "down: Tailscale is not logged in"},
      {"stopped", status_json(R"("Stopped")", "[]"), "down: Tailscale is not connected"},
      {"no state", status_json(R"("NoState")", "[]"), "down: Tailscale is not connected"},
      {"other state", status_json(R"("Starting")", R"(["100.64.0.1"])"),
       "down: Tailscale is Starting"},
      {"empty state", status_json(R"("")", "[]"), "down: Tailscale is unavailable"},
      {"state not a string", status_json("1", "[]"), "down: Tailscale is unavailable"},
      {"not an object", "[1,2]", "down: Tailscale is unavailable"},
      {"running without Self", R"({"BackendState":"Running"})",
       "down: Tailscale has no IPv4 address yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(tailscale::read_status(c.output)), c.want) << c.name;

  // Text that is empty, unfinished, not JSON or followed by extra text after the object is Failed.
  // Each must carry some detail after the prefix.
  for (std::string bad : {"", "{", "not json", R"({"a":1} x)"}) {
    auto got = show(tailscale::read_status(bad));
    EXPECT_TRUE(got.starts_with("failed: tailscale status: ")) << bad << " -> " << got;
    EXPECT_GT(got.size(), std::string("failed: tailscale status: ").size()) << bad;
  }
}

// One refresh outcome and what the client shows afterwards.
struct Step {
  // What apply is given for this step.
  Probe outcome;
  // The value apply must return.
  bool changed;
  std::string status;  // the status JSON after the step
};

// The status dump expected while the node built as `up` below is current.
constexpr const char* kUp = R"({"ok":true,"ip":"100.64.0.1","host":"mac","owner":"me@x"})";

// A known node survives three Failed outcomes in a row, and the fourth turns the status down with
// the failure text. A success resets that count, while a Down ends the node at once. While already
// down, a new error text alone returns false. A change to owner, host or address returns true, and
// an identical node returns false.
TEST(tailscale_refresh, AKnownNodeOutlivesThreeFailuresAndChangesAreReported) {
  const Probe up = node("mac", "me@x", "100.64.0.1");
  const Probe fail = Failed{"`tailscale status --json` didn't answer within 5s"};
  const std::string down_after_fail =
      R"({"ok":false,"ip":null,"host":null,"owner":null,"error":"`tailscale status --json` didn't answer within 5s"})";
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Scenario> scenarios{
      {"fourth failure ends the node",
       {{up, true, kUp},
        {fail, false, kUp},
        {fail, false, kUp},
        {fail, false, kUp},
        {fail, true, down_after_fail}}},
      {"a success in between starts the count again",
       {{up, true, kUp},
        {fail, false, kUp},
        {fail, false, kUp},
        {up, false, kUp},
        {fail, false, kUp},
        {fail, false, kUp},
        {fail, false, kUp}}},
      {"a definite down ends the node at once",
       {{up, true, kUp},
        {Down{"Tailscale is not logged in"}, true,
         R"({"ok":false,"ip":null,"host":null,"owner":null,"error":"Tailscale is not logged in"})"}}},
      {"a new error text alone is no change",
       {{Down{"Tailscale is not connected"}, false,
         R"({"ok":false,"ip":null,"host":null,"owner":null,"error":"Tailscale is not connected"})"},
        {fail, false, down_after_fail},
        {Down{"Tailscale is Starting"}, false,
         R"({"ok":false,"ip":null,"host":null,"owner":null,"error":"Tailscale is Starting"})"}}},
      {"failures while down never block the next node",
       {{fail, false, down_after_fail},
        {fail, false, down_after_fail},
        {fail, false, down_after_fail},
        {fail, false, down_after_fail},
        {fail, false, down_after_fail},
        {up, true, kUp},
        {fail, false, kUp}}},
      {"owner, host or address changing is a change",
       {{up, true, kUp},
        {node("mac", "other@x", "100.64.0.1"), true,
         R"({"ok":true,"ip":"100.64.0.1","host":"mac","owner":"other@x"})"},
        {node("mac2", "other@x", "100.64.0.1"), true,
         R"({"ok":true,"ip":"100.64.0.1","host":"mac2","owner":"other@x"})"},
        {node("mac2", "other@x", "100.64.0.2"), true,
         R"({"ok":true,"ip":"100.64.0.2","host":"mac2","owner":"other@x"})"},
        {node("mac2", "other@x", "100.64.0.2"), false,
         R"({"ok":true,"ip":"100.64.0.2","host":"mac2","owner":"other@x"})"}}},
  };
  for (const auto& s : scenarios) {
    // A fresh client per scenario, so no failure count carries over between scenarios.
    tailscale::Tailscale ts;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const auto& step = s.steps[i];
      EXPECT_EQ(tailscale::apply(ts, step.outcome), step.changed) << s.name << ", step " << i;
      EXPECT_EQ(tailscale::to_json(ts.status()).dump(), step.status) << s.name << ", step " << i;
    }
  }
}

// Before any refresh the status is down with "Tailscale status unknown". A default TailscaleStatus
// has no error and omits the key.
TEST(tailscale_refresh, StatusBeforeTheFirstRefresh) {
  tailscale::Tailscale ts;
  EXPECT_EQ(
      tailscale::to_json(ts.status()).dump(),
      R"({"ok":false,"ip":null,"host":null,"owner":null,"error":"Tailscale status unknown"})");
  // An absent error is left out, not written as null.
  tailscale::TailscaleStatus none;
  EXPECT_EQ(tailscale::to_json(none).dump(), R"({"ok":false,"ip":null,"host":null,"owner":null})");
}

class tailscale_cli : public testing::Test {
 protected:
  // The runtime is shared by the suite and never deleted, like StoreTest's.
  static void SetUpTestSuite() { runtime = rt::start(2).release(); }
  static inline rt::Runtime* runtime = nullptr;

  // A per-test directory from mkdtemp under the system temp path. The destructor removes it with
  // an error_code, so a failed removal does not throw.
  std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tailscale-test-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  ~tailscale_cli() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Writes a /bin/sh script. Without executable it gets only owner read permission, which makes
  // starting it fail.
  std::filesystem::path script(const std::string& name, const std::string& body,
                               bool executable = true) {
    auto p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(
        p, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
    return p;
  }

  std::string read(const std::string& name) {
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the coroutine on the shared runtime and blocks on its future. get() rethrows any
  // exception from the task.
  template <class T>
  T run(rt::awaitable<T> task) {
    return asio::co_spawn(runtime->io, std::move(task), asio::use_future).get();
  }

  // Calls run_cli directly with a 5 s default limit, so the tests control the program path,
  // arguments and timeout.
  std::expected<std::string, std::string> cli(std::filesystem::path program,
                                              std::vector<std::string> args,
                                              std::chrono::seconds limit = 5s) {
    return run(tailscale::detail::run_cli(std::move(program), std::move(args), limit));
  }
};

// Readable in a failure message, unlike std::expected itself.
std::string shown(const std::expected<std::string, std::string>& e) {
  // Prefixes the value or the error, so a mix-up between the two shows in the message.
  return e ? "output: " + *e : "error: " + e.error();
}

// kill with signal 0 fails once the process no longer exists.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // An orphan reaped by no one stays a zombie: it is dead all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  // The state letter sits two characters after the last ')'. rfind is used because the command
  // name in parentheses may itself contain ')'. An unreadable stat file leaves s empty and gives
  // false.
  auto paren = s.rfind(')');
  return paren != std::string::npos && paren + 2 < s.size() && s[paren + 2] == 'Z';
}

TEST_F(tailscale_cli, RunOutcomes) {
  struct Case {
    const char* name;
    std::string body;
    bool executable;
    std::expected<std::string, std::string> want;
  };
  // On success, stdout is returned untrimmed with an invalid byte replaced by U+FFFD, and stderr
  // is ignored. A non-zero exit or death by signal yields stderr, trimmed at both ends, as the
  // error, possibly empty. A failure to start is given as the system message plus "(os error N)".
  const std::vector<Case> cases{
      {"output untrimmed, bad bytes replaced", R"(printf ' a\377b \n'; echo warn >&2)", true,
       " a\uFFFDb \n"},
      {"arguments reach the program", R"(printf '%s|' "$@")", true, "status|--json|"},
      {"non-zero exit gives trimmed stderr",
       "echo out; printf '  no \\342 good \\n\\n' >&2; exit 3", true,
       std::unexpected("no \uFFFD good")},
      {"killed by a signal is a failure", "echo out; echo dying >&2; kill -9 $$", true,
       std::unexpected("dying")},
      {"non-zero exit without stderr", "exit 1", true, std::unexpected("")},
      {"not executable", "echo hi", false, std::unexpected("Permission denied (os error 13)")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto p = script("case" + std::to_string(i), c.body, c.executable);
    EXPECT_EQ(shown(cli(p, {"status", "--json"})), shown(c.want)) << c.name;
  }
  // A missing program gives error 2 in the same form as the permission failure.
  EXPECT_EQ(shown(cli(dir / "missing", {"status"})),
            "error: No such file or directory (os error 2)");
}

TEST_F(tailscale_cli, TimeOutKillsTheProgramAndWhatItStarted) {
  // The script records its own PID and that of a background sleep, then waits. Only a kill that
  // also reaches the child ends both.
  auto p = script("hang", "echo $$ > " + (dir / "pid").string() + "; sleep 60 & echo $! > " +
                              (dir / "sleeper").string() + "; wait");
  auto start = std::chrono::steady_clock::now();
  auto got = cli(p, {"whois", "--json", "127.0.0.1"}, 1s);
  auto took = std::chrono::steady_clock::now() - start;
  // The message names the command as `tailscale` plus the arguments, not the script path, along
  // with the limit.
  EXPECT_EQ(shown(got), "error: `tailscale whois --json 127.0.0.1` didn't answer within 1s");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  pid_t shell = std::stoi(read("pid"));
  pid_t sleeper = std::stoi(read("sleeper"));
  // Polls for up to 3 s, because the kill and the reaping of both processes may finish after cli
  // returns.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!(gone(shell) && gone(sleeper)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(shell));
  EXPECT_TRUE(gone(sleeper));
}

TEST_F(tailscale_cli, ProgramGetsNoDescriptorOfTheDaemon) {
  // A listening socket left open in the program would keep its port alive after the server
  // that owned it was stopped.
  int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
  // The socket is opened without close-on-exec. exec makes ls list its own descriptors: 0 to 2
  // plus 3, the directory ls reads. So the socket did not reach the child.
  ASSERT_GE(leaky, 0);
  auto p = script("fds", "exec ls /proc/self/fd");
  auto got = cli(p, {});
  ::close(leaky);
  EXPECT_EQ(shown(got), "output: 0\n1\n2\n3\n");
}

// With no program path, refresh goes down with "Tailscale is not installed" and returns false.
// whois gives nullopt and caches nothing.
TEST_F(tailscale_cli, NotInstalledIsDownAtOnce) {
  tailscale::Tailscale ts;
  EXPECT_TRUE(run(tailscale::detail::refresh(ts, std::nullopt)) == false);
  EXPECT_EQ(ts.status().error, "Tailscale is not installed");
  EXPECT_EQ(run(tailscale::detail::whois(ts, asio::ip::make_address("127.0.0.3"), std::nullopt)),
            std::nullopt);
  EXPECT_TRUE(ts.whois_cache.empty());
}

TEST_F(tailscale_cli, RefreshRunsTheStatusQuery) {
  auto json = status_json(R"("Running")", R"(["100.64.0.7"])");
  auto p =
      script("status", "[ \"$1 $2\" = 'status --json' ] || exit 9\ncat <<'EOF'\n" + json + "\nEOF");
  tailscale::Tailscale ts;
  // The first node after the unknown start counts as a change, so refresh returns true.
  EXPECT_TRUE(run(tailscale::detail::refresh(ts, p)));
  EXPECT_EQ(ts.node(), node("mac.tail.ts.net", "me@x.com", "100.64.0.7"));
}

TEST_F(tailscale_cli, WhoisRemembersAnswersAndFailuresForFiveMinutes) {
  // Counts its runs; 127.0.0.3 is the owner, 127.0.0.5 fails, anyone else has no login.
  auto p = script("whois", "echo \"$3\" >> " + (dir / "runs").string() + R"(
case "$3" in
  127.0.0.3) echo '{"UserProfile":{"LoginName":"me@x.com"},"Node":{}}' ;;
  127.0.0.5) echo 'no such peer' >&2; exit 1 ;;
  *) echo '{"UserProfile":{}}' ;;
esac)");
  // The runs file grows by one line per actual program start, which is how the test counts cache
  // misses.
  tailscale::Tailscale ts;
  auto whois = [&](const char* ip) {
    return run(tailscale::detail::whois(ts, asio::ip::make_address(ip), p));
  };
  EXPECT_EQ(whois("127.0.0.3"), "me@x.com");
  EXPECT_EQ(whois("127.0.0.3"), "me@x.com");
  EXPECT_EQ(whois("127.0.0.5"), std::nullopt);
  EXPECT_EQ(whois("127.0.0.5"), std::nullopt);
  EXPECT_EQ(whois("127.0.0.4"), std::nullopt);
  // Repeats of .3 (answer) and .5 (failure) start no new run. .4 answers without a LoginName,
  // which gives nullopt.
  EXPECT_EQ(read("runs"), "127.0.0.3\n127.0.0.5\n127.0.0.4\n");

  // An entry older than 300 s is asked again, a failure as well as an answer.
  for (const char* ip : {"127.0.0.3", "127.0.0.5"})
    ts.whois_cache.at(ip).asked -= tailscale::kWhoisMaxAge + 1s;
  // Aged by less than kWhoisMaxAge, the .4 entry is still fresh, so only .3 and .5 are asked
  // again.
  ts.whois_cache.at("127.0.0.4").asked -= tailscale::kWhoisMaxAge - 2s;
  EXPECT_EQ(whois("127.0.0.3"), "me@x.com");
  EXPECT_EQ(whois("127.0.0.5"), std::nullopt);
  EXPECT_EQ(whois("127.0.0.4"), std::nullopt);
  EXPECT_EQ(read("runs"), "127.0.0.3\n127.0.0.5\n127.0.0.4\n127.0.0.3\n127.0.0.5\n");
}

TEST_F(tailscale_cli, ConcurrentAsksForOneAddressShareOneRun) {
  // Slow enough that every ask arrives while the first run of its address is under way.
  auto p = script("whois", "echo \"$3\" >> " + (dir / "runs").string() + R"(
sleep 1
case "$3" in
  127.0.0.3) echo '{"UserProfile":{"LoginName":"me@x.com"}}' ;;
  *) echo 'no such peer' >&2; exit 1 ;;
esac)");
  tailscale::Tailscale ts;
  // 100 asks per address, all issued before the 1 s script can finish.
  constexpr int kAsks = 100;
  std::vector<std::future<std::optional<std::string>>> owner, failing;
  for (int i = 0; i < kAsks; ++i) {
    owner.push_back(asio::co_spawn(
        runtime->io, tailscale::detail::whois(ts, asio::ip::make_address("127.0.0.3"), p),
        asio::use_future));
    failing.push_back(asio::co_spawn(
        runtime->io, tailscale::detail::whois(ts, asio::ip::make_address("127.0.0.5"), p),
        asio::use_future));
  }
  for (auto& f : owner) EXPECT_EQ(f.get(), "me@x.com");
  for (auto& f : failing) EXPECT_EQ(f.get(), std::nullopt);
  auto runs = read("runs");
  // One run per address, in either order.
  EXPECT_TRUE(runs == "127.0.0.3\n127.0.0.5\n" || runs == "127.0.0.5\n127.0.0.3\n") << runs;
  // The answers are cached like those of a lone ask, failures included.
  EXPECT_EQ(ts.whois_cache.at("127.0.0.3").login, "me@x.com");
  EXPECT_EQ(ts.whois_cache.at("127.0.0.5").login, std::nullopt);
  // Once both runs finish, no in-flight entry is left behind.
  EXPECT_TRUE(ts.whois_flights.empty());
}

TEST_F(tailscale_cli, WaitersOfAnAbandonedRunAskAnew) {
  auto p = script("whois", "echo \"$3\" >> " + (dir / "runs").string() +
                               R"(; echo '{"UserProfile":{"LoginName":"me@x.com"}}')");
  tailscale::Tailscale ts;
  // A run whose caller went away before the program answered, as its end leaves it.
  auto abandoned = std::make_shared<tailscale::WhoisFlight>();
  ts.whois_flights.emplace("127.0.0.3", abandoned);
  auto waiter = asio::co_spawn(runtime->io,
                               tailscale::detail::whois(ts, asio::ip::make_address("127.0.0.3"), p),
                               asio::use_future);
  // Still pending after 200 ms, so the waiter joined the flight instead of starting a run.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  {
    // Erased under whois_mu before the outcome is sent, so the waiter does not find this same
    // flight again when it asks anew.
    std::lock_guard lock(ts.whois_mu);
    ts.whois_flights.erase("127.0.0.3");
  }
  // An outcome whose first field is false, with no login, sends the waiter to run the program
  // itself. The runs file then shows exactly one run.
  abandoned->done.send(tailscale::WhoisFlight::Outcome{false, std::nullopt});
  EXPECT_EQ(waiter.get(), "me@x.com");
  EXPECT_EQ(read("runs"), "127.0.0.3\n");
}

TEST(tailscale_refusal, LoginsInDebugNotation) {
  struct Case {
    const char* peer;
    std::optional<std::string> caller;
    std::optional<std::string> owner;
    std::string want;
  };
  const std::vector<Case> cases{
      {"127.0.0.4", "them@x.com", "me@x.com",
       R"([api] refused 127.0.0.4 ((Some("them@x.com"), Some("me@x.com"))))"},
      {"127.0.0.4", std::nullopt, "me@x.com",
       R"([api] refused 127.0.0.4 ((None, Some("me@x.com"))))"},
      {"127.0.0.3", "me@x.com", std::nullopt,
       R"([api] refused 127.0.0.3 ((Some("me@x.com"), None)))"},
      {"fd7a:115c::1", std::nullopt, std::nullopt, "[api] refused fd7a:115c::1 ((None, None))"},
      {"127.0.0.4", R"(a"b\c)", "", R"([api] refused 127.0.0.4 ((Some("a\"b\\c"), Some(""))))"},
      {"127.0.0.4", std::string("n\nr\rt\tz\0e\x01\x7f", 11), "j\u00fcr\u00e9",
       R"([api] refused 127.0.0.4 ((Some("n\nr\rt\tz\0e\u{1}\u{7f}"), Some("j)"
       "\u00fcr\u00e9"
       R"("))))"},
      {"127.0.0.4", "x\u0085y\u2028z\u2029", "'",
       R"([api] refused 127.0.0.4 ((Some("x\u{85}y\u{2028}z\u{2029}"), Some("'"))))"},
  };
  // The explicit length 11 keeps the embedded \0 and the bytes after it, which a plain C-string
  // conversion would cut off.
  for (const auto& c : cases)
    EXPECT_EQ(api::refusal_line(asio::ip::make_address(c.peer), c.caller, c.owner), c.want);
}

}  // namespace
