#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/out.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"
#include "rt/state_dir.hpp"
#include "rt/text.hpp"
#include "rt/watch.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RtTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { runtime = rt::start(4).release(); }
  static inline rt::Runtime* runtime = nullptr;

  // Takes the coroutine's function object, not its result: a lambda's captures must outlive
  // the coroutine, and co_spawn keeps the function object alive for that long.
  template <class F>
  static auto spawn(F f) {
    return asio::co_spawn(runtime->io, std::move(f), asio::use_future);
  }
};

TEST_F(RtTest, WatchWaitEndsAtDeadlineWithoutChange) {
  rt::WatchSender<int> cell(1);
  auto rx = cell.subscribe();
  auto start = Clock::now();
  auto r = spawn(
      [&]() -> rt::awaitable<bool> { co_return co_await rx.changed_until(Clock::now() + 100ms); });
  EXPECT_FALSE(r.get());
  EXPECT_GE(Clock::now() - start, 100ms);
}

TEST_F(RtTest, ChangeBeforeWaitIsNotLost) {
  rt::WatchSender<int> cell(1);
  auto rx = cell.subscribe();
  cell.send(2);
  auto r = spawn(
      [&]() -> rt::awaitable<bool> { co_return co_await rx.changed_until(Clock::now() + 10s); });
  EXPECT_TRUE(r.get());
  EXPECT_EQ(rx.borrow(), 2);
}

TEST_F(RtTest, StopEndsAWatchWaitAndLeavesOthersParked) {
  rt::WatchSender<int> cell(0);
  // Stopped before the wait starts, while it is parked, and never: only the last one is still
  // parked for the change that follows.
  std::stop_source early, later, never;
  early.request_stop();
  auto wait_on = [&](std::stop_token stop) {
    return spawn([&cell, stop]() -> rt::awaitable<bool> {
      auto rx = cell.subscribe();
      co_return co_await rx.changed_until(Clock::now() + 20s, stop);
    });
  };
  auto start = Clock::now();
  EXPECT_FALSE(wait_on(early.get_token()).get());
  auto stopped = wait_on(later.get_token());
  auto kept = wait_on(never.get_token());
  std::this_thread::sleep_for(100ms);
  later.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(kept.wait_for(50ms), std::future_status::timeout);
  cell.send(1);
  EXPECT_TRUE(kept.get());
}

TEST_F(RtTest, StopsRacingWakesLoseNothing) {
  // Many waits, each stopped from another thread at about the moment the cell changes: every
  // wait ends (changed or stopped), none stays parked, and a stop never touches a finished wait.
  for (int round = 0; round < 50; ++round) {
    rt::WatchSender<int> cell(0);
    std::vector<std::stop_source> stops(64);
    std::vector<std::future<bool>> waits;
    for (auto& s : stops) {
      waits.push_back(spawn([&cell, t = s.get_token()]() -> rt::awaitable<bool> {
        auto rx = cell.subscribe();
        co_return co_await rx.changed_until(Clock::now() + 20s, t);
      }));
    }
    std::thread stopper([&] {
      for (auto& s : stops) s.request_stop();
    });
    cell.send(1);
    stopper.join();
    for (auto& w : waits) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(RtTest, OneChangeWakesManyWaitersAndUnchangedSendWakesNone) {
  rt::WatchSender<int> cell(0);
  constexpr int kWaiters = 2000;
  std::atomic<int> woken{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(spawn([&]() -> rt::awaitable<void> {
      auto rx = cell.subscribe();
      if (co_await rx.changed_until(Clock::now() + 20s)) ++woken;
    }));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(cell.send_if_modified([](int&) { return false; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woken.load(), 0);
  cell.send(1);
  for (auto& f : done) f.get();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST_F(RtTest, NotifyKeepsOneTokenAndWaitsEndAtTheirDeadline) {
  rt::Notify n;
  auto wait_for = [&](Clock::duration d) {
    return spawn([&n, d]() -> rt::awaitable<bool> {
             co_return co_await n.wait_until(Clock::now() + d);
           })
        .get();
  };
  auto start = Clock::now();
  EXPECT_FALSE(wait_for(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  n.notify();
  n.notify();
  EXPECT_TRUE(wait_for(10s));
  EXPECT_FALSE(wait_for(20ms)) << "two notifies before a wait are one token";

  auto parked =
      spawn([&n]() -> rt::awaitable<bool> { co_return co_await n.wait_until(Clock::now() + 10s); });
  std::this_thread::sleep_for(50ms);
  n.notify();
  EXPECT_TRUE(parked.get());
}

TEST_F(RtTest, WaitersGoneWithTheirRuntimeAreNotWoken) {
  // Coroutines parked on a cell whose io_context is destroyed: a later change must not reach
  // their timers, which went with their frames.
  rt::WatchSender<int> cell(0);
  rt::Notify n;
  {
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [&cell]() -> rt::awaitable<void> {
            auto rx = cell.subscribe();
            co_await rx.changed_until(Clock::now() + 10s);
          },
          asio::detached);
      asio::co_spawn(
          io, [&n]() -> rt::awaitable<void> { co_await n.wait(); }, asio::detached);
    }
    io.run_for(50ms);
  }
  cell.send(1);
  n.notify();
  EXPECT_EQ(cell.borrow(), 1);
}

TEST_F(RtTest, ShortDeadlinesRacingChangesLoseNoChange) {
  // Each receiver waits in slices shorter than the gaps between changes, so deadlines and
  // wake-ups keep crossing; every receiver must still see the last value.
  rt::WatchSender<int> cell(0);
  constexpr int kReceivers = 200;
  constexpr int kChanges = 300;
  std::vector<std::future<int>> seen;
  for (int i = 0; i < kReceivers; ++i) {
    seen.push_back(spawn([&cell]() -> rt::awaitable<int> {
      auto rx = cell.subscribe();
      while (rx.borrow() != kChanges) co_await rx.changed_until(Clock::now() + 1ms);
      co_return rx.borrow();
    }));
  }
  std::thread sender([&cell] {
    for (int v = 1; v <= kChanges; ++v) {
      cell.send(v);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  sender.join();
  for (auto& f : seen) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), kChanges);
  }
}

TEST_F(RtTest, UnboundedChannelDeliversEverySendThenCloses) {
  auto [tx, rx] = rt::unbounded<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 500; ++i) tx.send(p * 1000 + i);
    });
  auto received = spawn([&rx = rx]() -> rt::awaitable<std::set<int>> {
    std::set<int> got;
    while (auto v = co_await rx.recv()) got.insert(*v);
    co_return got;
  });
  for (auto& t : producers) t.join();
  { auto gone = std::move(tx); }
  EXPECT_EQ(received.get().size(), 2000u);
}

TEST_F(RtTest, BlockingReceiveAndSendToAGoneReceiver) {
  auto [tx, rx] = rt::unbounded<std::string>();
  std::thread t([&tx = tx] { tx.send("hi"); });
  EXPECT_EQ(rx.recv_blocking(), std::optional<std::string>("hi"));
  t.join();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("lost"));
}

TEST_F(RtTest, OneShotValueOrNothingWhenDropped) {
  auto [tx, rx] = rt::oneshot<int>();
  tx.send(7);
  EXPECT_EQ(spawn([&rx = rx] { return rx.recv(); }).get(), std::optional<int>(7));
  auto [tx2, rx2] = rt::oneshot<int>();
  auto pending = spawn([&rx2 = rx2] { return rx2.recv(); });
  { auto gone = std::move(tx2); }
  EXPECT_EQ(pending.get(), std::nullopt);
}

TEST_F(RtTest, BlockingWorkRunsOffTheIoThreads) {
  auto r = spawn([]() -> rt::awaitable<std::pair<bool, bool>> {
    bool before = rt::current().io.get_executor().running_in_this_thread();
    bool inside = co_await rt::blocking(
        [] { return rt::current().io.get_executor().running_in_this_thread(); });
    co_return std::pair{before, inside};
  });
  EXPECT_EQ(r.get(), std::pair(true, false));
}

TEST(StateDir, FollowsHomeAtEveryCall) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", "/tmp/h1", 1);
  EXPECT_EQ(rt::state_dir(), "/tmp/h1/.plovrane");
  setenv("HOME", "", 1);
  EXPECT_EQ(rt::state_dir(), ".plovrane");
  unsetenv("HOME");
  EXPECT_EQ(rt::state_dir(), ".plovrane");
  if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(Text, Utf8AndUnicodeTrim) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const auto& c :
       {Case{"plain", true}, Case{"é€😀", true}, Case{"\xff", false},
        Case{"\xc0\xaf", false} /* overlong */, Case{"\xed\xa0\x80", false} /* surrogate */,
        Case{"\xe2\x82", false} /* cut short */, Case{"\xf4\x90\x80\x80", false}}) {
    EXPECT_EQ(rt::valid_utf8(c.text), c.valid) << c.text;
  }
  EXPECT_EQ(rt::trim_unicode("  \t42\n "), "42");
  EXPECT_EQ(rt::trim_unicode("\u3000\u00a0x y\u2003"), "x y");
  EXPECT_EQ(rt::trim_unicode(" \u2028 "), "");
  EXPECT_EQ(rt::trim_unicode("é"), "é");

  struct Lossy {
    std::string in, out;
  };
  for (const auto& c : {Lossy{"ok", "ok"}, Lossy{"\xff", "\uFFFD"},
                        Lossy{"\xe2\x82x", "\uFFFDx"} /* a cut-short sequence is one */,
                        Lossy{"\xc0\xaf", "\uFFFD\uFFFD"} /* overlong: two strays */,
                        Lossy{"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"} /* surrogate */,
                        Lossy{"a\xf0\x9f\x98\x80"
                              "b",
                              "a\U0001F600b"}}) {
    EXPECT_EQ(rt::lossy_utf8(c.in), c.out) << c.in;
  }
}

struct OneLineCase {
  const char* name;
  std::string in;
  std::string out;
};

void PrintTo(const OneLineCase& c, std::ostream* os) {
  *os << c.name;
}

class OneLine : public testing::TestWithParam<OneLineCase> {};

TEST_P(OneLine, EscapesWhatCouldBreakOrForgeALine) {
  EXPECT_EQ(rt::one_line(GetParam().in), GetParam().out);
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Cases, OneLine,
    testing::Values(
        OneLineCase{"PlainTextAndUnicodeStay", "sign in to GitHub \u00e9\u20ac\U0001F600",
                    "sign in to GitHub \u00e9\u20ac\U0001F600"},
        OneLineCase{"ForgedLine", "x\n[api] new request r_1: y", R"(x\n[api] new request r_1: y)"},
        OneLineCase{"NamedControls", "a\rb\tc\0d"s, R"(a\rb\tc\0d)"},
        OneLineCase{"OtherC0AndDel", "\x1b[2J\x7f\x01", R"(\u{1b}[2J\u{7f}\u{1})"},
        OneLineCase{"C1Controls", "a\u0085b\u009bc", R"(a\u{85}b\u{9b}c)"},
        OneLineCase{"LineAndParagraphSeparators", "a\u2028b\u2029c", R"(a\u{2028}b\u{2029}c)"},
        OneLineCase{"QuotesAndBackslashesStay", R"(say "hi" \n)", R"(say "hi" \n)"},
        OneLineCase{"BytesThatAreNotUtf8Stay", "\xff\xc2", "\xff\xc2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Text, QuotedIsTheDebugNotation) {
  EXPECT_EQ(rt::quoted(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(rt::quoted("n\nz"), R"("n\nz")");
  EXPECT_EQ(rt::quoted(""), R"("")");
}

TEST(Log, EveryTextArgumentIsOneLineButTheFormatIsKept) {
  testing::internal::CaptureStdout();
  std::string reason = "x\n[api] r_2 \u2192 Resolved";
  rt::log("[api] new request {}: {}{}", std::string_view("r_1\r"), reason, 7);
  rt::log("[a]\t{}", "b\tc");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[api] new request r_1\\r: x\\n[api] r_2 \u2192 Resolved7\n"
            "[a]\tb\\tc\n");
}

// --- Child processes. ---

// What the daemon has when it starts a helper: a listening socket without close-on-exec (as
// Asio opens them), SIGPIPE ignored, and a blocked signal on the starting thread.
class Launch : public testing::Test {
 protected:
  static constexpr int kLeaked = 100;

  void SetUp() override {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    ASSERT_EQ(::dup2(s, kLeaked), kLeaked);
    ::close(s);
    old_pipe = ::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  }
  void TearDown() override {
    ::close(kLeaked);
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }

  static std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  }

  static std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
  }

  sighandler_t old_pipe = SIG_DFL;
  sigset_t old_mask;
};

struct LaunchCase {
  const char* name;
  std::vector<std::string> argv;
  rt::LaunchOptions streams;
  std::string input;  // written to a piped standard input
  std::string out;    // what the piped output streams carry
  std::string err;
};

void PrintTo(const LaunchCase& c, std::ostream* os) {
  *os << c.name;
}

class LaunchCases : public Launch, public testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchCases, TheChildGetsWhatItIsGivenAndNothingElse) {
  const auto& c = GetParam();
  auto child = rt::launch(c.argv, c.streams);
  ASSERT_TRUE(child) << child.error().message();
  if (child->in >= 0) {
    ASSERT_EQ(::write(child->in, c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    ::close(child->in);
  }
  std::string out = child->out >= 0 ? read_all(child->out) : "";
  std::string err = child->err >= 0 ? read_all(child->err) : "";
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(err, c.err);
}

using rt::Stdio;
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchCases,
    testing::Values(
        LaunchCase{"OnlyTheStandardStreamsStayOpen",
                   {"/bin/sh", "-c",
                    "for fd in 3 4 5 6 7 8 9 100; do [ -e /proc/self/fd/$fd ] && echo $fd; done; "
                    "true"},
                   {.out = Stdio::pipe},
                   "",
                   "",
                   ""},
        LaunchCase{"TextReachesItOnStandardInputUnread",
                   {"/bin/cat"},
                   {.in = Stdio::pipe, .out = Stdio::pipe},
                   "$(touch /tmp/x)'; \"\n",
                   "$(touch /tmp/x)'; \"\n",
                   ""},
        LaunchCase{"StreamsNotPipedLeadToNothing",
                   {"/bin/sh", "-c", "cat; echo lost >&2; echo read"},
                   {.out = Stdio::pipe},
                   "",
                   "read\n",
                   ""},
        LaunchCase{"ErrorsComeThroughTheirOwnPipe",
                   {"/bin/sh", "-c", "echo out; echo err >&2"},
                   {.out = Stdio::pipe, .err = Stdio::pipe},
                   "",
                   "out\n",
                   "err\n"},
        LaunchCase{"ANameWithoutASlashIsLookedUpInPath",
                   {"echo", "hi"},
                   {.out = Stdio::pipe},
                   "",
                   "hi\n",
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Launch, SignalsComeUnblockedAndNoneIgnored) {
  auto child =
      rt::launch({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {.out = Stdio::pipe});
  ASSERT_TRUE(child);
  std::istringstream lines(read_all(child->out));
  ASSERT_EQ(::waitpid(child->pid, nullptr, 0), child->pid);
  // glibc's posix_spawn leaves its own two signals (32 and 33, below SIGRTMIN) ignored; no
  // program can use them.
  constexpr std::uint64_t kLibcOwn = (1ull << 31) | (1ull << 32);
  std::string name, mask;
  int seen = 0;
  while (lines >> name >> mask) {
    ++seen;
    EXPECT_EQ(std::stoull(mask, nullptr, 16) & ~kLibcOwn, 0u) << name << mask;
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(Launch, AProgramThatCannotRunIsTheSystemsErrorAndLeavesNothingOpen) {
  auto plain = std::filesystem::temp_directory_path() / ("plain_" + std::to_string(::getpid()));
  std::ofstream(plain) << "echo hi\n";
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto before = open_descriptors();
  struct Case {
    std::vector<std::string> argv;
    int error;
  };
  for (const auto& c : std::vector<Case>{
           {{"/nonexistent/helper"}, ENOENT}, {{plain.string()}, EACCES}, {{}, ENOENT}}) {
    auto child = rt::launch(c.argv, {.in = Stdio::pipe, .out = Stdio::pipe, .err = Stdio::pipe});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().value(), c.error) << (c.argv.empty() ? "" : c.argv[0]);
  }
  EXPECT_EQ(open_descriptors(), before);
  std::filesystem::remove(plain);
}

TEST_F(Launch, AChildOfItsOwnGroupLeadsIt) {
  for (bool own : {false, true}) {
    auto child = rt::launch({"/bin/sleep", "60"}, {.own_group = own});
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpgid(child->pid) == child->pid, own);
    ::kill(child->pid, SIGKILL);
    ASSERT_EQ(::waitpid(child->pid, nullptr, 0), child->pid);
  }
}

}  // namespace
