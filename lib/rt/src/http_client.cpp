#include "rt/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace rt {

using HttpResult = std::expected<HttpAnswer, std::string>;

std::optional<std::string> HttpAnswer::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return h.value;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kStopped = "the HTTP client stopped before an answer arrived";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// One transfer, owned by the engine while curl works on it, so that a caller that goes away
// early leaves nothing curl still points into.
struct Transfer {
  explicit Transfer(OneShotSender<HttpResult> d) : done(std::move(d)) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // curl reads the body in place (CURLOPT_POSTFIELDS does not copy).
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  bool http2_only = false;
  // Set when the server answered in another HTTP version than the HTTP/2 that was required.
  std::optional<std::string> wrong_version;
  HttpAnswer answer;
  OneShotSender<HttpResult> done;
};

// A socket curl wants watched. Sockets curl opened through us are ours to close; any other
// descriptor (the resolver's wake-up pair) is only borrowed and released before curl closes it.
struct Watch {
  Watch(curl_socket_t f, asio::strand<asio::io_context::executor_type>& strand, bool o)
      : fd(f), d(strand), owned(o) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor d;
  bool owned;
  int want = 0;
  bool reading = false;
  bool writing = false;
};

// Engines alive on one io_context, so that the io_context's end can stop them while the
// objects they watch sockets with can still be destroyed.
struct Registry {
  std::mutex mu;
  bool shut = false;
  std::unordered_set<HttpClientState*> engines;
};

struct RegistryService : asio::execution_context::service {
  inline static asio::execution_context::id id;
  explicit RegistryService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

std::once_flag g_curl_init;

}  // namespace

struct HttpClientState : std::enable_shared_from_this<HttpClientState> {
  explicit HttpClientState(Runtime& rt);
  ~HttpClientState();
  HttpClientState(const HttpClientState&) = delete;
  HttpClientState& operator=(const HttpClientState&) = delete;

  // False once the engine is stopped; fn is then dropped.
  template <class F>
  bool post(F fn) {
    std::lock_guard g(mu);
    if (closed) return false;
    asio::post(*strand, std::move(fn));
    return true;
  }

  // Takes the transfer over and hands it to curl; false (and t dropped) once stopped.
  bool adopt(std::shared_ptr<Transfer> t);
  std::shared_ptr<Transfer> disown(Transfer* t);

  // Everything below runs on the strand (or in teardown, when nothing else runs).
  void start(const std::weak_ptr<Transfer>& weak);
  void abandon(const std::weak_ptr<Transfer>& weak);
  void act(curl_socket_t fd, int events);
  void reap();
  void finish(CURL* easy, CURLcode code);
  void on_socket(curl_socket_t fd, int what);
  void on_timer(long ms);
  curl_socket_t open_socket(const curl_sockaddr& a);
  int close_socket(curl_socket_t fd);
  void arm(const std::shared_ptr<Watch>& w);
  void wait_on(const std::shared_ptr<Watch>& w, bool read);
  void forget(curl_socket_t fd, bool close_fd);
  void teardown();

  std::shared_ptr<Registry> registry;
  std::mutex mu;
  bool closed = false;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  std::optional<asio::steady_timer> timer;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  // Every transfer whose answer is still owed, from adopt() until it is answered or abandoned.
  // Only the engine holds them, so a stopping io_context can still answer each one.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> live;
  // The ones curl is working on; strand only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
};

namespace {

void RegistryService::shutdown() {
  std::lock_guard g(registry->mu);
  registry->shut = true;
  for (auto* e : registry->engines) e->teardown();
  registry->engines.clear();
}

int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  static_cast<HttpClientState*>(userp)->on_socket(fd, what);
  return 0;
}

int timer_cb(CURLM*, long ms, void* userp) {
  static_cast<HttpClientState*>(userp)->on_timer(ms);
  return 0;
}

curl_socket_t open_cb(void* clientp, curlsocktype, curl_sockaddr* a) {
  return static_cast<HttpClientState*>(clientp)->open_socket(*a);
}

int close_cb(void* clientp, curl_socket_t fd) {
  return static_cast<HttpClientState*>(clientp)->close_socket(fd);
}

size_t write_cb(char* data, size_t size, size_t n, void* userp) {
  static_cast<Transfer*>(userp)->answer.body.append(data, size * n);
  return size * n;
}

size_t header_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each status line opens a new response (1xx ones come before the final one); only the
    // last response's headers are the answer's.
    t->answer.headers.clear();
    if (t->http2_only && !line.starts_with("HTTP/2")) {
      auto rest = line.substr(5);
      t->wrong_version = std::string(rest.substr(0, rest.find(' ')));
      return 0;  // no use reading an answer that will be refused
    }
    return len;
  }
  if (line.empty()) return len;
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t->answer.headers.empty()) {
      auto& v = t->answer.headers.back().value;
      v += ' ';
      v += trim(line);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->answer.headers.push_back(
      {lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return len;
}

std::string version_name(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0:
      return "1.0";
    case CURL_HTTP_VERSION_1_1:
      return "1.1";
    case CURL_HTTP_VERSION_2_0:
      return "2";
    case CURL_HTTP_VERSION_3:
      return "3";
    default:
      return "an unknown version";
  }
}

std::string wrong_version_text(std::string_view version) {
  return "the server does not speak HTTP/2 (it answered over HTTP/" + std::string(version) + ")";
}

// Builds the easy handle; curl calls nothing yet, so this may run on any thread.
std::expected<void, std::string> prepare(Transfer& t, HttpClientState& e, HttpCall& call) {
  t.easy = curl_easy_init();
  if (!t.easy) return std::unexpected("could not create an HTTP transfer");
  CURL* h = t.easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };

  set(CURLOPT_URL, call.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  // The local API must never be sent through a proxy named in the environment.
  set(CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  set(CURLOPT_ERRORBUFFER, t.error);
  set(CURLOPT_OPENSOCKETFUNCTION, &open_cb);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&e));
  set(CURLOPT_CLOSESOCKETFUNCTION, &close_cb);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&e));
  set(CURLOPT_WRITEFUNCTION, &write_cb);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &header_cb);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's "200 Connection established" is not part of the answer.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Long polls sit idle for minutes; keepalive probes notice a peer that vanished.
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  if (call.timeout) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(
                                1, call.timeout->count())));  // 0 would mean "no limit" to curl
  }

  t.http2_only = call.http2_only;
  if (call.http2_only) {
    set(CURLOPT_HTTP_VERSION, starts_with_nocase(call.url, "https://")
                                  ? long{CURL_HTTP_VERSION_2TLS}
                                  : long{CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE});
    // Calls to one host wait for the shared connection instead of opening one each.
    set(CURLOPT_PIPEWAIT, 1L);
  }

  const std::string& m = call.method;
  // Methods that carry content get a Content-Length even without a body; some servers
  // refuse them otherwise (411).
  const bool carries = m == "POST" || m == "PUT" || m == "PATCH";
  bool sends_body = false;
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !call.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (call.body || carries) {
      t.body = call.body ? std::move(*call.body) : std::string();
      sends_body = true;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      set(CURLOPT_POSTFIELDS, t.body.c_str());
    }
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  bool has_type = false;
  auto add = [&](const std::string& line) {
    if (auto* l = curl_slist_append(t.headers, line.c_str())) {
      t.headers = l;
    } else if (rc == CURLE_OK) {
      rc = CURLE_OUT_OF_MEMORY;
    }
  };
  for (const auto& hd : call.headers) {
    if (lower(hd.name) == "content-type") has_type = true;
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // Waiting for "100 Continue" would delay every POST by a second against servers that
  // never send it.
  add("Expect:");
  // curl would label the body as a form otherwise.
  if (sends_body && !has_type) add("Content-Type:");
  set(CURLOPT_HTTPHEADER, t.headers);

  if (rc != CURLE_OK) {
    return std::unexpected(std::string("could not set up the HTTP call: ") +
                           curl_easy_strerror(rc));
  }
  return {};
}

// Takes the call back from the engine if its caller stops waiting before the answer, so a
// forgotten long poll does not hold a connection.
struct Abandon {
  std::shared_ptr<HttpClientState> e;
  std::weak_ptr<Transfer> t;
  bool settled = false;
  ~Abandon() {
    if (!settled) e->post([e = e, t = t] { e->abandon(t); });
  }
};

awaitable<HttpResult> run_call(std::shared_ptr<HttpClientState> e, HttpCall call) {
  auto [tx, rx] = oneshot<HttpResult>();
  std::weak_ptr<Transfer> weak;
  {
    auto t = std::make_shared<Transfer>(std::move(tx));
    if (auto ok = prepare(*t, *e, call); !ok) co_return std::unexpected(ok.error());
    weak = t;
    if (!e->adopt(std::move(t))) co_return std::unexpected(std::string(kStopped));
  }
  Abandon guard{e, weak};
  auto r = co_await rx.recv();
  guard.settled = true;
  if (!r) co_return std::unexpected(std::string(kStopped));
  co_return std::move(*r);
}

}  // namespace

HttpClientState::HttpClientState(Runtime& rt) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  registry = asio::use_service<RegistryService>(rt.io).registry;
  strand.emplace(asio::make_strand(rt.io));
  timer.emplace(*strand);
  multi = curl_multi_init();
  if (!multi) throw std::runtime_error("could not create the HTTP client");
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &socket_cb);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &timer_cb);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  std::lock_guard g(registry->mu);
  if (registry->shut) {
    curl_multi_cleanup(multi);
    throw std::runtime_error("the runtime is stopping; no HTTP client can start");
  }
  registry->engines.insert(this);
}

HttpClientState::~HttpClientState() {
  std::lock_guard g(registry->mu);
  registry->engines.erase(this);
  // Once the io_context has stopped the engine, its io objects are gone with it.
  if (!registry->shut) teardown();
}

void HttpClientState::teardown() {
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> owed;
  {
    std::lock_guard g(mu);
    if (closed) return;
    closed = true;
    owed.swap(live);
  }
  for (auto& [easy, t] : transfers) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    t->easy = nullptr;
  }
  transfers.clear();
  for (auto& [_, t] : owed) t->done.send(std::unexpected(std::string(kStopped)));
  owed.clear();
  // Closes the pooled connections through close_socket while the watches still exist.
  curl_multi_cleanup(multi);
  multi = nullptr;
  while (!watches.empty()) {
    auto fd = watches.begin()->first;
    forget(fd, watches.begin()->second->owned);
  }
  timer.reset();
  strand.reset();
}

bool HttpClientState::adopt(std::shared_ptr<Transfer> t) {
  std::lock_guard g(mu);
  if (closed) return false;
  std::weak_ptr<Transfer> weak = t;
  live.emplace(t.get(), std::move(t));
  asio::post(*strand, [self = shared_from_this(), weak] { self->start(weak); });
  return true;
}

std::shared_ptr<Transfer> HttpClientState::disown(Transfer* t) {
  std::lock_guard g(mu);
  auto it = live.find(t);
  if (it == live.end()) return nullptr;
  auto owned = std::move(it->second);
  live.erase(it);
  return owned;
}

void HttpClientState::start(const std::weak_ptr<Transfer>& weak) {
  auto t = weak.lock();
  if (!t || closed) return;
  transfers.emplace(t->easy, t);
  if (CURLMcode mc = curl_multi_add_handle(multi, t->easy); mc != CURLM_OK) {
    transfers.erase(t->easy);
    if (auto owned = disown(t.get())) {
      owned->done.send(std::unexpected(std::string(curl_multi_strerror(mc))));
    }
  }
}

void HttpClientState::abandon(const std::weak_ptr<Transfer>& weak) {
  auto t = weak.lock();
  if (!t || closed) return;
  if (t->easy) {
    if (auto it = transfers.find(t->easy); it != transfers.end() && it->second == t) {
      transfers.erase(it);
      curl_multi_remove_handle(multi, t->easy);
    }
  }
  disown(t.get());
}

void HttpClientState::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi, fd, events, &running);
  reap();
}

void HttpClientState::reap() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
  }
}

void HttpClientState::finish(CURL* easy, CURLcode code) {
  auto it = transfers.find(easy);
  if (it == transfers.end()) {
    curl_multi_remove_handle(multi, easy);
    return;
  }
  auto t = it->second;
  transfers.erase(it);
  curl_multi_remove_handle(multi, easy);

  HttpResult r;
  if (t->wrong_version) {
    r = std::unexpected(wrong_version_text(*t->wrong_version));
  } else if (code != CURLE_OK) {
    r = std::unexpected(std::string(t->error[0] ? t->error : curl_easy_strerror(code)));
  } else {
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (t->http2_only && version != CURL_HTTP_VERSION_2_0) {
      r = std::unexpected(wrong_version_text(version_name(version)));
    } else {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->answer.status);
      r = std::move(t->answer);
    }
  }
  curl_easy_cleanup(easy);
  t->easy = nullptr;
  if (auto owned = disown(t.get())) owned->done.send(std::move(r));
}

void HttpClientState::on_socket(curl_socket_t fd, int what) {
  auto it = watches.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == watches.end()) return;
    it->second->want = 0;
    // curl closes a borrowed descriptor right after this; an owned one may come back into
    // use from the connection pool, and close_socket ends it.
    if (!it->second->owned) forget(fd, false);
    return;
  }
  if (closed) return;
  std::shared_ptr<Watch> w;
  if (it != watches.end()) {
    w = it->second;
  } else {
    w = std::make_shared<Watch>(fd, *strand, false);
    error_code ec;
    w->d.assign(fd, ec);
    if (ec) return;
    watches.emplace(fd, w);
  }
  w->want = what;
  arm(w);
}

void HttpClientState::on_timer(long ms) {
  if (closed) return;
  if (ms < 0) {
    timer->cancel();
    return;
  }
  timer->expires_after(std::chrono::milliseconds(ms));
  timer->async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    auto e = weak.lock();
    if (!e || e->closed) return;
    e->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

curl_socket_t HttpClientState::open_socket(const curl_sockaddr& a) {
  int fd = ::socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // A watch left under this number belongs to a descriptor closed behind our back; it must
  // not take the new socket down with it.
  if (watches.contains(fd)) forget(fd, false);
  auto w = std::make_shared<Watch>(fd, *strand, true);
  error_code ec;
  w->d.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  watches.emplace(fd, std::move(w));
  return fd;
}

int HttpClientState::close_socket(curl_socket_t fd) {
  auto it = watches.find(fd);
  if (it == watches.end() || !it->second->owned) return ::close(fd);
  forget(fd, true);
  return 0;
}

void HttpClientState::forget(curl_socket_t fd, bool close_fd) {
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  auto w = std::move(it->second);
  watches.erase(it);
  w->want = 0;
  error_code ec;
  if (close_fd) {
    w->d.close(ec);
  } else {
    w->d.release();
  }
}

void HttpClientState::arm(const std::shared_ptr<Watch>& w) {
  if ((w->want & CURL_POLL_IN) && !w->reading) wait_on(w, true);
  if ((w->want & CURL_POLL_OUT) && !w->writing) wait_on(w, false);
}

void HttpClientState::wait_on(const std::shared_ptr<Watch>& w, bool read) {
  (read ? w->reading : w->writing) = true;
  auto kind =
      read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
  w->d.async_wait(kind, [weak = weak_from_this(), w, read](error_code ec) {
    (read ? w->reading : w->writing) = false;
    if (ec) return;
    auto e = weak.lock();
    if (!e || e->closed) return;
    auto current = [&] {
      auto it = e->watches.find(w->fd);
      return it != e->watches.end() && it->second == w;
    };
    // A wait that outlived curl's interest (or the socket) is not news for curl.
    if (!current() || !(w->want & (read ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    e->act(w->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (current()) e->arm(w);
  });
}

HttpClient::HttpClient() : s_(std::make_shared<HttpClientState>(current())) {}

awaitable<HttpResult> HttpClient::send(HttpCall call) const {
  // The engine travels with the call, so the call may outlive this HttpClient.
  return run_call(s_, std::move(call));
}

}  // namespace rt
