// Stay-awake decisions against a scripted assertion, the agent watcher's timing, the scan of
// the agents' folders over a temporary HOME, the create and close steps through the local
// router, and the X11 assertion and lock state against a real Xvfb.
#include "service/power.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_home.hpp"
#include "xvfb_server.hpp"

#include "platform/display.hpp"
#include "platform/fake/power.hpp"
#include "platform/permissions.hpp"
#include "rt/runtime.hpp"
#include "service/api.hpp"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/scrnsaver.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The display's own code when no X server can be reached, as a Mac would print it.
constexpr std::int32_t kNoDevice = -536870208;

struct FakeStayAwake {
  std::shared_ptr<platform::fake::DisplaySleep> fake =
      std::make_shared<platform::fake::DisplaySleep>();
  power::StayAwake s;
  FakeStayAwake() { s.display = fake; }
};

TEST(StayAwakeApply, TakesReleasesAndRetriesByTheFlags) {
  struct Step {
    bool pending;
    bool agents;
    std::optional<std::int32_t> failure;  // the next take fails with this code
    std::vector<std::string> calls;       // calls this step adds
    bool held_after;
    std::string out;
  };
  const std::string take = "take Plovrane: keeping this Mac reachable";
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  for (const auto& c : std::vector<Case>{
           {"pending takes, clearing releases",
            {{true, false, {}, {take}, true, ""},
             {true, false, {}, {}, true, ""},
             {false, false, {}, {"release 1"}, false, ""},
             {false, false, {}, {}, false, ""}}},
           {"agents alone take; the other flag keeps it",
            {{false, true, {}, {take}, true, ""},
             {true, false, {}, {}, true, ""},
             {true, true, {}, {}, true, ""},
             {false, false, {}, {"release 1"}, false, ""}}},
           {"a failed take holds nothing and the next apply tries again",
            {{true,
              false,
              kNoDevice,
              {take},
              false,
              "[power] could not keep the display awake (-536870208)\n"},
             {true, false, 1, {take}, false, "[power] could not keep the display awake (1)\n"},
             {true, false, {}, {take}, true, ""},
             {false, false, {}, {"release 1"}, false, ""}}},
           {"a failed take while nothing is wanted any more is not retried",
            {{false,
              true,
              kNoDevice,
              {take},
              false,
              "[power] could not keep the display awake (-536870208)\n"},
             {false, false, {}, {}, false, ""}}},
       }) {
    FakeStayAwake f;
    std::vector<std::string> calls;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& st = c.steps[i];
      if (st.failure) f.fake->failures.push_back(*st.failure);
      f.s.requests_pending = st.pending;
      f.s.agents_working = st.agents;
      testing::internal::CaptureStdout();
      f.s.apply();
      EXPECT_EQ(testing::internal::GetCapturedStdout(), st.out) << c.name << " step " << i;
      calls.insert(calls.end(), st.calls.begin(), st.calls.end());
      EXPECT_EQ(f.fake->calls, calls) << c.name << " step " << i;
      EXPECT_EQ(f.s.assertion.has_value(), st.held_after) << c.name << " step " << i;
      EXPECT_EQ(f.fake->held.size(), st.held_after ? 1u : 0u) << c.name << " step " << i;
    }
  }
}

// Handlers and the watcher call apply at the same time; one assertion at most, and never a
// release of one that is not held.
TEST(StayAwakeApply, OverlappingCallsNeverTakeOrReleaseTwice) {
  FakeStayAwake f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0)
          f.s.requests_pending = (i / 3 + t) % 2 == 0;
        else
          f.s.agents_working = (i / 5 + t) % 2 == 0;
        f.s.apply();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.fake->most_held, 1u);
  EXPECT_EQ(f.fake->stray_releases, 0u);
  f.s.requests_pending = false;
  f.s.agents_working = false;
  f.s.apply();
  EXPECT_TRUE(f.fake->held.empty());
  EXPECT_FALSE(f.s.assertion.has_value());
}

TEST(AgentWatcher, WorkingLastsSixHundredWholeSecondsAfterTheLastHit) {
  struct Pass {
    double at_s;
    bool on;
    bool found;
    bool working;
    std::string out;
  };
  const std::string working = "[power] agents working: keeping the display awake\n";
  const std::string idle = "[power] agents idle: the display may sleep again\n";
  struct Case {
    std::string name;
    std::vector<Pass> passes;
  };
  for (const auto& c : std::vector<Case>{
           {"a hit, then quiet passes until the window closes",
            {{0, true, true, true, working},
             {30, true, false, true, ""},
             {599.9, true, false, true, ""},
             {600, true, false, false, idle},
             {630, true, false, false, ""}}},
           {"every hit moves the window",
            {{0, true, true, true, working},
             {500, true, true, true, ""},
             {1099, true, false, true, ""},
             {1100, true, false, false, idle}}},
           {"the flag turned off ends it at the next pass; on again, the old hit still counts",
            {{0, true, true, true, working},
             {30, false, false, false, idle},
             {60, true, false, true, working},
             {700, true, false, false, idle}}},
           {"with the flag off nothing is ever logged",
            {{0, false, false, false, ""}, {30, false, false, false, ""}}},
           {"on without any hit: nothing changes, nothing is logged",
            {{0, true, false, false, ""}, {30, true, false, false, ""}}},
           {"a hit reported while the flag is off is not activity",
            {{0, false, true, false, ""}, {30, true, false, false, ""}}},
       }) {
    FakeStayAwake f;
    power::AgentWatch w;
    auto start = std::chrono::steady_clock::now();
    for (const auto& p : c.passes) {
      auto now = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(p.at_s));
      testing::internal::CaptureStdout();
      power::note_agents(f.s, w, p.on, p.found, now);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), p.out) << c.name << " at " << p.at_s;
      EXPECT_EQ(f.s.agents_working.load(), p.working) << c.name << " at " << p.at_s;
    }
    // The decision alone never touches the assertion: apply does.
    EXPECT_TRUE(f.fake->calls.empty()) << c.name;
  }
}

// A HOME per test; entries are created, then every entry under it is aged, so only the
// times a case names are recent.
class AgentScan : public testing::Test {
 protected:
  TempHome temp{"power_test_"};
  const fs::path& home = temp.dir;

  void SetUp() override { temp.enter(); }
  void TearDown() override { temp.leave(); }

  static std::string local_date(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
    return buf;
  }

  // "{today}", "{yesterday}" and "{before}" stand for the dated folders of those days.
  static std::string dated(std::string path) {
    auto now = std::time(nullptr);
    for (auto [key, t] : {std::pair{std::string("{today}"), now},
                          std::pair{std::string("{yesterday}"), now - 86'400},
                          std::pair{std::string("{before}"), now - 2 * 86'400}}) {
      auto at = path.find(key);
      if (at != std::string::npos) path.replace(at, key.size(), local_date(t));
    }
    return path;
  }

  static void set_age(const fs::path& p, int age_s) {
    timespec ts[2];
    ::clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= age_s;
    ts[1] = ts[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  enum class Kind { File, Dir, Link };
  struct Entry {
    std::string path;  // under HOME
    int age_s;
    Kind kind = Kind::File;
    std::string target = {};  // for links, under HOME
  };

  void build(const std::vector<Entry>& entries) {
    for (const auto& e : entries) {
      auto p = home / dated(e.path);
      fs::create_directories(p.parent_path());
      if (e.kind == Kind::Dir)
        fs::create_directories(p);
      else if (e.kind == Kind::Link)
        fs::create_symlink(home / dated(e.target), p);
      else
        std::ofstream(p) << "{}\n";
    }
    for (const auto& d : fs::recursive_directory_iterator(home)) set_age(d.path(), 3600);
    for (const auto& e : entries) set_age(home / dated(e.path), e.age_s);
  }
};

TEST_F(AgentScan, SeesExactlyTheNamedFoldersAndDepths) {
  using K = Kind;
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing there", {}, false},
           {"a project folder's own time", {{".claude/projects/p", 30, K::Dir}}, true},
           {"a project file's own time", {{".claude/projects/x.txt", 30}}, true},
           {"an old project folder", {{".claude/projects/p", 200, K::Dir}}, false},
           {"a jsonl file inside an old project folder",
            {{".claude/projects/p/s.jsonl", 30}, {".claude/projects/p", 200, K::Dir}},
            true},
           {"just inside the window", {{".claude/projects/p/s.jsonl", 80}}, true},
           {"just outside the window", {{".claude/projects/p/s.jsonl", 100}}, false},
           {"other extensions are passed over",
            {{".claude/projects/p/s.json", 5},
             {".claude/projects/p/s.JSONL", 5},
             {".claude/projects/p/s.jsonl.bak", 5},
             {".claude/projects/p/.jsonl", 5}},
            false},
           {"a name with two leading dots has the extension",
            {{".claude/projects/p/..jsonl", 5}},
            true},
           {"two levels below a project folder is not seen",
            {{".claude/projects/p/sub/s.jsonl", 5}},
            false},
           {"the projects folder's own time is not activity",
            {{".claude/projects", 5, K::Dir}, {".claude", 5, K::Dir}},
            false},
           {"a link counts by its target's time, not its own",
            {{"elsewhere/old.jsonl", 3600},
             {".claude/projects/p/s.jsonl", 5, K::Link, "elsewhere/old.jsonl"}},
            false},
           {"a link to a recent file counts",
            {{"elsewhere/new.jsonl", 5},
             {".claude/projects/p/s.jsonl", 3600, K::Link, "elsewhere/new.jsonl"}},
            true},
           {"a dangling link is passed over",
            {{".claude/projects/p/s.jsonl", 5, K::Link, "gone.jsonl"}},
            false},
           {"today's session file", {{".codex/sessions/{today}/s.jsonl", 5}}, true},
           {"yesterday's session file", {{".codex/sessions/{yesterday}/s.jsonl", 5}}, true},
           {"an older day is not looked at", {{".codex/sessions/{before}/s.jsonl", 5}}, false},
           {"an old file in today's folder", {{".codex/sessions/{today}/s.jsonl", 200}}, false},
           {"only one level inside the dated folder",
            {{".codex/sessions/{today}/sub/s.jsonl", 5}},
            false},
           {"the dated folder's own time is not activity",
            {{".codex/sessions/{today}/s.txt", 5}, {".codex/sessions/{today}", 5, K::Dir}},
            false},
           {"a file outside the dated folders", {{".codex/sessions/s.jsonl", 5}}, false},
       }) {
    fs::remove_all(home);
    fs::create_directories(home);
    build(c.entries);
    EXPECT_EQ(power::agents_active(90s), c.want) << c.name;
  }
}

TEST_F(AgentScan, WithoutHomeNothingIsScanned) {
  build({{"cwd/.claude/projects/p", 5, Kind::Dir}, {"cwd/.codex/sessions/{today}/s.jsonl", 5}});
  fs::current_path(home / "cwd");
  ::setenv("HOME", (home / "cwd").c_str(), 1);
  ASSERT_TRUE(power::agents_active(90s));  // the same folders are seen through HOME
  ::unsetenv("HOME");
  EXPECT_FALSE(power::agents_active(90s));
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(power::agents_active(90s));
}

// Create and close drive the pending flag through the local router; the assertion follows.
class StayAwakeRoutes : public testing::Test {
 protected:
  static void SetUpTestSuite() { runtime = rt::start(2).release(); }
  static inline rt::Runtime* runtime = nullptr;

  std::shared_ptr<platform::fake::DisplaySleep> fake =
      std::make_shared<platform::fake::DisplaySleep>();
  std::shared_ptr<api::App> app = [this] {
    auto a = std::make_shared<api::App>();
    a->store = store::Store::with_history(fs::path("/nonexistent/history"));
    a->store->history.reset();
    a->stay_awake.display = fake;
    return a;
  }();
  std::shared_ptr<const http::Router> local = api::local(app);

  http::Response call(std::string method, std::string path, std::string body = {}) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    if (!body.empty()) req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(body);
    return asio::co_spawn(runtime->io, local->dispatch(req), asio::use_future).get();
  }
  std::string create() {
    auto r = call("POST", "/v1/requests", R"({"reason":"sign in","silent":true})");
    EXPECT_EQ(r.status, 200u) << r.body;
    auto at = r.body.find("\"id\":\"");
    return r.body.substr(at + 6, r.body.find('"', at + 6) - at - 6);
  }
};

TEST_F(StayAwakeRoutes, HeldWhileAnyRequestIsPending) {
  auto first = create();
  EXPECT_TRUE(app->stay_awake.requests_pending);
  EXPECT_EQ(fake->held.size(), 1u);
  auto second = create();
  EXPECT_EQ(fake->calls.size(), 1u);  // already held: not taken again

  EXPECT_EQ(call("POST", "/v1/requests/" + first + "/cancel").status, 200u);
  EXPECT_TRUE(app->stay_awake.requests_pending);
  EXPECT_EQ(fake->held.size(), 1u);

  // An unknown id changes nothing, a repeated close recomputes the same.
  EXPECT_EQ(call("POST", "/v1/requests/r_nope/cancel").status, 404u);
  EXPECT_EQ(call("POST", "/v1/requests/" + first + "/cancel").status, 200u);
  EXPECT_EQ(fake->held.size(), 1u);

  EXPECT_EQ(call("POST", "/v1/requests/" + second + "/cancel").status, 200u);
  EXPECT_FALSE(app->stay_awake.requests_pending);
  EXPECT_TRUE(fake->held.empty());
  EXPECT_EQ(fake->calls.back(), "release 1");
}

TEST_F(StayAwakeRoutes, EveryCreateRetriesAFailedTake) {
  fake->failures = {kNoDevice, kNoDevice};
  testing::internal::CaptureStdout();
  create();
  create();
  auto out = testing::internal::GetCapturedStdout();
  const std::string line = "[power] could not keep the display awake (-536870208)\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find(line, out.find(line) + 1), std::string::npos) << out;
  EXPECT_TRUE(fake->held.empty());
  create();
  EXPECT_EQ(fake->held.size(), 1u);
}

// A real X server of the test's own, on a display number it picks itself; it dies with the
// test process at the latest.
class X11Power : public testing::Test {
 protected:
  XvfbServer server;
  std::string display;
  Display* observer = nullptr;

  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    display = server.display;
    observer = XOpenDisplay(display.c_str());
    ASSERT_NE(observer, nullptr);
    // The screensaver starts after one idle second, so suspension shows within a test.
    XSetScreenSaver(observer, 1, 0, DontPreferBlanking, AllowExposures);
    XSync(observer, False);
  }

  void TearDown() override {
    if (observer != nullptr) XCloseDisplay(observer);
    server.stop();
    server.restore_display();
  }

  void stop_server() { server.stop(); }

  // Whether the screensaver came on after the idle time it needs.
  bool saver_starts_when_idle() {
    XResetScreenSaver(observer);
    XSync(observer, False);
    std::this_thread::sleep_for(1600ms);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(observer, DefaultRootWindow(observer), info);
    bool on = info->state == ScreenSaverOn;
    XFree(info);
    return on;
  }
};

TEST_F(X11Power, AnAssertionKeepsTheScreensaverOffUntilReleased) {
  auto sleep = platform::display_sleep();
  ASSERT_TRUE(saver_starts_when_idle());  // without an assertion the saver does come on
  EXPECT_TRUE(power::screen_locked());

  auto id = sleep->take(power::kAssertionName);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_NE(*id, 0u);
  EXPECT_FALSE(saver_starts_when_idle());
  EXPECT_FALSE(power::screen_locked());

  sleep->release(*id);
  sleep->release(*id);  // a second release of the same id is ignored
  EXPECT_TRUE(saver_starts_when_idle());
  EXPECT_TRUE(power::screen_locked());
  XResetScreenSaver(observer);
  XSync(observer, False);
  EXPECT_FALSE(power::screen_locked());
}

// Whether the thread waits in poll(2) now: an X client's thread waiting for a reply.
bool polling(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return f >> number && number == SYS_poll;
}

// The daemon's first display, opened and closed again by one of its checks; each check that
// enters libXext's record before any other display is a way the record could go unheld.
struct FirstDisplay {
  const char* name;
  std::function<void()> check;
};

void PrintTo(const FirstDisplay& c, std::ostream* os) {
  *os << c.name;
}

class X11DisplayRecord : public X11Power, public testing::WithParamInterface<FirstDisplay> {};

// libXext keeps one record, for the whole process, of the displays that use the Generic Event
// Extension, and frees it without a lock when the last display in it closes. A display that
// enters while another closes must not write into a freed record: the daemon opens and closes
// displays on several threads at once, the permission checks among them whenever a phone
// connects. The entering display is held back in its query by a server grab that lasts until
// the closing display is gone. Each case needs a process of its own, as ctest gives it: in a
// process that already holds the record, every case passes.
TEST_P(X11DisplayRecord, ADisplayEnteringTheExtensionRecordOutlivesAnotherClosing) {
  GetParam().check();
  Display* closing = XOpenDisplay(nullptr);
  Display* entering = XOpenDisplay(nullptr);
  ASSERT_NE(closing, nullptr);
  ASSERT_NE(entering, nullptr);
  int event_base = 0, error_base = 0;
  ASSERT_TRUE(XGEQueryExtension(closing, &event_base, &error_base));
  XGrabServer(closing);
  XSync(closing, False);

  std::atomic<pid_t> tid{0};
  std::thread held([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    int e = 0, r = 0;
    XGEQueryExtension(entering, &e, &r);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((tid == 0 || !polling(tid)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(polling(tid)) << "the entering display never waited for the server";
  XCloseDisplay(closing);  // its grab ends with it, and the held query goes on
  held.join();

  // Known to the record, the entering display asks the server nothing more; one entered into
  // a freed record is unknown and asks again.
  const unsigned long next = NextRequest(entering);
  ASSERT_TRUE(XGEQueryExtension(entering, &event_base, &error_base));
  EXPECT_EQ(NextRequest(entering), next);
  XCloseDisplay(entering);
}

INSTANTIATE_TEST_SUITE_P(
    FirstChecks, X11DisplayRecord,
    testing::Values(FirstDisplay{"lock_state", [] { EXPECT_FALSE(power::screen_locked()); }},
                    FirstDisplay{"permissions",
                                 [] {
                                   // Named in the environment, as in a desktop session, the bus
                                   // costs the checks no display of their own.
                                   ::setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent", 1);
                                   EXPECT_TRUE(platform::screen_capture_access());
                                   EXPECT_TRUE(platform::accessibility_trusted());
                                   ::unsetenv("AT_SPI_BUS_ADDRESS");
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// A display on TCP in front of the test's X server that hangs up on its one client when the
// client asks for the Generic Event Extension: the client loses its server in the middle of
// that query, after Xlib's own opening requests have been answered.
struct HangUpAtGenericEvents {
  int listener = -1;
  std::string display;
  std::atomic<bool> accepted{false};
  std::thread relay;

  static bool write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }

  // Passes whole requests on until the one that asks for the extension.
  static void pass(int client, int server) {
    constexpr std::string_view kName = "Generic Event Extension";
    std::vector<unsigned char> pending;
    bool set_up = false;  // the set-up request has gone; from here on, requests
    bool lsb = true;
    auto u16 = [&lsb](const unsigned char* b) {
      return static_cast<std::size_t>(lsb ? b[0] | b[1] << 8 : b[0] << 8 | b[1]);
    };
    auto pad = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    unsigned char buf[4096];
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0) return;
      if (fds[1].revents != 0) {
        ssize_t k = ::read(server, buf, sizeof buf);
        if (k <= 0 || !write_all(client, buf, static_cast<std::size_t>(k))) return;
      }
      if (fds[0].revents == 0) continue;
      ssize_t k = ::read(client, buf, sizeof buf);
      if (k <= 0) return;
      pending.insert(pending.end(), buf, buf + k);
      for (;;) {
        std::size_t size = 0;
        if (!set_up) {
          if (pending.size() < 12) break;
          lsb = pending[0] == 'l';
          size = 12 + pad(u16(&pending[6])) + pad(u16(&pending[8]));
        } else {
          if (pending.size() < 4) break;
          size = 4 * u16(&pending[2]);
        }
        if (size == 0 || pending.size() < size) break;
        constexpr unsigned char kQueryExtension = 98;
        if (set_up && pending[0] == kQueryExtension &&
            std::string_view(reinterpret_cast<const char*>(pending.data()), size).find(kName) !=
                std::string_view::npos)
          return;
        if (!write_all(server, pending.data(), size)) return;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        set_up = true;
      }
    }
  }

  bool start(const std::string& server_display) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int n = 50; n < 300 && display.empty(); ++n) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listener, 1) == 0)
        display = "127.0.0.1:" + std::to_string(n);
    }
    if (display.empty()) return false;
    relay = std::thread([this, path = "/tmp/.X11-unix/X" + server_display.substr(1)] {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // nobody came
      accepted = true;
      int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pass(client, server);
      ::close(server);
      ::close(client);
    });
    return true;
  }

  ~HangUpAtGenericEvents() {
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);  // ends a wait in accept
    if (relay.joinable()) relay.join();
    if (listener >= 0) ::close(listener);
  }
};

// The display that holds libXext's record is the daemon's first, opened before anything else
// has quietened Xlib, whose default on a lost connection is to end the process.
TEST_F(X11Power, TheDisplayHoldingTheRecordOutlivesItsServerGoingInItsQuery) {
  HangUpAtGenericEvents hang_up;
  ASSERT_TRUE(hang_up.start(display)) << "no free TCP display";
  ::setenv("DISPLAY", hang_up.display.c_str(), 1);
  const bool held = platform::prepare_display_connections();
  ::setenv("DISPLAY", display.c_str(), 1);
  if (!hang_up.accepted)
    GTEST_SKIP() << "an earlier case of this process holds the record already (ctest runs each "
                    "case alone)";
  EXPECT_TRUE(held);
  EXPECT_FALSE(power::screen_locked());  // and the process is still here to say so
}

TEST_F(X11Power, WithoutADisplayTakingFailsAndTheScreenCountsAsLocked) {
  ::unsetenv("DISPLAY");
  auto id = platform::display_sleep()->take(power::kAssertionName);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), kNoDevice);
  EXPECT_TRUE(power::screen_locked());
}

// Xlib's default on a lost connection is to end the process.
TEST_F(X11Power, AHeldAssertionOutlivesItsXServer) {
  auto sleep = platform::display_sleep();
  auto id = sleep->take(power::kAssertionName);
  ASSERT_TRUE(id.has_value()) << id.error();
  XCloseDisplay(observer);
  observer = nullptr;
  stop_server();
  sleep->release(*id);
  auto again = sleep->take(power::kAssertionName);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kNoDevice);
  EXPECT_TRUE(power::screen_locked());
}

}  // namespace
