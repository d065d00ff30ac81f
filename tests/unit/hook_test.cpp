// The hook's pure decisions (reading the event, the notification classes, the three filters
// and what each asks, the walk up the process tree, the state file's name, the create
// body), and the window owners that the walk falls back on, against a real Xvfb.
#include "agents/hook.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "xvfb_server.hpp"

#include "platform/idle.hpp"
#include "platform/process.hpp"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;

TEST(HookEvent, ReadsFiveOptionalTextsOrNothingAtAll) {
  const hook::Event full{"Notification", "s1", "/w/site", "Claude needs your permission",
                         "permission_prompt"};
  struct Case {
    std::string name;
    std::string text;
    hook::Event want;
  };
  for (const auto& c : std::vector<Case>{
           {"all five",
            R"({"hook_event_name":"Notification","session_id":"s1","cwd":"/w/site",)"
            R"("message":"Claude needs your permission","notification_type":"permission_prompt"})",
            full},
           {"absent keys are empty", R"({"session_id":"s1"})", {"", "s1", "", "", ""}},
           {"other keys of any kind are ignored",
            R"({"session_id":"s1","transcript_path":{"deep":[1,{"x":null}]},"n":3})",
            {"", "s1", "", "", ""}},
           {"a number where a text belongs", R"({"session_id":"s1","cwd":7})", {}},
           {"null where a text belongs", R"({"session_id":"s1","message":null})", {}},
           {"a key given twice, even with the same value",
            R"({"session_id":"s1","session_id":"s1"})",
            {}},
           {"an ignored key given twice", R"({"session_id":"s1","x":1,"x":2})", {}},
           {"not an object", R"(["session_id","s1"])", {}},
           {"not JSON", "session_id=s1", {}},
           {"something after the object", R"({"session_id":"s1"} {})", {}},
           {"not UTF-8", "{\"session_id\":\"s1\",\"message\":\"caf\xE9\"}", {}},
           {"empty input", "", {}},
       }) {
    EXPECT_EQ(hook::read_event(c.text), c.want) << c.name;
  }
}

TEST(HookKind, ByTypeInFullElseByTheMessage) {
  using K = hook::Kind;
  struct Case {
    std::string type;
    std::string message;
    K want;
  };
  for (const auto& c : std::vector<Case>{
           {"permission_prompt", "", K::Permission},
           {"agent_needs_input", "", K::Input},
           {"elicitation_dialog", "", K::Input},
           {"elicitation_url_dialog", "", K::Input},
           {"idle_prompt", "needs your permission", K::Idle},
           // Types are compared in full and case-sensitively; the message is not looked at.
           {"Permission_prompt", "", K::Other},
           {"permission_prompt ", "", K::Other},
           {"auth_success", "Claude needs your permission", K::Other},
           // No type: the message decides, in any letter case, anywhere in it.
           {"", "Claude needs your PERMISSION to use Bash", K::Permission},
           {"", "Claude is Waiting For Your Input", K::Idle},
           {"", "waiting for your input, permission too", K::Permission},
           {"", "waiting for your  input", K::Other},
           {"", "", K::Other},
           // U+0130 lower-cases to "i" and a combining dot, which spells no "permission".
           {"", "PERM\u0130SSION", K::Other},
       }) {
    hook::Event e;
    e.notification_type = c.type;
    e.message = c.message;
    EXPECT_EQ(hook::kind(e), c.want) << "type '" << c.type << "' message '" << c.message << "'";
  }
}

// Probes that answer from a script and note what the filters asked, in order.
struct Script {
  std::map<std::string, bool> flags;
  std::optional<std::chrono::milliseconds> idle;
  std::optional<std::string> app;
  std::vector<std::string> asked;

  hook::Probes probes() {
    return hook::Probes{
        .flag =
            [this](std::string_view name) {
              asked.push_back("flag " + std::string(name));
              auto it = flags.find(std::string(name));
              return it != flags.end() && it->second;
            },
        .idle_time =
            [this] {
              asked.emplace_back("idle");
              return idle;
            },
        .terminal_app =
            [this] {
              asked.emplace_back("terminal");
              return app;
            },
    };
  }
};

TEST(HookFilter, ClassThenPresenceThenTerminalEachAskedOnlyWhenReached) {
  using K = hook::Kind;
  struct Case {
    std::string name;
    K kind;
    std::map<std::string, bool> flags;
    std::optional<std::chrono::milliseconds> idle;
    std::optional<std::string> app;
    bool ring;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> all_three = {"idle", "terminal"};
  for (const auto& c : std::vector<Case>{
           {"other never rings", K::Other, {{"hook_idle", true}}, std::nullopt, {}, false, {}},
           {"idle without its flag", K::Idle, {}, 10min, {}, false, {"flag hook_idle"}},
           {"idle with its flag",
            K::Idle,
            {{"hook_idle", true}},
            10min,
            {},
            true,
            {"flag hook_idle", "idle", "terminal"}},
           {"permission while away", K::Permission, {}, 10min, {}, true, all_three},
           {"input while away", K::Input, {}, 10min, {}, true, all_three},
           {"no display: the user counts as away",
            K::Permission,
            {},
            std::nullopt,
            {},
            true,
            all_three},
           {"typed 30 s ago", K::Permission, {}, 30s, {}, false, {"idle", "flag hook_when_active"}},
           {"typed 30 s ago, ringing anyway",
            K::Permission,
            {{"hook_when_active", true}},
            30s,
            {},
            true,
            {"idle", "flag hook_when_active", "terminal"}},
           {"just under two minutes is still present",
            K::Input,
            {},
            119'999ms,
            {},
            false,
            {"idle", "flag hook_when_active"}},
           {"two minutes is away", K::Input, {}, 120'000ms, {}, true, all_three},
           {"a T3 terminal",
            K::Permission,
            {},
            10min,
            "T3 Code",
            false,
            {"idle", "terminal", "flag hook_in_t3"}},
           {"a T3 terminal, ringing anyway",
            K::Permission,
            {{"hook_in_t3", true}},
            10min,
            "T3 Code",
            true,
            {"idle", "terminal", "flag hook_in_t3"}},
           {"exactly T3",
            K::Permission,
            {},
            10min,
            "T3",
            false,
            {"idle", "terminal", "flag hook_in_t3"}},
           {"T alone is not T3", K::Permission, {}, 10min, "T", true, all_three},
           {"t3 in lower case is not T3", K::Permission, {}, 10min, "t3term", true, all_three},
           {"Terminal rings and names itself",
            K::Permission,
            {},
            10min,
            "Terminal",
            true,
            all_three},
       }) {
    Script s{c.flags, c.idle, c.app, {}};
    auto v = hook::filter(c.kind, s.probes());
    EXPECT_EQ(v.ring, c.ring) << c.name;
    EXPECT_EQ(s.asked, c.asked) << c.name;
    if (v.ring) {
      EXPECT_EQ(v.app, c.app) << c.name;
    }
  }
}

// A scripted process table: pid to ps's output (absent: ps cannot run) and pid to a window.
struct Table {
  std::map<std::uint32_t, std::string> ps;
  std::map<std::uint32_t, std::string> windows;
  std::vector<std::uint32_t> visited;

  std::optional<std::string> walk(std::uint32_t start) {
    return hook::walk_to_terminal(
        start,
        [this](std::uint32_t pid) -> std::optional<std::string> {
          visited.push_back(pid);
          auto it = ps.find(pid);
          if (it == ps.end()) return std::nullopt;
          return it->second;
        },
        [this](std::uint32_t pid) -> std::optional<std::string> {
          auto it = windows.find(pid);
          if (it == windows.end()) return std::nullopt;
          return it->second;
        });
  }
};

// pid n's parent is n + 1, up to `count` processes, the last named by `top`.
Table chain(int count, std::string top) {
  Table t;
  for (int i = 0; i < count; ++i) {
    auto pid = static_cast<std::uint32_t>(100 + i);
    t.ps[pid] = fmt::format("{:5} {}", pid + 1, i + 1 == count ? top : "/bin/sh");
  }
  return t;
}

TEST(HookTerminalApp, WalksUpToTwelveProcessesForABundleOrAWindow) {
  struct Case {
    std::string name;
    Table table;
    std::optional<std::string> want;
    std::vector<std::uint32_t> visited;
  };
  const std::string terminal =
      "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal";
  for (auto& c : std::vector<Case>{
           {"Apple's Terminal two levels up",
            {{{100, "  101 /bin/zsh\n"}, {101, "  102 login"}, {102, "    1 " + terminal}}, {}, {}},
            "Terminal",
            {100, 101, 102}},
           {"the first bundle on the path wins",
            {{{100,
               "1 /Applications/Visual Studio Code.app/Contents/Frameworks/"
               "Code Helper.app/Contents/MacOS/Code Helper"}},
             {},
             {}},
            "Visual Studio Code",
            {100}},
           {"the last component counts too", {{{100, "1 /opt/Foo.app"}}, {}, {}}, "Foo", {100}},
           {"a component of only .app names the empty app",
            {{{100, "1 /x/.app/y"}}, {}, {}},
            "",
            {100}},
           {"near misses are no bundle",
            {{{100, "101 /a/x.apps/.ap/app"}, {101, "1 /b/c"}}, {}, {}},
            std::nullopt,
            {100, 101}},
           {"invalid UTF-8 in the name is replaced",
            {{{100, "1 /A/X\xFF.app"}}, {}, {}},
            "X\uFFFD",
            {100}},
           {"ps cannot run", {{}, {}, {}}, std::nullopt, {100}},
           {"output without a blank", {{{100, "   101\n"}}, {}, {}}, std::nullopt, {100}},
           {"a leading plus reads",
            {{{100, "+101 /bin/sh"}, {101, "1 " + terminal}}, {}, {}},
            "Terminal",
            {100, 101}},
           {"a parent that does not read", {{{100, "-101 /bin/sh"}}, {}, {}}, std::nullopt, {100}},
           {"a parent past 32 bits", {{{100, "4294967397 /bin/sh"}}, {}, {}}, std::nullopt, {100}},
           {"the parent 1 ends the walk", {{{100, "1 /bin/sh"}}, {}, {}}, std::nullopt, {100}},
           {"the parent 0 ends the walk", {{{100, "0 /bin/sh"}}, {}, {}}, std::nullopt, {100}},
           {"a window of the process names it",
            {{{100, "101 sh"}, {101, "102 bash"}, {102, "1 gnome-terminal-"}},
             {{102, "Gnome-terminal"}, {7, "Other"}},
             {}},
            "Gnome-terminal",
            {100, 101, 102}},
           {"a bundle before a window of the same process",
            {{{100, "1 /Apps/Bundle.app/x"}}, {{100, "Window"}}, {}},
            "Bundle",
            {100}},
       }) {
    auto got = c.table.walk(100);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(c.table.visited, c.visited) << c.name;
  }

  auto twelfth = chain(12, terminal);
  EXPECT_EQ(twelfth.walk(100), "Terminal");
  auto thirteenth = chain(13, terminal);
  EXPECT_EQ(thirteenth.walk(100), std::nullopt);
  EXPECT_EQ(thirteenth.visited.size(), 12u);
}

struct HomeFixture : ::testing::Test {
  std::optional<std::string> saved;
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved = h;
    ::setenv("HOME", "/home/owner", 1);
  }
  void TearDown() override {
    if (saved)
      ::setenv("HOME", saved->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
};

using HookStateFile = HomeFixture;

TEST_F(HookStateFile, KeepsOnlyAsciiLettersDigitsAndDashes) {
  struct Case {
    std::string id;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"ab_c/../d", "/home/owner/.plovrane/hooks/abcd"},
           {"0b6e-4F2a-9c", "/home/owner/.plovrane/hooks/0b6e-4F2a-9c"},
           {"caf\u00e9 1\t\n", "/home/owner/.plovrane/hooks/caf1"},
           {"../../etc/passwd", "/home/owner/.plovrane/hooks/etcpasswd"},
           // Nothing left names the folder itself, where no file can be read or written.
           {"_/..", "/home/owner/.plovrane/hooks/"},
       }) {
    EXPECT_EQ(hook::state_file(c.id).string(), c.want) << c.id;
  }
}

TEST(HookBody, ReasonTitleAndAgentFollowTheProject) {
  struct Case {
    std::string cwd;
    std::optional<std::string> app;
    std::string want;
  };
  const std::string site =
      R"j({"reason":"Claude needs your permission (site)","app":null,"title":"site",)j"
      "\"agent\":\"Claude Code \u00B7 site\"}";
  const std::string none =
      R"({"reason":"Claude needs your permission","app":null,"title":null,"agent":"Claude Code"})";
  for (const auto& c : std::vector<Case>{
           {"/Users/me/site", std::nullopt, site},
           {"/Users/me/site/", std::nullopt, site},
           {"/Users/me/site/.", std::nullopt, site},
           {"site", std::nullopt, site},
           {"/", std::nullopt, none},
           {"", std::nullopt, none},
           {"/Users/me/..", std::nullopt, none},
           {"/", "Terminal",
            R"({"reason":"Claude needs your permission","app":"Terminal","title":null,)"
            R"("agent":"Claude Code"})"},
       }) {
    hook::Event e;
    e.cwd = c.cwd;
    e.message = "Claude needs your permission";
    EXPECT_EQ(hook::create_body(e, c.app), c.want) << "cwd '" << c.cwd << "'";
  }
}

// A private X server, and a window that names a process and an application.
struct Xvfb : ::testing::Test {
  XvfbServer server;
  Display* dpy = nullptr;

  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    dpy = XOpenDisplay(server.display.c_str());
    ASSERT_NE(dpy, nullptr);
  }

  void TearDown() override {
    if (dpy != nullptr) XCloseDisplay(dpy);
    server.stop();
    server.restore_display();
  }

  // A mapped top-level window; a negative pid or an empty class leaves that property out.
  void window(long pid_value, const std::string& app, const std::string& machine = "") {
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    if (pid_value >= 0) {
      Atom a = XInternAtom(dpy, "_NET_WM_PID", False);
      XChangeProperty(dpy, w, a, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid_value), 1);
    }
    if (!app.empty()) {
      std::string name = "res-name";
      XClassHint hint{name.data(), const_cast<char*>(app.c_str())};
      XSetClassHint(dpy, w, &hint);
    }
    if (!machine.empty()) {
      XChangeProperty(dpy, w, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(machine.data()),
                      static_cast<int>(machine.size()));
    }
    XMapWindow(dpy, w);
    XSync(dpy, False);
  }
};

using HookWindowOwners = Xvfb;

TEST_F(HookWindowOwners, NamesWindowsOfThisHostThatGiveBothProcessAndClass) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  window(4242, "Terminal-ish");
  window(4343, "Remote", "a-host-that-is-not-this-one");
  window(4444, "Local", host);
  window(-1, "NoPid");
  window(4545, "");
  auto owners = platform::window_owners();
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const auto& o : owners) got.emplace_back(o.pid, o.app);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{{4242, "Terminal-ish"},
                                                                     {4444, "Local"}}));
}

TEST_F(HookWindowOwners, AFreshServerSeesTheUserJustNow) {
  auto idle = platform::user_idle_time();
  ASSERT_TRUE(idle.has_value());
  EXPECT_LT(*idle, 120s);
}

TEST(HookNoDisplay, NeitherIdleTimeNorWindowsAreKnown) {
  std::optional<std::string> saved;
  if (const char* d = std::getenv("DISPLAY")) saved = d;
  ::unsetenv("DISPLAY");
  EXPECT_EQ(platform::user_idle_time(), std::nullopt);
  EXPECT_TRUE(platform::window_owners().empty());
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
}

}  // namespace
