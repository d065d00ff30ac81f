#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/beast/http.hpp>

#include "http/server.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

rt::Runtime& runtime() {
  // Leaked on purpose: detached connection tasks may still be finishing when the tests end.
  static rt::Runtime* r = rt::start(2).release();
  return *r;
}

// --- The server under test and two kinds of client. ---

struct TestServer {
  explicit TestServer(std::shared_ptr<const http::Router> router, http::Limits limits = {})
      : strand(asio::make_strand(runtime().io)),
        listener(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(listener.local_endpoint().port()) {
    done =
        asio::co_spawn(strand, http::serve(listener, std::move(router), limits), asio::use_future);
  }
  ~TestServer() {
    asio::post(strand, [this] { listener.close(); });
    done.wait();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor listener;
  unsigned short port;
  std::future<void> done;
};

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A blocking client on a raw socket; every read gives up after a few seconds so a server
// that stalls fails the test instead of hanging it.
struct RawClient {
  explicit RawClient(unsigned short port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }

  // False at end of stream or when nothing came in time.
  bool fill() {
    char buf[65536];
    auto n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) {
      eof = n == 0;
      return false;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // One answer; nullopt when the connection ended (or went silent) before a whole one.
  std::optional<Reply> reply(bool to_head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    p.skip(to_head);
    p.eager(true);
    for (;;) {
      if (!pending.empty()) {
        boost::beast::error_code ec;
        auto used = p.put(asio::buffer(pending), ec);
        pending.erase(0, used);
        if (ec && ec != bhttp::error::need_more) return std::nullopt;
        if (p.is_done()) break;
        if (used > 0 && !pending.empty()) continue;
      }
      if (!fill()) return std::nullopt;
    }
    Reply r;
    r.status = p.get().result_int();
    for (const auto& f : p.get()) r.headers[lower(std::string(f.name_string()))] = f.value();
    r.body = p.get().body();
    return r;
  }

  // Open, and nothing has come back yet.
  bool still_waiting() {
    char c;
    auto n = ::recv(socket.native_handle(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // True when the server closed the connection (rather than leaving it open and silent).
  bool closed_by_server() {
    while (fill()) {
    }
    return eof;
  }

  asio::io_context io;
  tcp::socket socket;
  std::string pending;
  bool eof = false;
};

std::string request(std::string_view method, std::string_view target,
                    std::optional<std::string_view> content_type = {}, std::string_view body = {},
                    bool with_length = true) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n", method, target);
  if (content_type) r += fmt::format("Content-Type: {}\r\n", *content_type);
  if (with_length && (!body.empty() || method == "POST"))
    r += fmt::format("Content-Length: {}\r\n", body.size());
  return r + "\r\n" + std::string(body);
}

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The first header block and body of `curl -i` output.
std::optional<Reply> parse_curl(const std::string& out) {
  auto end = out.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Reply r;
  auto head = out.substr(0, end);
  auto line_end = head.find("\r\n");
  auto status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/2 ")) return std::nullopt;
  r.status = static_cast<unsigned>(std::stoul(status_line.substr(7, 3)));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    auto line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[lower(line.substr(0, colon))] = value;
    }
    pos = next + 2;
  }
  r.body = out.substr(end + 4);
  return r;
}

struct TempFile {
  explicit TempFile(const std::string& content) {
    static std::atomic<int> counter{0};
    path = std::filesystem::temp_directory_path() /
           fmt::format("plovrane-http-test-{}-{}", ::getpid(), counter++);
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::filesystem::path path;
};

struct CurlCall {
  std::string method;
  std::string target;
  std::optional<std::string> content_type;
  std::string body;
};

std::optional<Reply> curl_h2(unsigned short port, const CurlCall& c) {
  std::string cmd = "curl -sS -m 20 --http2-prior-knowledge -i";
  std::optional<TempFile> file;
  if (c.method == "HEAD") {
    cmd += " -I";
  } else {
    cmd += " -X " + c.method;
  }
  // curl would otherwise invent a form content type for every upload.
  cmd += " -H 'Content-Type:" + (c.content_type ? " " + *c.content_type : std::string()) + "'";
  if (c.method == "POST") {
    file.emplace(c.body);
    cmd += " --data-binary @" + file->path.string();
  }
  cmd += fmt::format(" 'http://127.0.0.1:{}{}' 2>&1", port, c.target);
  return parse_curl(run_command(cmd));
}

// Hand-made HTTP/2 frames: curl cannot be used where a test needs one connection for several
// streams, as its 7.88 release fails to reuse a prior-knowledge connection for a second transfer.
constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  return f + std::string(payload);
}

// The header block of a GET: HPACK literals without indexing or Huffman coding; every string
// is under 127 bytes.
std::string h2_get(std::string_view path) {
  std::string block;
  for (auto [n, v] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", "x"}}) {
    block += '\0';
    block += static_cast<char>(n.size());
    block += n;
    block += static_cast<char>(v.size());
    block += v;
  }
  return block;
}

// --- A small router that exercises every answer form and extractor. ---

std::shared_ptr<http::Router> sample_router() {
  auto r = std::make_shared<http::Router>();
  r->route("GET", "/items",
           [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
             auto a = http::json_answer("[1,2,3]");
             a.headers.push_back({"x-extra", "yes"});
             co_return a;
           });
  r->route("POST", "/items",
           [](http::Request& req, const http::Params&) -> rt::awaitable<http::Response> {
             auto doc = http::json_body(req);
             if (!doc) co_return doc.error();
             co_return http::json_answer(json::compact(doc->value));
           });
  r->route("GET", "/items/{id}",
           [](http::Request&, const http::Params& p) -> rt::awaitable<http::Response> {
             auto id = http::path_param(p, "id");
             if (!id) co_return id.error();
             co_return http::text_answer(200, *id);
           });
  r->route("GET", "/text",
           [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
             co_return http::text_answer(409, "conflict here");
           });
  r->route("GET", "/empty",
           [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
             co_return http::empty_answer(204);
           });
  r->route("GET", "/big", [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
    // Larger than HTTP/2's initial flow-control window, so it needs the client's updates.
    co_return http::json_answer("\"" + std::string(200'000, 'x') + "\"");
  });
  r->route("GET", "/boom",
           [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
             throw std::runtime_error("handler failure");
             co_return http::empty_answer(200);
           });
  r->route("GET", "/peer",
           [](http::Request& req, const http::Params&) -> rt::awaitable<http::Response> {
             co_return http::text_answer(200, req.peer.to_string());
           });
  return r;
}

http::Request make_request(std::string method, std::string path) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  return req;
}

http::Response dispatch(const http::Router& router, http::Request& req) {
  return rt::block_on(runtime(), router.dispatch(req));
}

// --- Routing. ---

TEST(http_router, MatchesMethodAndPathWithParams) {
  http::Router router;
  auto named = [](std::string name) {
    return [name](http::Request&, const http::Params& p) -> rt::awaitable<http::Response> {
      std::string text = name;
      for (const auto& [k, v] : p.values) text += fmt::format(" {}={}", k, v);
      co_return http::text_answer(200, text);
    };
  };
  router.route("GET", "/v1/requests", named("list"));
  router.route("POST", "/v1/requests", named("create"));
  router.route("GET", "/v1/requests/{id}", named("one"));
  router.route("GET", "/v1/requests/{id}/wait", named("wait"));
  router.route("DELETE", "/v1/requests/{id}", named("delete"));
  router.route("HEAD", "/v1/own-head", named("own-head"));
  router.route("GET", "/v1/own-head", named("get-of-own-head"));
  router.route("GET", "/", named("root"));

  struct Case {
    std::string method, path;
    unsigned status;
    std::string body;
    std::optional<std::string> allow = {};
  };
  std::vector<Case> cases{
      {"GET", "/v1/requests", 200, "list"},
      {"POST", "/v1/requests", 200, "create"},
      {"GET", "/v1/requests/abc", 200, "one id=abc"},
      {"GET", "/v1/requests/a%2Fb", 200, "one id=a%2Fb"},  // params stay raw
      {"GET", "/v1/requests/abc/wait", 200, "wait id=abc"},
      {"DELETE", "/v1/requests/abc", 200, "delete id=abc"},
      {"GET", "/", 200, "root"},
      {"HEAD", "/v1/requests/abc", 200, "one id=abc"},  // HEAD falls back to GET
      {"HEAD", "/v1/own-head", 200, "own-head"},        // but an own HEAD route wins
      {"GET", "/v1/requests/", 404, ""},                // empty segment is no {id}
      {"GET", "/v1/requests//wait", 404, ""},
      {"GET", "/v1/requests/abc/wait/more", 404, ""},
      {"GET", "/v1/request", 404, ""},
      {"GET", "/V1/requests", 404, ""},
      {"GET", "", 404, ""},
      {"PUT", "/nowhere", 404, ""},
      {"PUT", "/v1/requests", 405, "", "GET,HEAD,POST"},
      {"POST", "/v1/requests/abc", 405, "", "DELETE,GET,HEAD"},
      {"get", "/v1/requests", 405, "", "GET,HEAD,POST"},  // methods are case-sensitive
      {"HEAD", "/v1/requests/abc/wait/x", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto req = make_request(c.method, c.path);
    auto resp = dispatch(router, req);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(resp.content_type, "");
    }
    std::optional<std::string> allow;
    for (const auto& h : resp.headers)
      if (h.name == "allow") allow = h.value;
    EXPECT_EQ(allow, c.allow);
  }
}

TEST(http_router, MiddlewareWrapsRoutesAndTheRoutersOwnRefusals) {
  http::Router router;
  router.route("GET", "/a",
               [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
                 co_return http::json_answer("{}");
               });
  std::vector<std::string> seen;
  auto tag = [&seen](std::string name) {
    return
        [&seen, name](http::Request& req, const http::Next& next) -> rt::awaitable<http::Response> {
          seen.push_back(name + ">");
          req.headers.push_back({"x-via", name});
          auto resp = co_await next(req);
          seen.push_back("<" + name);
          resp.headers.push_back({"x-wrapped", name});
          co_return resp;
        };
  };
  router.wrap(tag("inner"));
  router.wrap(tag("outer"));

  for (std::string method : {"GET", "POST"}) {
    for (std::string path : {"/a", "/missing"}) {
      SCOPED_TRACE(method + " " + path);
      seen.clear();
      auto req = make_request(method, path);
      auto resp = dispatch(router, req);
      EXPECT_EQ(seen, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}));
      ASSERT_GE(resp.headers.size(), 2u);
      EXPECT_EQ(resp.headers[resp.headers.size() - 2].value, "inner");
      EXPECT_EQ(resp.headers.back().value, "outer");
    }
  }

  // A middleware may answer by itself without reaching the routes.
  router.wrap([](http::Request& req, const http::Next& next) -> rt::awaitable<http::Response> {
    if (req.header("authorization") != "ok") co_return http::text_answer(401, "no");
    co_return co_await next(req);
  });
  auto refused = make_request("GET", "/a");
  EXPECT_EQ(dispatch(router, refused).status, 401u);
  auto allowed = make_request("GET", "/a");
  allowed.headers.push_back({"authorization", "ok"});
  EXPECT_EQ(dispatch(router, allowed).status, 200u);
}

// --- Extractors. ---

TEST(http_extract, PathParamIsPercentDecodedAndMustBeUtf8) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;
  };
  std::vector<Case> cases{
      {"abc", "abc"},
      {"a%20b", "a b"},
      {"a+b", "a+b"},  // "+" is only a space in queries
      {"%E2%9c%93", "\xE2\x9C\x93"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"a%2Fb", "a/b"},
      {"%FF", std::nullopt},
      {"%E2%9C", std::nullopt},
      {"%C0%80", std::nullopt},  // overlong form of NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    http::Params params{{{"other", "x"}, {"id", c.raw}}};
    auto got = http::path_param(params, "id");
    if (c.decoded) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.decoded);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().status, 400u);
      EXPECT_EQ(got.error().content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(got.error().body, "Invalid URL: Invalid UTF-8 in `id`");
    }
  }
}

TEST(http_extract, QueryFieldsKeepKnownKeysAndRefuseRepeats) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string query;
    std::optional<Fields> fields;  // nullopt: refused
    std::string refusal = {};
  };
  std::vector<Case> cases{
      {"", Fields{}},
      {"all=true", Fields{{"all", "true"}}},
      {"limit=5&all=false", Fields{{"limit", "5"}, {"all", "false"}}},
      {"x=1&all=true&x=2", Fields{{"all", "true"}}},  // unknown keys, even repeated, ignored
      {"all", Fields{{"all", ""}}},
      {"all=", Fields{{"all", ""}}},
      {"&&all=1&", Fields{{"all", "1"}}},
      {"all=a+b%21%2B", Fields{{"all", "a b!+"}}},
      {"a%6Cl=1", Fields{{"all", "1"}}},  // keys are decoded before they are compared
      {"all=x=y", Fields{{"all", "x=y"}}},
      {"all=true&all=true", std::nullopt,
       "Failed to deserialize query string: duplicate field `all`"},
      {"all=1&a%6Cl=2", std::nullopt, "Failed to deserialize query string: duplicate field `all`"},
      {"all=%FF", std::nullopt},
      {"%FF=1", std::nullopt},
  };
  constexpr std::string_view kKnown[] = {"all", "limit"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request req;
    req.query = c.query;
    auto got = http::query_fields(req, kKnown);
    if (c.fields) {
      ASSERT_TRUE(got.has_value()) << got.error().body;
      EXPECT_EQ(*got, *c.fields);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().status, 400u);
      EXPECT_TRUE(got.error().body.starts_with("Failed to deserialize query string"))
          << got.error().body;
      if (!c.refusal.empty()) {
        EXPECT_EQ(got.error().body, c.refusal);
      }
    }
  }
}

TEST(http_extract, QueryValueReaders) {
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<bool>>>{
           {"true", true}, {"false", false}, {"TRUE", {}}, {"1", {}}, {"", {}}, {"true ", {}}}) {
    SCOPED_TRACE(text);
    auto got = http::query_bool("all", text);
    EXPECT_EQ(got.has_value() ? std::optional(*got) : std::nullopt, want);
    if (!got) {
      EXPECT_EQ(got.error().status, 400u);
      EXPECT_TRUE(got.error().body.starts_with("Failed to deserialize query string: all"))
          << got.error().body;
    }
  }
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"0", 0},
           {"42", 42},
           {"007", 7},
           {"18446744073709551615", 18446744073709551615ull},
           {"18446744073709551616", {}},
           {"99999999999999999999999", {}},
           {"-1", {}},
           {"+1", {}},
           {" 1", {}},
           {"1.0", {}},
           {"0x10", {}},
           {"", {}}}) {
    SCOPED_TRACE(text);
    auto got = http::query_u64("limit", text);
    EXPECT_EQ(got.has_value() ? std::optional(*got) : std::nullopt, want);
    if (!got) {
      EXPECT_EQ(got.error().status, 400u);
      EXPECT_TRUE(got.error().body.starts_with("Failed to deserialize query string: limit"))
          << got.error().body;
    }
  }
}

struct BodyCase {
  std::string name;
  std::optional<std::string> content_type;
  std::string body;
  bool too_large = false;
  std::optional<std::string> body_error = {};
  unsigned status;          // 0: accepted
  std::string text = {};    // the whole refusal, when fixed
  std::string prefix = {};  // its start, when the rest comes from the JSON reader
};

std::vector<BodyCase> body_cases() {
  const std::string k415 = "Expected request with `Content-Type: application/json`";
  const std::string k413 = "Failed to buffer the request body: length limit exceeded";
  const std::string kSyntax = "Failed to parse the request body as JSON: ";
  return {
      {"plain json", "application/json", "{\"a\":1}", false, {}, 0},
      {"parameters and case", "Application/JSON; charset=utf-8", "[]", false, {}, 0},
      {"structured suffix", "application/vnd.api+json", "{}", false, {}, 0},
      {"suffix any case", "application/merge-patch+JSON", "{}", false, {}, 0},
      {"padded", "  application/json  ;charset=utf-8", "1", false, {}, 0},
      {"no content type", std::nullopt, "{}", false, {}, 415, k415},
      {"text", "text/plain", "{}", false, {}, 415, k415},
      {"text json", "text/json", "{}", false, {}, 415, k415},
      {"json prefix only", "application/jsonp", "{}", false, {}, 415, k415},
      {"json-seq", "application/json-seq", "{}", false, {}, 415, k415},
      {"bare suffix", "application/+json", "{}", false, {}, 415, k415},
      {"no subtype", "application", "{}", false, {}, 415, k415},
      {"empty", "", "{}", false, {}, 415, k415},
      {"type refused before size", "text/plain", "", true, {}, 415, k415},
      {"too large", "application/json", "{\"a\":", true, {}, 413, k413},
      {"read failure", "application/json", "", false, "bad chunk", 400,
       "Failed to buffer the request body: bad chunk"},
      {"empty body", "application/json", "", false, {}, 400, {}, kSyntax},
      {"trailing garbage", "application/json", "{} x", false, {}, 400, {}, kSyntax},
      {"two values", "application/json", "1 2", false, {}, 400, {}, kSyntax},
      {"unterminated", "application/json", "{\"a\":", false, {}, 400, {}, kSyntax},
      {"too deep",
       "application/json",
       std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'),
       false,
       {},
       400,
       {},
       kSyntax},
  };
}

TEST(http_extract, RequiredJsonBodyRefusesInRuleOrder) {
  for (const auto& c : body_cases()) {
    SCOPED_TRACE(c.name);
    http::Request req;
    if (c.content_type) req.headers.push_back({"content-type", *c.content_type});
    req.body = c.body;
    req.body_too_large = c.too_large;
    req.body_error = c.body_error;
    auto got = http::json_body(req);
    if (c.status == 0) {
      ASSERT_TRUE(got.has_value()) << got.error().body;
      EXPECT_EQ(got->value, json::Value::parse(c.body));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().content_type, "text/plain; charset=utf-8");
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().body, c.text);
    }
    if (!c.prefix.empty()) {
      EXPECT_TRUE(got.error().body.starts_with(c.prefix)) << got.error().body;
      EXPECT_GT(got.error().body.size(), c.prefix.size());  // the reader's own words follow
    }
  }
}

TEST(http_extract, RecordReaderFailureIsUnprocessable) {
  http::Request req;
  req.headers.push_back({"content-type", "application/json"});
  req.body = "{\"a\":1}";
  auto reader = [](const json::Doc&) -> std::expected<int, std::string> {
    return std::unexpected("missing field `reason`");
  };
  auto got = http::read_body<int>(req, reader);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, 422u);
  EXPECT_EQ(got.error().content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(got.error().body,
            "Failed to deserialize the JSON body into the target type: missing field `reason`");

  // Refusals before the reader keep their own status.
  req.body = "";
  EXPECT_EQ(http::read_body<int>(req, reader).error().status, 400u);
}

TEST(http_extract, OptionalJsonBodyIsAbsentOnlyWithoutContentType) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    bool too_large;
    unsigned status;  // 0: absent, 200: present
  };
  std::vector<Case> cases{
      {std::nullopt, "", false, 0},          {std::nullopt, "not json at all", false, 0},
      {std::nullopt, "", true, 0},           {"application/json", "{}", false, 200},
      {"application/json", "", false, 400},  {"text/plain", "{}", false, 415},
      {"application/json", "{}", true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)") + " / " + c.body);
    http::Request req;
    if (c.content_type) req.headers.push_back({"content-type", *c.content_type});
    req.body = c.body;
    req.body_too_large = c.too_large;
    auto got = http::optional_json_body(req);
    if (c.status == 0) {
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->has_value());
    } else if (c.status == 200) {
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_TRUE((*got)->value.is_object());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().status, c.status);
    }
  }
}

// --- HTTP/1.1 on the wire. ---

class http_wire : public testing::Test {
 protected:
  TestServer server{sample_router()};
};

TEST_F(http_wire, AnswerFormsAndRouterRefusals) {
  struct Case {
    std::string raw;
    unsigned status;
    std::optional<std::string> content_type;
    std::string body;
  };
  std::vector<Case> cases{
      {request("GET", "/items"), 200, "application/json", "[1,2,3]"},
      {request("GET", "/text"), 409, "text/plain; charset=utf-8", "conflict here"},
      {request("GET", "/empty"), 204, std::nullopt, ""},
      {request("GET", "/nowhere"), 404, std::nullopt, ""},
      {request("DELETE", "/items"), 405, std::nullopt, ""},
      {request("GET", "/items/a%20b?x=1"), 200, "text/plain; charset=utf-8", "a b"},
      {request("GET", "/items/%FF"), 400, "text/plain; charset=utf-8",
       "Invalid URL: Invalid UTF-8 in `id`"},
      {request("GET", "/boom"), 500, "text/plain; charset=utf-8", "Internal Server Error"},
      {request("GET", "/peer"), 200, "text/plain; charset=utf-8", "127.0.0.1"},
      {request("POST", "/items", "application/json", "{\"a\": [1, 2]}"), 200, "application/json",
       "{\"a\":[1,2]}"},
      {request("POST", "/items", "text/plain", "{}"), 415, "text/plain; charset=utf-8",
       "Expected request with `Content-Type: application/json`"},
      {"POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n",
       200, "application/json", "[1,2]"},
      {"GET /items HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "application/json", "[1,2,3]"},
  };
  // One connection for all: each answer must be framed exactly for the next to parse.
  RawClient client(server.port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    client.send(c.raw);
    auto r = client.reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("content-type"), c.content_type);
    EXPECT_EQ(r->body, c.body);
    if (c.status != 204) {
      EXPECT_EQ(r->header("content-length"), std::to_string(c.body.size()));
    }
    EXPECT_FALSE(r->header("server").has_value());
  }
  client.send(request("GET", "/items"));
  auto extra = client.reply();
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->header("x-extra"), "yes");
}

TEST_F(http_wire, HeadAnswersLikeGetWithoutBody) {
  RawClient client(server.port);
  client.send(request("HEAD", "/items") + request("GET", "/items"));
  auto head = client.reply(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-type"), "application/json");
  EXPECT_EQ(head->header("content-length"), "7");
  EXPECT_EQ(head->header("x-extra"), "yes");
  // Had the HEAD answer carried a body, it would show up as the start of this one.
  auto get = client.reply();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200u);
  EXPECT_EQ(get->body, "[1,2,3]");
}

TEST_F(http_wire, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(server.port);
  std::string batch;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(std::to_string(i));
    batch += request("GET", "/items/" + ids.back());
  }
  batch += request("POST", "/items", "application/json", "[\"last\"]");
  client.send(batch);
  for (const auto& id : ids) {
    auto r = client.reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, id);
  }
  auto last = client.reply();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body, "[\"last\"]");
}

TEST_F(http_wire, ConnectionCloseIsHonoured) {
  RawClient client(server.port);
  client.send("GET /items HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = client.reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "[1,2,3]");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(http_wire, OversizedAndHostileBodiesAreRefused) {
  const std::string big(http::kBodyLimit + 1, ' ');
  std::string chunked =
      "POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i)
    chunked += fmt::format("{:x}\r\n{}\r\n", 1024 * 1024, std::string(1024 * 1024, ' '));
  chunked += "0\r\n\r\n";
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');

  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    std::string prefix;
  };
  std::vector<Case> cases{
      {"declared length over the limit", request("POST", "/items", "application/json", big), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"chunks over the limit", chunked, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"wrong type before size", request("POST", "/items", "text/plain", big), 415,
       "Expected request with `Content-Type: application/json`"},
      {"exactly at the limit",
       request("POST", "/items", "application/json", std::string(http::kBodyLimit - 2, ' ') + "[]"),
       200, "[]"},
      {"nested 100000 deep", request("POST", "/items", "application/json", deep), 400,
       "Failed to parse the request body as JSON: "},
      {"bad chunk framing",
       "POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n",
       400, "Failed to buffer the request body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port);
    client.send(c.raw);
    auto r = client.reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body.starts_with(c.prefix)) << r->body.substr(0, 200);
  }
}

// RFC 9112 section 6: only one chunked coding, alone, frames a request body. Each case carries a
// second request inside its body: a server that guessed the framing would answer it.
TEST_F(http_wire, TransferEncodingOtherThanChunkedAloneIsRefusedAndClosed) {
  const std::string smuggled = "GET /items/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_body = "3\r\n[1]\r\n0\r\n\r\n";
  auto post = [&](std::string fields, std::string body, std::string version = "1.1") {
    return "POST /items HTTP/" + version + "\r\nHost: x\r\nContent-Type: application/json\r\n" +
           fields + "\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string raw;
    bool accepted;
  };
  std::vector<Case> cases{
      {"chunked", post("Transfer-Encoding: chunked\r\n", chunked_body), true},
      {"chunked in capitals", post("Transfer-Encoding: CHUNKED\r\n", chunked_body), true},
      {"not chunked at all", post("Transfer-Encoding: xchunked\r\n", smuggled), false},
      {"identity", post("Transfer-Encoding: identity\r\n", smuggled), false},
      {"empty", post("Transfer-Encoding: \r\n", smuggled), false},
      {"final coding not chunked", post("Transfer-Encoding: chunked, gzip\r\n", chunked_body),
       false},
      {"a coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n", chunked_body),
       false},
      {"unknown coding before chunked", post("Transfer-Encoding: foo, chunked\r\n", chunked_body),
       false},
      {"chunked twice in one field", post("Transfer-Encoding: chunked, chunked\r\n", chunked_body),
       false},
      {"chunked twice in two fields",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_body), false},
      {"chunked after a field with another coding",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked_body), false},
      {"chunked with a parameter", post("Transfer-Encoding: chunked;x=1\r\n", chunked_body), false},
      {"folded", post("Transfer-Encoding:\r\n chunked\r\n", chunked_body), false},
      {"folded onto another coding", post("Transfer-Encoding: xchunked\r\n\tchunked\r\n", smuggled),
       false},
      {"another field folded", post("X-Note: a\r\n b\r\nContent-Length: 3\r\n", "[1]"), false},
      {"with a Content-Length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", chunked_body), false},
      {"Content-Length first",
       post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", chunked_body), false},
      {"unknown coding with a Content-Length",
       post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "[1]"), false},
      {"in HTTP/1.0", post("Transfer-Encoding: chunked\r\n", chunked_body, "1.0"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port);
    client.send(c.raw + smuggled);
    auto r = client.reply();
    ASSERT_TRUE(r.has_value());
    if (c.accepted) {
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body, "[1]");
      // The connection goes on at the right place: the next request is the one after the body.
      auto next = client.reply();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, "smuggled");
    } else {
      EXPECT_EQ(r->status, 400u);
      EXPECT_EQ(r->header("connection"), "close");
      EXPECT_TRUE(client.closed_by_server());
      EXPECT_EQ(client.pending.find("smuggled"), std::string::npos);
    }
  }
}

// Trailers are read and dropped, and count against the body's limit.
TEST_F(http_wire, TrailersAreBoundedAndNeverEndTheServer) {
  auto chunked = [](std::string_view trailer) {
    return "POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\n"s +
           std::string(trailer) + "\r\n";
  };
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    std::string body_prefix;
  };
  std::vector<Case> cases{
      {"small trailer", chunked("X-Sum: 1\r\nX-Other: two\r\n"), 200, "[1]"},
      {"a 65,534-byte field name", chunked(std::string(65'534, 'n') + ": v\r\n"), 400,
       "Failed to buffer the request body: trailer field too large"},
      {"a 65,534-byte field value", chunked("X-Big: " + std::string(65'534, 'v') + "\r\n"), 400,
       "Failed to buffer the request body: trailer field too large"},
      {"a 1 MiB field name", chunked(std::string(1 << 20, 'n') + ": v\r\n"), 400,
       "Failed to buffer the request body: trailer field too large"},
      {"a malformed trailer", chunked("no colon here\r\n"), 400,
       "Failed to buffer the request body: "},
      {"framing in a trailer", chunked("Content-Length: 5\r\n"), 400,
       "Failed to buffer the request body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port);
    client.send(c.raw);
    auto r = client.reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body.starts_with(c.body_prefix)) << r->body.substr(0, 200);
    if (c.status != 200) {
      EXPECT_TRUE(client.closed_by_server());
    }
  }

  // 24 MB of small trailer fields, sent while the answer is read: refused once past the body's
  // limit, and the server stops reading long before the end.
  RawClient flood(server.port);
  flood.send(chunked("").substr(0, chunked("").size() - 2));
  constexpr std::size_t kFlood = 24u << 20;
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string fields = [] {
      std::string f;
      while (f.size() < 64 * 1024) f += "a: b\r\n";
      return f;
    }();
    while (sent < kFlood) {
      auto n = ::send(flood.socket.native_handle(), fields.data(), fields.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  auto r = flood.reply();
  sender.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_LT(sent.load(), kFlood);

  RawClient after(server.port);
  after.send(request("GET", "/items"));
  auto still = after.reply();
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->body, "[1,2,3]");
}

TEST_F(http_wire, HostileConnectionsNeitherCrashNorStallOthers) {
  enum class Outcome { Refused, GoAway, Open };
  struct Case {
    std::string name;
    std::string bytes;
    Outcome outcome;
  };
  std::vector<Case> cases{
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n"s,
       Outcome::Refused},
      {"not a request line", "HELLO THERE\r\n\r\n", Outcome::Refused},
      {"bad version", "GET / HTTP/9.9\r\n\r\n", Outcome::Refused},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", Outcome::Refused},
      {"endless header", "GET / HTTP/1.1\r\nX-A: " + std::string(100'000, 'a'), Outcome::Refused},
      {"half a request line", "GET /ite", Outcome::Open},
      {"half the headers", "GET /items HTTP/1.1\r\nHost: x\r\n", Outcome::Open},
      {"half a body", request("POST", "/items", "application/json", "[1,2,3]").substr(0, 80),
       Outcome::Open},
      {"half the preface", "PRI * HTTP/2.0\r\n", Outcome::Open},
      {"preface then garbage",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nthis is not a frame at all, just text\r\n",
       Outcome::GoAway},
  };
  // All hostile connections stay open at once, more of them than there are io threads.
  std::vector<std::unique_ptr<RawClient>> hostile;
  for (const auto& c : cases) {
    hostile.push_back(std::make_unique<RawClient>(server.port));
    hostile.back()->send(c.bytes);
  }
  RawClient healthy(server.port);
  healthy.send(request("GET", "/items"));
  auto r = healthy.reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "[1,2,3]");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& client = *hostile[i];
    switch (cases[i].outcome) {
      case Outcome::Refused: {
        auto answer = client.reply();
        if (answer) {
          EXPECT_GE(answer->status, 400u);
        }
        EXPECT_TRUE(client.closed_by_server());
        break;
      }
      case Outcome::GoAway: {
        EXPECT_TRUE(client.closed_by_server());
        // Walk the frames the server sent: its SETTINGS, then a GOAWAY.
        bool goaway = false;
        std::size_t pos = 0;
        const auto& b = client.pending;
        while (pos + 9 <= b.size()) {
          auto len = (std::size_t(std::uint8_t(b[pos])) << 16) |
                     (std::size_t(std::uint8_t(b[pos + 1])) << 8) | std::uint8_t(b[pos + 2]);
          if (std::uint8_t(b[pos + 3]) == 0x7) goaway = true;
          pos += 9 + len;
        }
        EXPECT_TRUE(goaway);
        break;
      }
      case Outcome::Open: {
        EXPECT_TRUE(client.still_waiting());
        break;
      }
    }
  }
  // A request that was merely slow still completes.
  auto& half_line = *hostile[5];
  ASSERT_EQ(cases[5].bytes, "GET /ite");
  half_line.send("ms HTTP/1.1\r\nHost: x\r\n\r\n");
  auto late = half_line.reply();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->body, "[1,2,3]");
}

// --- Idle connections and long handlers. ---

TEST(http_idle, SilentConnectionsAreClosedButLongHandlersAreNot) {
  auto router = sample_router();
  router->route("GET", "/slow",
                [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
                  co_await rt::sleep_for(900ms);
                  co_return http::text_answer(200, "done");
                });
  TestServer server(router, http::Limits{.idle_timeout = 300ms});

  RawClient silent(server.port);
  RawClient half(server.port);
  half.send("GET /items HTTP/1.1\r\nHost: x\r\n");
  RawClient h2_silent(server.port);
  h2_silent.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + std::string("\0\0\0\x04\0\0\0\0\0", 9));
  RawClient kept_alive(server.port);
  kept_alive.send(request("GET", "/items"));
  ASSERT_TRUE(kept_alive.reply().has_value());

  RawClient slow(server.port);
  slow.send(request("GET", "/slow"));
  auto r = slow.reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "done");

  auto h2 = curl_h2(server.port, {"GET", "/slow", std::nullopt, ""});
  ASSERT_TRUE(h2.has_value());
  EXPECT_EQ(h2->body, "done");

  for (auto* c : {&silent, &half, &h2_silent, &kept_alive}) EXPECT_TRUE(c->closed_by_server());
}

// --- Handlers of clients that have gone. ---

// A route that parks until its cell changes or its client goes, counting the handlers parked.
struct ParkingRouter {
  ParkingRouter() : router(std::make_shared<http::Router>()) {
    router->route("GET", "/park",
                  [this](http::Request& req, const http::Params&) -> rt::awaitable<http::Response> {
                    ++parked;
                    auto rx = cell.subscribe();
                    bool changed =
                        co_await rx.changed_until(std::chrono::steady_clock::now() + 60s, req.gone);
                    --parked;
                    if (!changed) ++released;
                    co_return http::text_answer(200, changed ? "changed" : "gone");
                  });
    router->route("GET", "/items",
                  [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
                    co_return http::json_answer("[1,2,3]");
                  });
    router->route("GET", "/slow",
                  [](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
                    co_await rt::sleep_for(200ms);
                    co_return http::empty_answer(204);
                  });
  }

  // True once the counter reads n, within a few seconds.
  static bool becomes(const std::atomic<int>& counter, int n) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if (counter == n) return true;
    return false;
  }
  bool parked_becomes(int n) { return becomes(parked, n); }

  rt::WatchSender<int> cell{0};
  std::atomic<int> parked{0};
  std::atomic<int> released{0};  // handlers that stopped without a change
  std::shared_ptr<http::Router> router;
};

TEST(http_gone, Http11HandlerStopsWhenItsClientCloses) {
  ParkingRouter p;
  TestServer server(p.router);
  {
    RawClient leaving(server.port);
    leaving.send(request("GET", "/park"));
    ASSERT_TRUE(p.parked_becomes(1));
  }
  EXPECT_TRUE(p.parked_becomes(0));

  // Clients that close right behind their request: the end of stream comes with the request's
  // bytes or just after them, before or while the server starts watching.
  for (int i = 0; i < 30; ++i) {
    RawClient abrupt(server.port);
    abrupt.send(request("GET", "/park"));
  }
  EXPECT_TRUE(ParkingRouter::becomes(p.released, 31));
  EXPECT_TRUE(p.parked_becomes(0));

  // The end of stream behind a pipelined request was seen long before that request's handler
  // starts: no new readiness event will come for it. (A client that only stops sending counts
  // as gone; it still reads what it is sent.)
  RawClient pipelined(server.port);
  pipelined.send(request("GET", "/slow") + request("GET", "/park"));
  ::shutdown(pipelined.socket.native_handle(), SHUT_WR);
  EXPECT_TRUE(ParkingRouter::becomes(p.released, 32));
  auto slow = pipelined.reply();
  auto parked = pipelined.reply();
  ASSERT_TRUE(slow.has_value() && parked.has_value());
  EXPECT_EQ(parked->body, "gone");

  // A client that stays, with or without a request pipelined behind, still gets its answer.
  RawClient staying(server.port);
  staying.send(request("GET", "/park"));
  RawClient pipelining(server.port);
  pipelining.send(request("GET", "/park") + request("GET", "/items"));
  ASSERT_TRUE(p.parked_becomes(2));
  p.cell.send(1);
  for (auto* c : {&staying, &pipelining}) {
    auto r = c->reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "changed");
  }
  auto next = pipelining.reply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "[1,2,3]");
}

TEST(http_gone, Http11HandlerThatParksAfterItsClientLeftStopsAtOnce) {
  // The connection starts watching only when the handler takes the token; a client that went
  // while the handler was busy before that is still seen as gone.
  rt::WatchSender<int> busy{0};
  rt::WatchSender<int> never{0};
  std::atomic<int> stage{0};  // 1: the handler is busy, 2: its wait ended without a change
  auto router = std::make_shared<http::Router>();
  router->route("GET", "/late",
                [&](http::Request& req, const http::Params&) -> rt::awaitable<http::Response> {
                  auto first = busy.subscribe();
                  stage = 1;
                  co_await first.changed_until(std::chrono::steady_clock::now() + 60s);
                  auto rx = never.subscribe();
                  bool changed =
                      co_await rx.changed_until(std::chrono::steady_clock::now() + 60s, req.gone);
                  if (!changed) stage = 2;
                  co_return http::empty_answer(204);
                });
  TestServer server(router);
  {
    RawClient leaving(server.port);
    leaving.send(request("GET", "/late"));
    ASSERT_TRUE(ParkingRouter::becomes(stage, 1));
  }
  busy.send(1);
  EXPECT_TRUE(ParkingRouter::becomes(stage, 2));
}

TEST(http_gone, Http2HandlerStopsWhenItsStreamIsResetOrItsConnectionEnds) {
  ParkingRouter p;
  TestServer server(p.router);
  RawClient client(server.port);
  std::string rst_cancel("\0\0\0\x08", 4);
  client.send(std::string(kPreface) + h2_frame(kSettings, 0, 0, "") +
              h2_frame(kHeaders, kEndStream | kEndHeaders, 1, h2_get("/park")) +
              h2_frame(kHeaders, kEndStream | kEndHeaders, 3, h2_get("/park")));
  ASSERT_TRUE(p.parked_becomes(2));
  // Many resets on one connection: each frees its handler, and none ends the connection.
  client.send(h2_frame(kRstStream, 0, 1, rst_cancel));
  EXPECT_TRUE(p.parked_becomes(1));
  for (std::uint32_t id = 5; id < 5 + 2 * 50; id += 2) {
    client.send(h2_frame(kHeaders, kEndStream | kEndHeaders, id, h2_get("/park")) +
                h2_frame(kRstStream, 0, id, rst_cancel));
  }
  EXPECT_TRUE(p.parked_becomes(1));
  client.send(h2_frame(kHeaders, kEndStream | kEndHeaders, 201, h2_get("/items")));
  bool answered = false;
  while (!answered && client.fill()) answered = client.pending.find("[1,2,3]") != std::string::npos;
  EXPECT_TRUE(answered);

  // Stream 3 is still parked; the connection's end frees it.
  client.socket.close();
  EXPECT_TRUE(p.parked_becomes(0));
}

TEST(http_gone, Http2RapidResetFloodStillEndsWithGoaway) {
  // Freeing a reset stream's handler at once must not turn the reset into a cheap way to run
  // handlers without end: the flood still ends the connection, and every handler with it.
  ParkingRouter p;
  TestServer server(p.router);
  RawClient client(server.port);
  const std::string rst_cancel("\0\0\0\x08", 4);
  std::string flood = std::string(kPreface) + h2_frame(kSettings, 0, 0, "");
  for (std::uint32_t id = 1; id < 2 * 3000; id += 2)
    flood += h2_frame(kHeaders, kEndStream | kEndHeaders, id, h2_get("/park")) +
             h2_frame(kRstStream, 0, id, rst_cancel);
  std::thread sender(
      [&] { ::send(client.socket.native_handle(), flood.data(), flood.size(), MSG_NOSIGNAL); });
  // Closed with the flood still unread, so the end may come as a reset.
  bool ended = client.closed_by_server() || errno == ECONNRESET;
  EXPECT_TRUE(ended);
  sender.join();
  bool goaway = false;
  for (std::size_t pos = 0; pos + 9 <= client.pending.size();) {
    const auto& b = client.pending;
    auto len = (std::size_t(std::uint8_t(b[pos])) << 16) |
               (std::size_t(std::uint8_t(b[pos + 1])) << 8) | std::uint8_t(b[pos + 2]);
    if (std::uint8_t(b[pos + 3]) == 0x7) goaway = true;
    pos += 9 + len;
  }
  EXPECT_TRUE(goaway);
  EXPECT_TRUE(p.parked_becomes(0));
}

// --- HTTP/2 with prior knowledge. ---// --- HTTP/2 with prior knowledge. ---

TEST_F(http_wire, Http2AnswersLikeHttp11) {
  std::vector<CurlCall> calls{
      {"GET", "/items", std::nullopt, ""},
      {"HEAD", "/items", std::nullopt, ""},
      {"GET", "/text", std::nullopt, ""},
      {"GET", "/empty", std::nullopt, ""},
      {"GET", "/nowhere", std::nullopt, ""},
      {"DELETE", "/items", std::nullopt, ""},
      {"GET", "/items/a%20b?all=true", std::nullopt, ""},
      {"GET", "/items/%FF", std::nullopt, ""},
      {"GET", "/big", std::nullopt, ""},
      {"GET", "/boom", std::nullopt, ""},
      {"GET", "/peer", std::nullopt, ""},
      {"POST", "/items", "application/json", "{\"a\": [1, 2]}"},
      {"POST", "/items", "application/json", ""},
      {"POST", "/items", "text/plain", "{}"},
      {"POST", "/items", "application/json", std::string(http::kBodyLimit + 1, ' ')},
      {"POST", "/items", "application/json", std::string(http::kBodyLimit - 2, ' ') + "[]"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.method + " " + call.target + " " + std::to_string(call.body.size()));
    auto h2 = curl_h2(server.port, call);
    ASSERT_TRUE(h2.has_value());

    RawClient h1(server.port);
    h1.send(request(call.method, call.target, call.content_type, call.body));
    auto expected = h1.reply(call.method == "HEAD");
    ASSERT_TRUE(expected.has_value());

    EXPECT_EQ(h2->status, expected->status);
    EXPECT_EQ(h2->body, expected->body);
    for (const char* name : {"content-type", "content-length", "x-extra", "allow"})
      EXPECT_EQ(h2->header(name), expected->header(name)) << name;
  }
}

TEST_F(http_wire, Http2TrailersPastTheHeadLimitResetTheirStreamOnly) {
  constexpr std::uint8_t kContinuation = 9;
  auto post = [](std::string_view path) {
    std::string block;
    for (auto [n, v] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {":method", "POST"},
             {":scheme", "http"},
             {":path", path},
             {":authority", "x"},
             {"content-type", "application/json"}}) {
      block += '\0';
      block += static_cast<char>(n.size());
      block += n;
      block += static_cast<char>(v.size());
      block += v;
    }
    return block;
  };
  // Small fields, about 68 KB of them: a header block spread over CONTINUATION frames.
  std::string trailer;
  const std::string value(90, 'v');
  while (trailer.size() < 68 * 1024)
    trailer += "\0\x03x-t"s + static_cast<char>(value.size()) + value;
  constexpr std::size_t kPiece = 16000;
  std::string frames = h2_frame(kHeaders, kEndStream, 1, trailer.substr(0, kPiece));
  for (std::size_t at = kPiece; at < trailer.size(); at += kPiece)
    frames += h2_frame(kContinuation, at + kPiece >= trailer.size() ? kEndHeaders : 0, 1,
                       trailer.substr(at, kPiece));

  RawClient client(server.port);
  client.send(std::string(kPreface) + h2_frame(kSettings, 0, 0, "") +
              h2_frame(kHeaders, kEndHeaders, 1, post("/items")) + h2_frame(kData, 0, 1, "[1]") +
              frames + h2_frame(kHeaders, kEndStream | kEndHeaders, 3, h2_get("/items")));
  std::map<std::uint32_t, std::vector<std::uint8_t>> seen;  // frame types per stream
  while (seen[3].empty() || seen[3].back() != kData) {
    const auto& b = client.pending;
    if (b.size() >= 9) {
      std::size_t len = (std::size_t(std::uint8_t(b[0])) << 16) |
                        (std::size_t(std::uint8_t(b[1])) << 8) | std::uint8_t(b[2]);
      if (b.size() >= 9 + len) {
        std::uint32_t stream = (std::uint32_t(std::uint8_t(b[7])) << 8) | std::uint8_t(b[8]);
        seen[stream].push_back(std::uint8_t(b[3]));
        client.pending.erase(0, 9 + len);
        continue;
      }
    }
    ASSERT_TRUE(client.fill()) << "the connection ended before stream 3 was answered";
  }
  EXPECT_EQ(seen[1], std::vector<std::uint8_t>{kRstStream});
}

TEST(http2, StreamsOfOneConnectionRunConcurrently) {
  // The first request can only finish once the second has run: if streams of a connection
  // were served one after another, it would give up waiting.
  auto router = std::make_shared<http::Router>();
  auto gate = std::make_shared<rt::Notify>();
  router->route("GET", "/wait",
                [gate](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
                  bool opened = co_await gate->wait_until(std::chrono::steady_clock::now() + 10s);
                  co_return http::text_answer(200, opened ? "opened" : "gave up");
                });
  router->route("GET", "/open",
                [gate](http::Request&, const http::Params&) -> rt::awaitable<http::Response> {
                  gate->notify();
                  co_return http::text_answer(200, "ok");
                });
  TestServer server(router);

  auto frame = h2_frame;
  auto get = h2_get;
  RawClient client(server.port);
  client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, "") +
              frame(kHeaders, kEndStream | kEndHeaders, 1, get("/wait")) +
              frame(kHeaders, kEndStream | kEndHeaders, 3, get("/open")));

  std::map<std::uint32_t, std::string> bodies;
  std::map<std::uint32_t, bool> ended;
  std::vector<std::uint32_t> finish_order;
  while (!(ended[1] && ended[3])) {
    const auto& b = client.pending;
    if (b.size() >= 9) {
      std::size_t len = (std::size_t(std::uint8_t(b[0])) << 16) |
                        (std::size_t(std::uint8_t(b[1])) << 8) | std::uint8_t(b[2]);
      if (b.size() >= 9 + len) {
        auto type = std::uint8_t(b[3]);
        auto flags = std::uint8_t(b[4]);
        std::uint32_t stream = ((std::uint32_t(std::uint8_t(b[5])) & 0x7f) << 24) |
                               (std::uint32_t(std::uint8_t(b[6])) << 16) |
                               (std::uint32_t(std::uint8_t(b[7])) << 8) | std::uint8_t(b[8]);
        if (type == kData) bodies[stream] += b.substr(9, len);
        if ((type == kData || type == kHeaders) && (flags & kEndStream) != 0) {
          ended[stream] = true;
          finish_order.push_back(stream);
        }
        client.pending.erase(0, 9 + len);
        continue;
      }
    }
    ASSERT_TRUE(client.fill()) << "the server stopped before both answers";
  }
  EXPECT_EQ(bodies[1], "opened");
  EXPECT_EQ(bodies[3], "ok");
  EXPECT_EQ(finish_order, (std::vector<std::uint32_t>{3, 1}));
}

}  // namespace
