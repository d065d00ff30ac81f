/*
 * Exercises the request store. store::rebuild turns JSON-lines history text into the live set of
 * requests, and Store objects opened on a history file create, close, list and subscribe to
 * requests, appending one line per change. The free helpers build history lines and compare
 * results by id. StoreTest gives each test a fresh temporary directory plus a runtime shared by
 * the suite for coroutine waits. Several tests inspect the file itself after cut-off writes, a
 * limited file size and concurrent creators, then reopen it to see what the next start would load.
 */
#include "service/store.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "rt/state_dir.hpp"

namespace {

using protocol::Status;
namespace fs = std::filesystem;

// A fixed "now" handed to rebuild, so the age cut-offs in the Rebuild tests do not depend on the
// clock.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// One newline-terminated history record with a fixed reason, in the same to_json form the store
// appends.
std::string line(std::string id, Status s, std::uint64_t created, std::uint64_t updated) {
  protocol::Request r;
  r.id = std::move(id);
  r.status = s;
  r.reason = "x";
  r.created_at = created;
  r.updated_at = updated;
  return protocol::to_json(r) + "\n";
}

protocol::CreateRequest body_with(std::string reason) {
  protocol::CreateRequest b;
  b.reason = std::move(reason);
  return b;
}

// Comparing sets of ids keeps the tests independent of the order rebuild or list return.
std::set<std::string> ids(const std::vector<protocol::Request>& rs) {
  std::set<std::string> out;
  for (const auto& r : rs) out.insert(r.id);
  return out;
}

// mkdtemp fills in the XXXXXX of the writable array and creates the directory. The destructor
// removes it with everything inside.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/plovrane-store-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<std::string> file_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The later line wins even though its updated_at (kNow−10) is older than the first line's
// (kNow−5), so file order decides, not timestamps.
TEST(Rebuild, LastLineOfAnIdWins) {
  auto text = line("a", Status::Resolved, kNow - 10, kNow - 5) +
              line("a", Status::Pending, kNow - 10, kNow - 10);
  auto rs = store::rebuild(text, kNow);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, Status::Pending);
}

// A pending request of age 86'399'999 is kept and one of age 86'400'000 is dropped. One created
// after kNow has a negative age and is kept.
TEST(Rebuild, PendingAgeBoundaryAndFutureCreation) {
  auto text = line("young", Status::Pending, kNow - 86'399'999, 0) +
              line("old", Status::Pending, kNow - 86'400'000, 0) +
              line("future", Status::Pending, kNow + 1'000'000, 0);
  EXPECT_EQ(ids(store::rebuild(text, kNow)), (std::set<std::string>{"young", "future"}));
}

// The 60 finished requests have updated_at 1000 to 1059, so keeping 50 means dropping exactly 1000
// to 1009. Their created_at of 1 is far past the pending cut-off, yet they stay.
TEST(Rebuild, KeepsTheFiftyMostRecentlyUpdatedFinished) {
  std::string text;
  for (int i = 0; i < 60; ++i)
    text +=
        line("f" + std::to_string(i), i % 2 ? Status::Declined : Status::Cancelled, 1, 1000 + i);
  auto rs = store::rebuild(text, kNow);
  ASSERT_EQ(rs.size(), 50u);
  for (const auto& r : rs) EXPECT_GE(r.updated_at, 1010u) << r.id;
  // Old finished requests are kept regardless of age; only pending ones expire.
}

TEST(Rebuild, SkipsBadLinesAndAcceptsCrlf) {
  auto good1 = line("a", Status::Pending, kNow, kNow);
  auto good2 = line("b", Status::Resolved, kNow, kNow);
  // Puts "\r" before the trailing newline, turning that record into a CRLF line.
  good2.insert(good2.size() - 1, "\r");
  std::string last = line("c", Status::Pending, kNow, kNow);
  last.pop_back();  // a last line without its newline still counts
  // The text mixes a line that is not JSON, an empty line and a hand-written record. Only a, b and
  // c may come out.
  auto text = good1 + "garbage{\n\n" +
              R"({"id":"d","status":"Pending","reason":"x","created_at":1,"updated_at":1})" + "\n" +
              good2 + last;
  EXPECT_EQ(ids(store::rebuild(text, kNow)), (std::set<std::string>{"a", "b", "c"}));
}

// The id is "r_", the first argument in lowercase hex without padding, then the counter modulo 256
// as two hex digits. So 26 gives 1a, 256 wraps to 00, and 0 with 255 gives "r_0ff".
TEST(Ids, FormatAndCounterWrap) {
  EXPECT_EQ(store::make_id(0x18c2a3b4d5e, 0), "r_18c2a3b4d5e00");
  EXPECT_EQ(store::make_id(0x18c2a3b4d5e, 26), "r_18c2a3b4d5e1a");
  EXPECT_EQ(store::make_id(0x18c2a3b4d5e, 256), "r_18c2a3b4d5e00");
  EXPECT_EQ(store::make_id(0, 255), "r_0ff");
}

class StoreTest : public testing::Test {
 protected:
  // release() turns the runtime into a raw pointer that nothing deletes, so its two threads stay
  // up for every test in the suite.
  static void SetUpTestSuite() { runtime = rt::start(2).release(); }
  static inline rt::Runtime* runtime = nullptr;
  // Each test gets its own directory, removed when the fixture is destroyed.
  TempDir dir;
  fs::path history() const { return dir.path / "history.jsonl"; }
};

// One byte that cannot occur in UTF-8 makes the store discard the whole file, including the valid
// record for a. A directory and a missing path give an empty store as well.
TEST_F(StoreTest, HistoryThatIsNotUtf8OrNotAFileGivesAnEmptyStore) {
  {
    std::ofstream out(history(), std::ios::binary);
    out << line("a", Status::Pending, rt::now_ms(), rt::now_ms()) << "\xff\n";
  }
  EXPECT_TRUE(store::Store::with_history(history())->list(true).empty());
  EXPECT_TRUE(store::Store::with_history(dir.path)->list(true).empty());
  EXPECT_TRUE(store::Store::with_history(dir.path / "missing")->list(true).empty());
}

// An empty app becomes absent, but a title of spaces is kept untrimmed. A fresh store's first id
// ends in "00", the counter starting at 0 as make_id shows. The file must hold exactly the
// returned record.
TEST_F(StoreTest, CreateKeepsHintsAsSentButEmptyOnesBecomeAbsent) {
  auto s = store::Store::with_history(history());
  protocol::CreateRequest body;
  body.reason = "";
  body.app = "";
  body.title = "   ";
  body.ask = "code?";
  auto r = s->create(body);
  EXPECT_EQ(r.status, Status::Pending);
  EXPECT_FALSE(r.app.has_value());
  EXPECT_EQ(r.title, std::optional<std::string>("   "));
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_TRUE(r.id.starts_with("r_") && r.id.ends_with("00")) << r.id;
  EXPECT_EQ(file_lines(history()), std::vector<std::string>{protocol::to_json(r)});
}

// The second close, with a different status, returns the first close's result unchanged and writes
// nothing. That leaves two lines: the create and the first close.
TEST_F(StoreTest, FirstCloseWinsAndOnlyItAppends) {
  auto s = store::Store::with_history(history());
  auto r = s->create(body_with("x"));
  auto closed = s->close(r.id, Status::Resolved, "n", "42");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->status, Status::Resolved);
  EXPECT_EQ(closed->answer, std::optional<std::string>("42"));
  auto again = s->close(r.id, Status::Cancelled, std::nullopt, std::nullopt);
  EXPECT_EQ(again, closed);
  EXPECT_EQ(file_lines(history()).size(), 2u);
  EXPECT_FALSE(s->close("r_nope", Status::Cancelled, std::nullopt, std::nullopt).has_value());

  // The history written by this run restores the closed request.
  auto reopened = store::Store::with_history(history());
  EXPECT_EQ(reopened->get(r.id), closed);
}

// Both pending records have updated_at 0, so the newest-first order here follows created_at. The
// resolved one, created last, leads list(true).
TEST_F(StoreTest, ListIsNewestFirstAndPendingOnlyByDefault) {
  std::string text = line("older", Status::Pending, rt::now_ms() - 2000, 0) +
                     line("newer", Status::Pending, rt::now_ms() - 1000, 0) +
                     line("done", Status::Resolved, rt::now_ms(), rt::now_ms());
  std::ofstream(history()) << text;
  auto s = store::Store::with_history(history());
  auto pending = s->list(false);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, "newer");
  EXPECT_EQ(pending[1].id, "older");
  EXPECT_EQ(s->list(true).front().id, "done");
}

// The parent directory does not exist, so the append fails. The error goes to stdout with the
// system's message, and the request stays in memory.
TEST_F(StoreTest, HistoryWriteFailureKeepsTheRequest) {
  auto s = store::Store::with_history(dir.path / "no-such-dir" / "history.jsonl");
  testing::internal::CaptureStdout();
  auto r = s->create(body_with("x"));
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[store] could not write history: No such file or directory\n");
  EXPECT_TRUE(s->get(r.id).has_value());
}

// A full disk, as the kernel shows it to one process: the file may grow by a few bytes more.
// The append that runs out of room must take back what it wrote, or the next append, once
// there is room again, would land on the same line and be lost at the next start.
TEST_F(StoreTest, AnAppendCutShortByAFullDiskLeavesNoPartOfItsLine) {
  auto s = store::Store::with_history(history());
  auto before = s->create(body_with("before"));
  auto size = fs::file_size(history());
  // Forking confines the file-size limit to the child. The child's copy of the store writes to the
  // same history file.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    // Ten bytes of room let only part of the 500-character line be written before the limit stops
    // it.
    lim.rlim_cur = size + 10;
    setrlimit(RLIMIT_FSIZE, &lim);
    s->create(body_with(std::string(500, 'c')));
    // _exit leaves without running destructors or GoogleTest teardown in the child.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The file is back to its earlier size, so no partial bytes remain where the parent's next
  // append will go.
  EXPECT_EQ(fs::file_size(history()), size);
  auto after = s->create(body_with("after"));
  EXPECT_EQ(ids(store::Store::with_history(history())->list(true)),
            (std::set<std::string>{before.id, after.id}));
}

// The file ends with the first 30 bytes of a record and no newline. The create must start its line
// fresh, so a and the new id load while the fragment is dropped.
TEST_F(StoreTest, AFileEndingInACutLineGetsTheNextLineOnAFreshOne) {
  auto whole = line("a", Status::Pending, rt::now_ms(), rt::now_ms());
  {
    // What a crash in the middle of a write leaves.
    std::ofstream out(history(), std::ios::binary);
    out << whole << whole.substr(0, 30);
  }
  auto r = store::Store::with_history(history())->create(body_with("b"));
  EXPECT_EQ(ids(store::Store::with_history(history())->list(true)),
            (std::set<std::string>{"a", r.id}));
}

// 600 creates with a counter that wraps at 256 must still yield 600 distinct ids. The
// 5000-character reasons make each line long, so interleaved writes would show up as lines that
// fail to parse.
TEST_F(StoreTest, ConcurrentCreatesGetDistinctIdsAndWholeLines) {
  auto s = store::Store::with_history(history());
  constexpr int kPerThread = 300;  // more than 256 per thread: the counter wraps
  std::vector<std::string> a, b;
  std::string long_reason(5000, 'z');
  auto work = [&](std::vector<std::string>& out) {
    for (int i = 0; i < kPerThread; ++i) out.push_back(s->create(body_with(long_reason)).id);
  };
  std::thread t1(work, std::ref(a)), t2(work, std::ref(b));
  t1.join();
  t2.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 2u * kPerThread);
  auto lines = file_lines(history());
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  for (const auto& l : lines)
    ASSERT_TRUE(protocol::parse_request(l).has_value()) << l.substr(0, 80);
}

// One subscription is taken before the close and one after. Both must end up seeing Declined.
TEST_F(StoreTest, SubscribersSeeTheCloseWhetherBeforeOrAfter) {
  auto s = store::Store::with_history(history());
  auto r = s->create(body_with("x"));
  auto before = s->subscribe(r.id);
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(s->subscribe("r_unknown").has_value());

  auto waited = asio::co_spawn(
      runtime->io,
      [&]() -> rt::awaitable<bool> {
        // changed_until gives true if a change arrives before the 10 s deadline.
        co_return co_await before->changed_until(std::chrono::steady_clock::now() +
                                                 std::chrono::seconds(10));
      },
      asio::use_future);
  // Gives the coroutine a chance to start waiting before the close. The test holds whichever
  // happens first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->close(r.id, Status::Declined, std::nullopt, std::nullopt);
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(before->borrow().status, Status::Declined);
  EXPECT_EQ(s->subscribe(r.id)->borrow().status, Status::Declined);
}

}  // namespace
