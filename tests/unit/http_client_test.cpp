#include "rt/http_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "rt/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Result = std::expected<rt::HttpAnswer, std::string>;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Headers pairs(const std::vector<rt::HttpHeader>& hs) {
  Headers out;
  for (const auto& h : hs) out.emplace_back(h.name, h.value);
  return out;
}

struct Seen {
  std::string method;
  std::string target;
  Headers headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

struct Reply {
  std::string raw;
  // Answer only after release(); a client that leaves meanwhile is counted in `left`.
  bool hold = false;
  bool close = false;
};

Reply ok(std::string_view body) {
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)};
}

// A canned HTTP/1.1 server on its own thread, so what the client sends and when the answer
// comes are both under the test's control.
struct TestServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::steady_timer gate{io, asio::steady_timer::time_point::max()};
  std::mutex mu;
  std::condition_variable changed;
  std::function<Reply(const Seen&)> answer = [](const Seen&) { return ok("hi"); };
  std::vector<Seen> seen;
  int connections = 0;
  int held = 0;
  int left = 0;
  std::thread thread;

  TestServer() {
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~TestServer() {
    io.stop();
    thread.join();
  }

  unsigned short port() const { return acceptor.local_endpoint().port(); }

  void set_answer(std::function<Reply(const Seen&)> f) {
    std::lock_guard g(mu);
    answer = std::move(f);
  }

  void release() {
    asio::post(io, [this] { gate.cancel(); });
  }

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::seconds limit = 20s) {
    std::unique_lock g(mu);
    return changed.wait_for(g, limit, pred);
  }

  template <class F>
  void update(F f) {
    {
      std::lock_guard g(mu);
      f();
    }
    changed.notify_all();
  }

  rt::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(rt::use_awaitable));
      if (ec) co_return;
      update([&] { ++connections; });
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }

  rt::awaitable<void> serve(tcp::socket s) {
    using namespace asio::experimental::awaitable_operators;
    std::string buf;
    char chunk[4096];
    auto fill = [&]() -> rt::awaitable<bool> {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(rt::use_awaitable));
      if (ec) co_return false;
      buf.append(chunk, n);
      co_return true;
    };
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!co_await fill()) co_return;
      }
      Seen r;
      std::string_view head(buf.data(), end);
      auto line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      r.method = std::string(first.substr(0, first.find(' ')));
      auto rest = first.substr(first.find(' ') + 1);
      r.target = std::string(rest.substr(0, rest.find(' ')));
      size_t length = 0;
      while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        auto line = head.substr(0, line_end);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.emplace_back(lower(std::string(line.substr(0, colon))), std::string(value));
        if (r.headers.back().first == "content-length") length = std::stoul(std::string(value));
      }
      buf.erase(0, end + 4);
      while (buf.size() < length) {
        if (!co_await fill()) co_return;
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);

      Reply reply;
      {
        std::lock_guard g(mu);
        reply = answer(r);
      }
      update([&] {
        seen.push_back(r);
        if (reply.hold) ++held;
      });
      if (reply.hold) {
        auto woke =
            co_await (gate.async_wait(asio::as_tuple(rt::use_awaitable)) ||
                      s.async_read_some(asio::buffer(chunk), asio::as_tuple(rt::use_awaitable)));
        if (woke.index() == 1) {
          update([&] { ++left; });
          co_return;
        }
      }
      auto [ec, n] =
          co_await asio::async_write(s, asio::buffer(reply.raw), asio::as_tuple(rt::use_awaitable));
      if (ec || reply.close) co_return;
    }
  }
};

struct http_client : ::testing::Test {
  std::unique_ptr<rt::Runtime> runtime = rt::start(4);
  TestServer server;

  std::string url(std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", server.port(), path);
  }

  rt::HttpCall get(std::string_view path) {
    rt::HttpCall c;
    c.url = url(path);
    return c;
  }

  Result send(const rt::HttpClient& client, rt::HttpCall call) {
    return rt::block_on(*runtime, client.send(std::move(call)));
  }

  size_t seen_count() {
    std::lock_guard g(server.mu);
    return server.seen.size();
  }
};

struct RoundTrip {
  std::string name;
  std::string method;
  std::string path;
  Headers headers;
  std::optional<std::string> body;
  std::string reply;
  // What the server must receive.
  std::optional<std::string> content_length;
  // What the caller must get back.
  long status;
  Headers answer_headers;
  std::string answer_body;
};

TEST_F(http_client, RequestAndAnswerArriveIntact) {
  const std::vector<RoundTrip> cases = {
      {"get sends the caller's headers, empty values included",
       "GET",
       "/items?x=1&y=two",
       {{"X-Probe", "one"}, {"Accept", "text/plain"}, {"X-Empty", ""}},
       std::nullopt,
       "HTTP/1.1 200 OK\r\nX-Reply: Yes Indeed \r\nContent-Length: 5\r\n\r\nhello",
       std::nullopt,
       200,
       {{"x-reply", "Yes Indeed"}, {"content-length", "5"}},
       "hello"},
      {"post carries its body and type",
       "POST",
       "/v1/requests",
       {{"Content-Type", "application/json"}},
       R"({"a":1})",
       "HTTP/1.1 201 Created\r\nLocation: /v1/requests/7\r\nContent-Length: 8\r\n\r\n{\"id\":7}",
       "7",
       201,
       {{"location", "/v1/requests/7"}, {"content-length", "8"}},
       R"({"id":7})"},
      {"a large post goes out at once, without asking for 100 Continue",
       "POST",
       "/big",
       {{"Content-Type", "application/octet-stream"}},
       std::string(2 << 20, 'x'),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       std::to_string(2 << 20),
       200,
       {{"content-length", "0"}},
       ""},
      {"post with an empty body still says its length",
       "POST",
       "/empty",
       {},
       "",
       "HTTP/1.1 204 No Content\r\n\r\n",
       "0",
       204,
       {},
       ""},
      {"post without a body says its length too",
       "POST",
       "/cancel",
       {},
       std::nullopt,
       "HTTP/1.1 204 No Content\r\n\r\n",
       "0",
       204,
       {},
       ""},
      {"head reads no body even when a length is announced",
       "HEAD",
       "/h",
       {},
       std::nullopt,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       std::nullopt,
       200,
       {{"content-length", "5"}},
       ""},
      {"put",
       "PUT",
       "/p",
       {},
       "x",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "1",
       200,
       {{"content-length", "0"}},
       ""},
      {"delete without a body",
       "DELETE",
       "/d/1",
       {},
       std::nullopt,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
       std::nullopt,
       404,
       {{"content-length", "4"}},
       "gone"},
      {"only the final response's headers count, repeats kept in order",
       "GET",
       "/hints",
       {},
       std::nullopt,
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 2\r\nSet-Cookie: b=2\r\n\r\nok",
       std::nullopt,
       200,
       {{"set-cookie", "a=1"}, {"content-length", "2"}, {"set-cookie", "b=2"}},
       "ok"},
      {"redirects are handed back, not followed",
       "GET",
       "/old",
       {},
       std::nullopt,
       "HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n",
       std::nullopt,
       302,
       {{"location", "/new"}, {"content-length", "0"}},
       ""},
  };

  rt::HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_answer([raw = c.reply](const Seen&) { return Reply{raw}; });
    const size_t before = seen_count();

    rt::HttpCall call;
    call.method = c.method;
    call.url = url(c.path);
    for (const auto& [n, v] : c.headers) call.headers.push_back({n, v});
    call.body = c.body;
    auto answer = send(client, call);

    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(pairs(answer->headers), c.answer_headers);
    EXPECT_EQ(answer->body, c.answer_body);

    std::lock_guard g(server.mu);
    ASSERT_EQ(server.seen.size(), before + 1);
    const Seen& s = server.seen.back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, c.path);
    EXPECT_EQ(s.body, c.body.value_or(""));
    EXPECT_EQ(s.header("content-length"), c.content_length);
    EXPECT_EQ(s.header("expect"), std::nullopt);
    std::optional<std::string> type;
    for (const auto& [n, v] : c.headers) {
      EXPECT_EQ(s.header(lower(n)), v) << n;
      if (lower(n) == "content-type") type = v;
    }
    EXPECT_EQ(s.header("content-type"), type);
  }
}

TEST_F(http_client, AnswerHeaderLooksUpByLowerCaseName) {
  server.set_answer([](const Seen&) {
    return Reply{"HTTP/1.1 200 OK\r\nX-Id: first\r\nX-Id: second\r\nContent-Length: 0\r\n\r\n"};
  });
  rt::HttpClient client;
  auto answer = send(client, get("/"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->header("x-id"), "first");
  EXPECT_EQ(answer->header("x-missing"), std::nullopt);
}

// A process the test started; ended by its own id.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

TEST_F(http_client, HttpsRefusesACertificateNoTrustedAuthoritySigned) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
  struct TempDir {
    std::filesystem::path path;
    ~TempDir() { std::filesystem::remove_all(path); }
  } tmp{std::filesystem::temp_directory_path() / fmt::format("http_client_test_{}", getpid())};
  const auto& dir = tmp.path;
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  const std::string make = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} >/dev/null 2>&1",
      key, cert);
  ASSERT_EQ(std::system(make.c_str()), 0);

  unsigned short port = 0;
  {
    tcp::acceptor a(server.io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  const std::string accept = fmt::format("127.0.0.1:{}", port);
  std::vector<std::string> args = {"openssl", "s_server", "-accept", accept,  "-cert",    cert,
                                   "-key",    key,        "-www",    "-alpn", "http/1.1", "-quiet"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  Child tls;
  ASSERT_EQ(posix_spawnp(&tls.pid, "openssl", &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    asio::io_context io;
    tcp::socket probe(io);
    rt::error_code ec;
    probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    listening = !ec;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening);

  rt::HttpClient client;
  for (bool http2_only : {false, true}) {
    SCOPED_TRACE(http2_only ? "HTTP/2 only" : "any version");
    rt::HttpCall call;
    call.url = fmt::format("https://127.0.0.1:{}/", port);
    call.http2_only = http2_only;
    auto answer = send(client, call);
    ASSERT_FALSE(answer.has_value()) << "status " << answer->status;
    EXPECT_NE(answer.error().find("SSL certificate problem"), std::string::npos) << answer.error();
  }
}

struct Failing {
  std::string name;
  Reply reply;
  bool http2_only = false;
  std::optional<std::chrono::milliseconds> timeout;
  bool dead_port = false;
  // Part of the error text; "{port}" stands for the port called.
  std::string error_has;
  std::optional<std::string> server_saw_method;
};

TEST_F(http_client, CallsWithoutAnAnswerFailWithCurlsOwnWords) {
  unsigned short dead_port = 0;
  {
    tcp::acceptor a(server.io, {asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  const std::vector<Failing> cases = {
      {"nobody listens",
       {},
       false,
       std::nullopt,
       true,
       "Failed to connect to 127.0.0.1 port {port}",
       std::nullopt},
      {"the answer takes longer than the timeout",
       {"", true},
       false,
       300ms,
       false,
       "timed out",
       "GET"},
      {"the server hangs up without answering",
       {"", false, true},
       false,
       std::nullopt,
       false,
       "Empty reply from server",
       "GET"},
      {"the server hangs up in the middle of the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true},
       false,
       std::nullopt,
       false,
       "7 bytes remaining",
       "GET"},
      {"HTTP/2 by prior knowledge to an HTTP/1.1 server that hangs up",
       {"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, true},
       true,
       std::nullopt,
       false,
       "",
       "PRI"},
      {"HTTP/2 by prior knowledge to an HTTP/1.1 server that answers",
       {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
       true,
       std::nullopt,
       false,
       "",
       "PRI"},
  };

  rt::HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_answer([reply = c.reply](const Seen&) { return reply; });
    const size_t before = seen_count();
    const unsigned short port = c.dead_port ? dead_port : server.port();

    rt::HttpCall call;
    call.url = fmt::format("http://127.0.0.1:{}/x", port);
    call.timeout = c.timeout;
    call.http2_only = c.http2_only;
    auto answer = send(client, call);

    ASSERT_FALSE(answer.has_value()) << "status " << answer->status;
    EXPECT_FALSE(answer.error().empty());
    std::string want = c.error_has;
    if (auto at = want.find("{port}"); at != std::string::npos) {
      want.replace(at, 6, std::to_string(port));
    }
    EXPECT_NE(answer.error().find(want), std::string::npos) << answer.error();
    if (c.server_saw_method) {
      // curl may try once more when a reused connection is found closed.
      std::lock_guard g(server.mu);
      ASSERT_GT(server.seen.size(), before);
      EXPECT_EQ(server.seen[before].method, *c.server_saw_method);
    }

    // The engine carries on after a failed call.
    server.set_answer([](const Seen&) { return ok("still here"); });
    auto next = send(client, get("/after"));
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->body, "still here");
  }
}

TEST_F(http_client, CopiesShareOneConnectionPool) {
  rt::HttpClient a;
  rt::HttpClient b = a;
  ASSERT_TRUE(send(a, get("/1")).has_value());
  ASSERT_TRUE(send(b, get("/2")).has_value());
  {
    std::lock_guard g(server.mu);
    EXPECT_EQ(server.connections, 1);
  }
  rt::HttpClient separate;
  ASSERT_TRUE(send(separate, get("/3")).has_value());
  std::lock_guard g(server.mu);
  EXPECT_EQ(server.connections, 2);
}

rt::awaitable<void> call_into(rt::HttpClient client, rt::HttpCall call, Result* out,
                              std::atomic<int>* done) {
  *out = co_await client.send(std::move(call));
  ++*done;
}

size_t thread_count() {
  auto it = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator{}));
}

TEST_F(http_client, ManyWaitingCallsHoldNoThread) {
  constexpr int kCalls = 500;
  rt::HttpClient client;
  // Anything started lazily by a first call exists before threads are counted.
  ASSERT_TRUE(send(client, get("/warm")).has_value());
  const size_t threads_before = thread_count();

  server.set_answer([](const Seen& s) {
    Reply r = ok(s.target);
    r.hold = true;
    return r;
  });
  std::vector<Result> results(kCalls);
  std::atomic<int> done = 0;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(runtime->io,
                   call_into(client, get(fmt::format("/slow/{}", i)), &results[i], &done),
                   asio::detached);
  }
  ASSERT_TRUE(server.wait_until([&] { return server.held == kCalls; }, 60s))
      << "held " << server.held;
  size_t most = 0;
  for (int i = 0; i < 10; ++i) {
    most = std::max(most, thread_count());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(most, threads_before);
  EXPECT_EQ(done.load(), 0);

  server.release();
  for (int i = 0; i < 600 && done.load() < kCalls; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(done.load(), kCalls);
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value()) << results[i].error();
    EXPECT_EQ(results[i]->status, 200);
    EXPECT_EQ(results[i]->body, fmt::format("/slow/{}", i));
  }
}

TEST_F(http_client, ResumesOnTheCallersExecutor) {
  rt::HttpClient client;
  auto strand = asio::make_strand(runtime->io);
  auto on_strand = [](rt::HttpClient c, rt::HttpCall call,
                      asio::strand<asio::io_context::executor_type> s) -> rt::awaitable<bool> {
    auto answer = co_await c.send(std::move(call));
    co_return answer.has_value() && s.running_in_this_thread();
  };
  auto fut = asio::co_spawn(strand, on_strand(client, get("/"), strand), asio::use_future);
  EXPECT_TRUE(fut.get());
}

TEST_F(http_client, CallerThatStopsWaitingLetsGoOfItsConnection) {
  using namespace asio::experimental::awaitable_operators;
  server.set_answer([](const Seen&) { return Reply{"", true}; });
  rt::HttpClient client;
  auto until_held = [](TestServer* s) -> rt::awaitable<void> {
    for (;;) {
      {
        std::lock_guard g(s->mu);
        if (s->held == 1) co_return;
      }
      co_await rt::sleep_for(5ms);
    }
  };
  auto race = [](rt::HttpClient c, rt::HttpCall call,
                 rt::awaitable<void> other) -> rt::awaitable<size_t> {
    auto r = co_await (c.send(std::move(call)) || std::move(other));
    co_return r.index();
  };
  EXPECT_EQ(rt::block_on(*runtime, race(client, get("/poll"), until_held(&server))), 1u);
  EXPECT_TRUE(server.wait_until([&] { return server.left == 1; }));

  server.set_answer([](const Seen&) { return ok("next"); });
  auto next = send(client, get("/next"));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->body, "next");
}

TEST_F(http_client, RuntimeMayEndWhileCallsWaitAndClientsOutliveIt) {
  server.set_answer([](const Seen&) { return Reply{"", true}; });
  std::optional<rt::HttpClient> client(std::in_place);
  std::vector<Result> results(3);
  std::atomic<int> done = 0;
  for (auto& r : results) {
    asio::co_spawn(runtime->io, call_into(*client, get("/forever"), &r, &done), asio::detached);
  }
  ASSERT_TRUE(server.wait_until([&] { return server.held == 3; }));

  runtime.reset();
  EXPECT_TRUE(server.wait_until([&] { return server.left == 3; }));
  client.reset();
  EXPECT_EQ(done.load(), 0);
}

}  // namespace
