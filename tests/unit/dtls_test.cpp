#include "rtc/dtls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "rtc/srtp.hpp"

namespace {

using namespace std::chrono_literals;
using rtc::Bytes;
using rtc::ByteView;
using rtc::DtlsConfig;
using rtc::DtlsEndpoint;
using rtc::DtlsEvent;
using rtc::DtlsRole;
using rtc::Instant;

rtc::DtlsCertificate make_certificate() {
  auto cert = rtc::DtlsCertificate::generate(std::chrono::system_clock::now());
  EXPECT_TRUE(cert.has_value()) << cert.error();
  return *cert;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// One endpoint and everything it has reported so far.
struct Side {
  DtlsEndpoint endpoint;
  std::vector<DtlsEvent> events;

  void collect() {
    while (auto event = endpoint.poll_event()) events.push_back(std::move(*event));
  }
  std::vector<Bytes> drain() {
    std::vector<Bytes> out;
    while (auto datagram = endpoint.poll_transmit()) out.push_back(std::move(*datagram));
    return out;
  }
  template <typename T>
  const T* find() const {
    for (const auto& event : events) {
      if (const T* found = std::get_if<T>(&event)) return found;
    }
    return nullptr;
  }
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& event : events) {
      if (const auto* data = std::get_if<rtc::DtlsApplicationData>(&event)) {
        out.emplace_back(data->bytes.begin(), data->bytes.end());
      }
    }
    return out;
  }
  bool got(const std::string& payload) const { return std::ranges::count(received(), payload) > 0; }
};

struct Config {
  std::string client_expects;  // empty: the server's real fingerprint
  std::string server_expects;  // empty: the client's real fingerprint
  // Long enough that a slow machine never retransmits spuriously.
  std::chrono::milliseconds initial_retransmit = 1000ms;
};

// Decides what the link delivers of one burst of datagrams; bursts are numbered from 0 in
// the order the endpoints produce them (0 ClientHello, 1 server flight, 2 client's Finished
// flight, 3 server's Finished flight, later numbers for retransmissions).
using Filter = std::function<std::vector<Bytes>(int burst, std::vector<Bytes>)>;

struct Link {
  Side client;
  Side server;
  Instant now;
  int bursts = 0;
  std::size_t largest_datagram = 0;

  static Link make(const Config& config = {}) {
    const Instant start = Instant{} + 10h;
    auto client_cert = make_certificate();
    auto server_cert = make_certificate();
    DtlsConfig server_config{.role = DtlsRole::server,
                             .certificate = server_cert,
                             .remote_fingerprint = config.server_expects.empty()
                                                       ? client_cert.fingerprint()
                                                       : config.server_expects,
                             .initial_retransmit = config.initial_retransmit};
    DtlsConfig client_config{.role = DtlsRole::client,
                             .certificate = client_cert,
                             .remote_fingerprint = config.client_expects.empty()
                                                       ? server_cert.fingerprint()
                                                       : config.client_expects,
                             .initial_retransmit = config.initial_retransmit};
    auto server = DtlsEndpoint::create(server_config, start);
    auto client = DtlsEndpoint::create(client_config, start);
    EXPECT_TRUE(server.has_value()) << server.error();
    EXPECT_TRUE(client.has_value()) << client.error();
    return Link{Side{std::move(*client), {}}, Side{std::move(*server), {}}, start};
  }

  bool move_burst(Side& from, Side& to, const Filter& filter) {
    auto burst = from.drain();
    if (burst.empty()) return false;
    for (const auto& datagram : burst) {
      largest_datagram = std::max(largest_datagram, datagram.size());
    }
    for (const auto& datagram : filter(bursts++, std::move(burst))) {
      to.endpoint.handle_datagram(now, datagram);
    }
    to.collect();
    return true;
  }

  bool settled() const {
    auto done = [](const Side& side) {
      return side.endpoint.state() != rtc::DtlsState::handshaking;
    };
    return done(client) && done(server);
  }

  // Shuttles bursts until both sides leave the handshake. When the link is quiet, simulated
  // time jumps to the next time-out; OpenSSL also checks the wall clock, so the jump is slept
  // too (briefly: the tests use short retransmission times).
  void run(const Filter& filter = [](int, std::vector<Bytes> burst) { return burst; }) {
    client.collect();
    for (int step = 0; step < 200 && !settled(); ++step) {
      bool moved = move_burst(client, server, filter);
      moved = move_burst(server, client, filter) || moved;
      if (moved) continue;
      std::optional<Instant> next;
      for (const Side* side : {&client, &server}) {
        if (auto due = side->endpoint.poll_timeout()) next = next ? std::min(*next, *due) : *due;
      }
      if (!next) break;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(*next - now, 200ms));
      now = std::max(now, *next);
      client.endpoint.handle_timeout(now);
      server.endpoint.handle_timeout(now);
      client.collect();
      server.collect();
    }
    // Whatever the last step produced (the server's final flight, alerts) still has to cross.
    move_burst(client, server, filter);
    move_burst(server, client, filter);
    move_burst(client, server, filter);
  }
};

void expect_connected_alike(const Link& link) {
  const auto* client = link.client.find<rtc::DtlsConnected>();
  const auto* server = link.server.find<rtc::DtlsConnected>();
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(client->keys, server->keys);
  const auto expected = rtc::srtp_gcm_supported() ? rtc::SrtpProfile::aead_aes_128_gcm
                                                  : rtc::SrtpProfile::aes128_cm_sha1_80;
  EXPECT_EQ(client->keys.profile, expected);
  EXPECT_EQ(client->keys.client_key.size(), 16u);
  EXPECT_NE(client->keys.client_key, client->keys.server_key);
  EXPECT_NE(client->keys.client_salt, client->keys.server_salt);
  EXPECT_EQ(link.client.endpoint.state(), rtc::DtlsState::connected);
  EXPECT_EQ(link.server.endpoint.state(), rtc::DtlsState::connected);
  EXPECT_EQ(link.client.find<rtc::DtlsFailed>(), nullptr);
  EXPECT_EQ(link.server.find<rtc::DtlsFailed>(), nullptr);
}

TEST(rtc_dtls_certificate, fingerprint_is_upper_case_sha256_with_colons) {
  auto cert = make_certificate();
  EXPECT_TRUE(
      std::regex_match(cert.fingerprint(), std::regex("sha-256 [0-9A-F]{2}(:[0-9A-F]{2}){31}")))
      << cert.fingerprint();
  EXPECT_NE(make_certificate().fingerprint(), cert.fingerprint());
  EXPECT_NE(cert.certificate_pem().find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST(rtc_dtls_certificate, remote_fingerprint_must_parse) {
  const auto cert = make_certificate();
  std::string good = cert.fingerprint().substr(std::string("sha-256 ").size());
  std::string lower = good;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"sha-256 " + good, true},
      {"SHA-256 " + lower, true},
      {"sha-256  " + good + " ", true},
      {"", false},
      {"sha-256", false},
      {good, false},
      {"md5 " + good, false},
      {"sha-256 " + good.substr(3), false},
      {"sha-256 " + good + ":AB", false},
      {"sha-256 " + std::string(good).replace(0, 2, "ZZ"), false},
      {"sha-256 " + std::string(good).replace(2, 1, "-"), false},
      {"sha-256 " + good.substr(0, good.size() - 1), false},
  };
  for (const auto& c : cases) {
    DtlsConfig config{.role = DtlsRole::server, .certificate = cert, .remote_fingerprint = c.text};
    EXPECT_EQ(DtlsEndpoint::create(config, Instant{}).has_value(), c.accepted) << c.text;
  }
}

TEST(rtc_dtls_classify, first_byte_ranges) {
  struct Case {
    std::uint8_t first;
    bool dtls;
    bool rtp;
  };
  for (const Case& c : std::vector<Case>{{0, false, false},
                                         {3, false, false},
                                         {19, false, false},
                                         {20, true, false},
                                         {22, true, false},
                                         {63, true, false},
                                         {64, false, false},
                                         {127, false, false},
                                         {128, false, true},
                                         {191, false, true},
                                         {192, false, false},
                                         {255, false, false}}) {
    const Bytes packet{c.first, 0};
    EXPECT_EQ(rtc::is_dtls(packet), c.dtls) << int(c.first);
    EXPECT_EQ(rtc::is_rtp_or_rtcp(packet), c.rtp) << int(c.first);
  }
  EXPECT_FALSE(rtc::is_dtls(ByteView{}));
  EXPECT_FALSE(rtc::is_rtp_or_rtcp(ByteView{}));
}

TEST(rtc_dtls_handshake, client_and_server_agree_on_profile_and_keys) {
  Link link = Link::make();
  link.run();
  expect_connected_alike(link);
  EXPECT_LE(link.largest_datagram, 1200u);
  EXPECT_EQ(link.bursts, 4);
}

TEST(rtc_dtls_handshake, a_lost_burst_is_retransmitted_on_time_out) {
  for (int lost : {0, 1, 2, 3}) {
    SCOPED_TRACE(lost);
    Config fast;
    fast.initial_retransmit = 20ms;
    Link link = Link::make(fast);
    int dropped = 0;
    link.run([&](int burst, std::vector<Bytes> datagrams) {
      if (burst != lost) return datagrams;
      ++dropped;
      return std::vector<Bytes>{};
    });
    EXPECT_EQ(dropped, 1);
    expect_connected_alike(link);
    EXPECT_GT(link.bursts, 4);
  }
}

TEST(rtc_dtls_handshake, reordered_and_duplicated_datagrams_still_connect) {
  Link reversed = Link::make();
  reversed.run([](int, std::vector<Bytes> burst) {
    std::ranges::reverse(burst);
    return burst;
  });
  expect_connected_alike(reversed);

  Link doubled = Link::make();
  doubled.run([](int, std::vector<Bytes> burst) {
    std::vector<Bytes> out;
    for (const auto& datagram : burst) {
      out.push_back(datagram);
      out.push_back(datagram);
    }
    return out;
  });
  expect_connected_alike(doubled);
}

TEST(rtc_dtls_handshake, fingerprint_mismatch_fails) {
  const std::string stranger = make_certificate().fingerprint();
  for (bool client_is_fooled : {true, false}) {
    SCOPED_TRACE(client_is_fooled);
    Config config;
    (client_is_fooled ? config.client_expects : config.server_expects) = stranger;
    Link link = Link::make(config);
    link.run();
    Side& checker = client_is_fooled ? link.client : link.server;
    Side& other = client_is_fooled ? link.server : link.client;
    const auto* failed = checker.find<rtc::DtlsFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->reason.find("fingerprint"), std::string::npos) << failed->reason;
    EXPECT_EQ(checker.find<rtc::DtlsConnected>(), nullptr);
    EXPECT_EQ(checker.endpoint.state(), rtc::DtlsState::failed);
    // The alert tells the peer, which must not report success either.
    EXPECT_EQ(other.find<rtc::DtlsConnected>(), nullptr);
    EXPECT_EQ(other.endpoint.state(), rtc::DtlsState::failed);
  }
}

TEST(rtc_dtls_handshake, silent_peer_times_out) {
  auto cert = make_certificate();
  const Instant start = Instant{} + 1h;
  DtlsConfig config{.role = DtlsRole::client,
                    .certificate = cert,
                    .remote_fingerprint = cert.fingerprint(),
                    .handshake_timeout = 5s};
  auto client = DtlsEndpoint::create(config, start);
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(client->poll_transmit().has_value());
  Instant now = start;
  for (int i = 0; i < 1000 && client->state() == rtc::DtlsState::handshaking; ++i) {
    auto due = client->poll_timeout();
    ASSERT_TRUE(due.has_value());
    ASSERT_GT(*due, now - 1ms);
    now = *due;
    client->handle_timeout(now);
  }
  EXPECT_EQ(client->state(), rtc::DtlsState::failed);
  EXPECT_LE(now, start + 5s);
  auto event = client->poll_event();
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(std::holds_alternative<rtc::DtlsFailed>(*event));
  EXPECT_NE(std::get<rtc::DtlsFailed>(*event).reason.find("timed out"), std::string::npos);
  EXPECT_FALSE(client->poll_timeout().has_value());
}

void exchange(Link& link) {
  link.move_burst(link.client, link.server, [](int, auto b) { return b; });
  link.move_burst(link.server, link.client, [](int, auto b) { return b; });
}

TEST(rtc_dtls_application, data_crosses_both_ways_in_order) {
  Link link = Link::make();
  link.run();
  ASSERT_EQ(link.client.endpoint.state(), rtc::DtlsState::connected);
  const std::vector<std::string> payloads = {"a", std::string(1100, 'x'), "sctp packet",
                                             std::string(16384, 'y')};
  auto answer = [](std::string payload) {
    std::ranges::reverse(payload);
    return "!" + payload.substr(1);
  };
  std::vector<std::string> answers;
  for (const auto& payload : payloads) {
    answers.push_back(answer(payload));
    ASSERT_TRUE(link.client.endpoint.send_application(bytes_of(payload)).has_value());
    ASSERT_TRUE(link.server.endpoint.send_application(bytes_of(answers.back())).has_value());
  }
  exchange(link);
  EXPECT_EQ(link.server.received(), payloads);
  EXPECT_EQ(link.client.received(), answers);

  EXPECT_FALSE(link.client.endpoint.send_application(Bytes{}).has_value());
  EXPECT_FALSE(link.client.endpoint.send_application(Bytes(16385, 1)).has_value());
}

TEST(rtc_dtls_application, refused_before_connected) {
  Link link = Link::make();
  EXPECT_FALSE(link.client.endpoint.send_application(bytes_of("early")).has_value());
  EXPECT_FALSE(link.server.endpoint.send_application(bytes_of("early")).has_value());
}

TEST(rtc_dtls_application, close_notify_closes_the_peer) {
  Link link = Link::make();
  link.run();
  link.client.endpoint.close();
  EXPECT_EQ(link.client.endpoint.state(), rtc::DtlsState::closed);
  exchange(link);
  const auto* closed = link.server.find<rtc::DtlsClosed>();
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(link.server.endpoint.state(), rtc::DtlsState::closed);
  EXPECT_FALSE(link.server.endpoint.send_application(bytes_of("late")).has_value());
  EXPECT_FALSE(link.server.endpoint.poll_timeout().has_value());
}

TEST(rtc_dtls_hostile, truncated_records_during_handshake_are_dropped) {
  Link link = Link::make();
  link.run([](int, std::vector<Bytes> burst) {
    std::vector<Bytes> out;
    for (const auto& datagram : burst) {
      for (std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{13}, datagram.size() / 2,
                              datagram.size() - 1}) {
        if (cut < datagram.size()) out.emplace_back(datagram.begin(), datagram.begin() + cut);
      }
      out.push_back(datagram);
    }
    return out;
  });
  expect_connected_alike(link);
}

TEST(rtc_dtls_hostile, garbage_after_connect_leaves_the_session_working) {
  Link link = Link::make();
  link.run();
  ASSERT_EQ(link.server.endpoint.state(), rtc::DtlsState::connected);
  ASSERT_TRUE(link.client.endpoint.send_application(bytes_of("genuine")).has_value());
  const Bytes genuine = *link.client.endpoint.poll_transmit();

  std::mt19937 random(7);
  std::vector<Bytes> hostile;
  for (int i = 0; i < 5000; ++i) {
    Bytes datagram(1 + random() % 300);
    for (auto& byte : datagram) byte = static_cast<std::uint8_t>(random());
    // Mostly well-formed headers, so the fuzz gets past the first length check.
    if (i % 3 != 0 && datagram.size() >= 13) {
      datagram[0] = static_cast<std::uint8_t>(20 + random() % 4);
      datagram[1] = 0xfe;
      datagram[2] = 0xfd;
      datagram[3] = 0;
      datagram[4] = static_cast<std::uint8_t>(random() % 2);
      const std::size_t length = datagram.size() - 13 + (i % 5 == 0 ? 7 : 0);
      datagram[11] = static_cast<std::uint8_t>(length >> 8);
      datagram[12] = static_cast<std::uint8_t>(length);
    }
    hostile.push_back(std::move(datagram));
  }
  for (std::size_t cut = 0; cut < genuine.size(); cut += 7) {
    hostile.emplace_back(genuine.begin(), genuine.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  // Protected records too short for an AEAD nonce and tag.
  for (std::uint8_t length : {0, 1, 5, 16, 23}) {
    Bytes runt = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, length};
    runt.resize(13 + length, 0x5a);
    hostile.push_back(runt);
  }
  Bytes flipped = genuine;
  flipped.back() ^= 1;
  hostile.push_back(flipped);
  for (const auto& datagram : hostile) link.server.endpoint.handle_datagram(link.now, datagram);
  link.server.endpoint.handle_datagram(link.now, genuine);
  link.server.endpoint.handle_datagram(link.now, genuine);  // a replay is dropped
  link.server.collect();
  EXPECT_EQ(link.server.endpoint.state(), rtc::DtlsState::connected);
  const auto* failed = link.server.find<rtc::DtlsFailed>();
  EXPECT_EQ(failed, nullptr) << failed->reason;
  EXPECT_EQ(link.server.received(), std::vector<std::string>{"genuine"});
}

TEST(rtc_dtls_srtp, exported_keys_key_a_working_srtp_pair) {
  Link link = Link::make();
  link.run();
  const auto* keys = link.client.find<rtc::DtlsConnected>();
  ASSERT_NE(keys, nullptr);
  auto client = rtc::SrtpSession::create(keys->keys, DtlsRole::client);
  auto server =
      rtc::SrtpSession::create(link.server.find<rtc::DtlsConnected>()->keys, DtlsRole::server);
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(server.has_value()) << server.error();
  const Bytes rtp = {0x80, 96, 0, 1, 0, 0, 0, 10, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
  auto sealed = client->protect_rtp(rtp);
  ASSERT_TRUE(sealed.has_value());
  auto opened = server->unprotect_rtp(*sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, rtp);
}

// --- against a foreign DTLS implementation: the openssl command-line tool ---

std::string find_openssl() {
  for (const char* candidate : {"/usr/bin/openssl", "/usr/local/bin/openssl"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string output;

  static Child spawn(const std::vector<std::string>& argv) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      dup2(from_child[1], 2);
      close(to_child[1]);
      close(from_child[0]);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    fcntl(from_child[0], F_SETFL, O_NONBLOCK);
    return Child{pid, to_child[1], from_child[0], {}};
  }

  void read_available() {
    char buffer[4096];
    ssize_t n;
    while ((n = read(out, buffer, sizeof buffer)) > 0) output.append(buffer, std::size_t(n));
  }

  ~Child() {
    if (in >= 0) close(in);
    if (pid > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (out >= 0) close(out);
  }
};

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

int udp_socket(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string fingerprint_of_pem(const std::string& openssl, const std::string& path) {
  std::string command = openssl + " x509 -noout -fingerprint -sha256 -in " + path;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[512] = {};
  std::string text = fgets(line, sizeof line, pipe) != nullptr ? line : "";
  pclose(pipe);
  auto equals = text.find('=');
  if (equals == std::string::npos) return {};
  text = text.substr(equals + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return "sha-256 " + text;
}

std::string hex(const Bytes& bytes) {
  std::string out;
  for (auto byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", byte);
    out += pair;
  }
  return out;
}

// Our endpoint in one role, `openssl s_server` or `s_client` in the other, over loopback UDP.
void interop(DtlsRole our_role) {
  const std::string openssl = find_openssl();
  if (openssl.empty()) GTEST_SKIP() << "no openssl command-line tool";
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("plovrane-dtls-" + std::to_string(getpid()) + (our_role == DtlsRole::client ? "-c" : "-s"));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};

  // The foreign side uses a certificate of our making, which also checks that ours parse.
  auto foreign_cert = make_certificate();
  const std::string cert_path = dir / "cert.pem";
  const std::string key_path = dir / "key.pem";
  std::ofstream(cert_path) << foreign_cert.certificate_pem();
  std::ofstream(key_path) << foreign_cert.private_key_pem();
  const std::string foreign_fingerprint = fingerprint_of_pem(openssl, cert_path);
  ASSERT_EQ(foreign_fingerprint, foreign_cert.fingerprint());

  int fd = udp_socket(0);
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::uint16_t foreign_port = 0;
  if (our_role == DtlsRole::client) {
    int probe = udp_socket(0);
    foreign_port = bound_port(probe);
    close(probe);
  }

  const std::vector<std::string> common = {"-dtls1_2",
                                           "-use_srtp",
                                           "SRTP_AES128_CM_SHA1_80",
                                           "-cert",
                                           cert_path,
                                           "-key",
                                           key_path,
                                           "-keymatexport",
                                           "EXTRACTOR-dtls_srtp",
                                           "-keymatexportlen",
                                           "60"};
  std::vector<std::string> argv = {openssl};
  if (our_role == DtlsRole::client) {
    argv.insert(argv.end(), {"s_server", "-accept", "127.0.0.1:" + std::to_string(foreign_port),
                             "-naccept", "1", "-verify", "1"});
  } else {
    argv.insert(argv.end(),
                {"s_client", "-connect", "127.0.0.1:" + std::to_string(bound_port(fd))});
  }
  argv.insert(argv.end(), common.begin(), common.end());
  Child child = Child::spawn(argv);
  ASSERT_GT(child.pid, 0);

  auto ours_cert = make_certificate();
  DtlsConfig config{.role = our_role,
                    .certificate = ours_cert,
                    .remote_fingerprint = foreign_fingerprint,
                    .initial_retransmit = 100ms,
                    .handshake_timeout = 10s};
  auto endpoint = DtlsEndpoint::create(config, std::chrono::steady_clock::now());
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error();

  sockaddr_in peer{};
  bool peer_known = false;
  if (our_role == DtlsRole::client) {
    peer.sin_family = AF_INET;
    peer.sin_port = htons(foreign_port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_known = true;
  }

  Side side{std::move(*endpoint), {}};
  bool sent_hello = false;
  bool wrote_stdin = false;
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  auto wanted_done = [&] {
    return side.find<rtc::DtlsFailed>() != nullptr ||
           (side.got("hello from openssl\n") &&
            child.output.find("hello from plovrane") != std::string::npos &&
            child.output.find("Keying material: ") != std::string::npos);
  };
  while (std::chrono::steady_clock::now() < give_up && !wanted_done()) {
    child.read_available();
    auto now = std::chrono::steady_clock::now();
    side.endpoint.handle_timeout(now);
    side.collect();
    if (peer_known) {
      for (const auto& datagram : side.drain()) {
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer),
               sizeof peer);
      }
    }
    if (side.endpoint.state() == rtc::DtlsState::connected) {
      if (!sent_hello) {
        sent_hello = side.endpoint.send_application(bytes_of("hello from plovrane\n")).has_value();
      }
      if (!wrote_stdin) {
        wrote_stdin = write(child.in, "hello from openssl\n", 19) == 19;
      }
    }
    pollfd poll_fd{fd, POLLIN, 0};
    if (poll(&poll_fd, 1, 20) == 1) {
      Bytes buffer(65536);
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_length);
      if (n > 0) {
        if (!peer_known) {
          peer = from;
          peer_known = true;
        }
        buffer.resize(std::size_t(n));
        side.endpoint.handle_datagram(std::chrono::steady_clock::now(), buffer);
        side.collect();
      }
    }
  }
  child.read_available();
  const auto* failed = side.find<rtc::DtlsFailed>();
  ASSERT_EQ(failed, nullptr) << failed->reason << "\n" << child.output;
  const auto* connected = side.find<rtc::DtlsConnected>();
  ASSERT_NE(connected, nullptr) << child.output;
  EXPECT_EQ(connected->keys.profile, rtc::SrtpProfile::aes128_cm_sha1_80);
  const auto& keys = connected->keys;
  const std::string ours =
      hex(keys.client_key) + hex(keys.server_key) + hex(keys.client_salt) + hex(keys.server_salt);
  EXPECT_NE(child.output.find("Keying material: " + ours), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("hello from plovrane"), std::string::npos) << child.output;
  EXPECT_TRUE(side.got("hello from openssl\n"));

  side.endpoint.close();
  for (const auto& datagram : side.drain()) {
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer),
           sizeof peer);
  }
}

TEST(rtc_dtls_interop, our_client_against_openssl_s_server) {
  interop(DtlsRole::client);
}
TEST(rtc_dtls_interop, our_server_against_openssl_s_client) {
  interop(DtlsRole::server);
}

}  // namespace
