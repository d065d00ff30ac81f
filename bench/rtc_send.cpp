// Benchmarks of the WebRTC stack's send path, in one process on a simulated clock. An rtc::Rtc
// answers the offer of a minimal viewer put together from the stack's own layers (a controlling
// ICE check with USE-CANDIDATE, the DTLS server, SRTP, transport-wide feedback every 50 ms), and
// the two hand each other their datagrams in memory, with no delay and no loss. Prints its
// figures; not part of the test run, and nothing here passes or fails.
//
//   1. CPU time per 1,000 packets sent: synthetic access units sized to the estimate (85 % of
//      it, as the session's encoder aims), the viewer acknowledging everything, for --seconds
//      of simulated time after a warm-up; --rounds times. The whole process's CPU time includes
//      the viewer's decryption and feedback; the stack's share of it is apportioned by the time
//      spent inside the sender's calls, read from the steady clock (20 ns a read here, against
//      220 ns for the CPU-time clock, which would weigh on a few microseconds a packet).
//   2. A mid-stream 1920x1080 x264 key frame on the wire: one second of video, then a forced
//      IDR, encoded as the session's encoder would at 85 % of the estimate, sent through the
//      stack with the estimate held (the viewer gives no feedback, so nothing moves it). Each
//      datagram's departure is the simulated instant at which poll_output() yielded it, the
//      clock having been moved to each time-out the stack named. Reported per picture (noise
//      in 8x8 squares that changes every frame; a screenshot-like page of text with a moving
//      cursor) and estimate (12 and 2 Mbit/s), and for a key frame encoded for 12 Mbit/s that
//      meets an estimate of 2 Mbit/s, as when the estimate has just fallen.
//
// Build and run (Release; -DPLOVRANE_BENCH=ON adds this target):
//
//   cmake -S . -B /tmp/bench-build -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DPLOVRANE_SANITIZE=OFF -DPLOVRANE_BENCH=ON
//   ninja -C /tmp/bench-build rtc_send_bench
//   /tmp/bench-build/bench/rtc_send_bench [--seconds N] [--rounds N]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "rtc/dtls.hpp"
#include "rtc/rtc.hpp"
#include "rtc/rtp.hpp"
#include "rtc/srtp.hpp"
#include "rtc/stun.hpp"
#include "session_x264.hpp"

namespace {

using namespace std::chrono_literals;
using rtc::Bytes;
using rtc::ByteView;
using rtc::Instant;
using std::chrono::microseconds;

constexpr std::uint8_t kTwccId = 5;
constexpr std::uint8_t kH264Type = 102;
constexpr std::uint8_t kRtxType = 103;
constexpr int kFps = 30;
constexpr auto kFrameInterval = microseconds(1'000'000 / kFps);
// The session's encoder aims this far below the estimate (tests/unit/rtc_peer_harness.cpp).
constexpr double kEncoderShare = 0.85;
constexpr auto kFeedbackInterval = 50ms;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "rtc_send_bench: %s\n", what.c_str());
  std::exit(1);
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

rtc::SocketAddr addr(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

std::string token(std::mt19937& rng, std::size_t length) {
  static constexpr std::string_view chars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s += chars[rng() % chars.size()];
  return s;
}

std::string sdp_value(const std::string& sdp, std::string_view name) {
  const std::string key = fmt::format("a={}:", name);
  auto at = sdp.find(key);
  if (at == std::string::npos) die(fmt::format("the answer has no {}", key));
  at += key.size();
  return sdp.substr(at, sdp.find("\r\n", at) - at);
}

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// One transport-wide feedback message about the packets numbered from `base`: an arrival in
// microseconds per packet, or none for one lost. Run-length chunks only, as a receiver that
// sees no loss needs.
Bytes twcc_feedback(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t count,
                    std::int64_t base, const std::vector<std::optional<std::int64_t>>& arrivals) {
  const auto first = std::find_if(arrivals.begin(), arrivals.end(), [](auto a) { return a; });
  const std::int64_t reference = **first / 64'000;
  std::int64_t previous = reference * 256;  // in 250 us ticks
  std::vector<std::uint8_t> symbols;
  Bytes deltas;
  for (const auto& arrival : arrivals) {
    if (!arrival) {
      symbols.push_back(0);
      continue;
    }
    const auto delta = std::clamp<std::int64_t>(*arrival / 250 - previous, -32768, 32767);
    previous += delta;
    if (delta >= 0 && delta <= 255) {
      symbols.push_back(1);
      deltas.push_back(static_cast<std::uint8_t>(delta));
    } else {
      symbols.push_back(2);
      put16(deltas, static_cast<std::uint16_t>(delta));
    }
  }
  Bytes body;
  put32(body, sender_ssrc);
  put32(body, media_ssrc);
  put16(body, static_cast<std::uint16_t>(base));
  put16(body, static_cast<std::uint16_t>(arrivals.size()));
  put32(body, static_cast<std::uint32_t>((reference & 0xFFFFFF) << 8) | count);
  for (std::size_t i = 0; i < symbols.size();) {
    std::size_t run = 1;
    while (i + run < symbols.size() && symbols[i + run] == symbols[i] && run < 8191) ++run;
    put16(body, static_cast<std::uint32_t>(symbols[i]) << 13 | static_cast<std::uint32_t>(run));
    i += run;
  }
  body.insert(body.end(), deltas.begin(), deltas.end());
  while (body.size() % 4 != 0) body.push_back(0);
  Bytes out{0x80 | 15, 205};
  put16(out, static_cast<std::uint32_t>(body.size() / 4));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A media packet as the viewer received it.
struct Arrival {
  Instant at;
  std::size_t size = 0;  // the SRTP datagram
  std::uint8_t payload_type = 0;
  std::uint32_t timestamp = 0;
};

// The offering end: just enough of a browser to get video flowing and to acknowledge it.
struct Viewer {
  rtc::SocketAddr address = addr("100.64.0.2", 50000);
  rtc::IceCredentials ice;
  rtc::DtlsCertificate certificate;
  std::string sender_ufrag;
  std::string sender_pwd;
  std::optional<rtc::DtlsEndpoint> dtls;
  std::optional<rtc::SrtpSession> srtp;
  bool feedback = true;
  std::vector<Arrival>* arrivals = nullptr;  // where media packets are recorded, if anywhere

  Instant origin;
  std::optional<Instant> next_feedback;
  std::optional<std::int64_t> highest;
  std::optional<std::int64_t> next_base;
  std::map<std::int64_t, std::int64_t> pending;  // transport-wide sequence -> arrival (us)
  std::uint8_t feedback_count = 0;
  std::uint32_t media_ssrc = 0;
  std::deque<Bytes> out;  // for the sender

  Viewer(Instant now, std::mt19937& rng) : origin(now) {
    ice = {token(rng, 8), token(rng, 24)};
    auto c = rtc::DtlsCertificate::generate(std::chrono::system_clock::now());
    if (!c) die(c.error());
    certificate = *c;
  }

  std::string offer() const {
    std::string s =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=video 50000 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 100.64.0.2\r\na=mid:0\r\n"
        "a=recvonly\r\na=rtcp-mux\r\n";
    s += fmt::format("a=extmap:{} {}\r\n", kTwccId,
                     "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
    s += fmt::format(
        "a=rtpmap:{0} H264/90000\r\na=rtcp-fb:{0} nack\r\na=rtcp-fb:{0} nack pli\r\n"
        "a=rtcp-fb:{0} transport-cc\r\n"
        "a=fmtp:{0} level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=rtpmap:{1} rtx/90000\r\na=fmtp:{1} apt={0}\r\n",
        kH264Type, kRtxType);
    s += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=fingerprint:{}\r\na=setup:actpass\r\n",
                     ice.ufrag, ice.pwd, certificate.fingerprint());
    s += "a=candidate:1 1 udp 2130706431 100.64.0.2 50000 typ host\r\na=end-of-candidates\r\n";
    return s;
  }

  void accept_answer(const std::string& answer, Instant now, std::mt19937& rng) {
    sender_ufrag = sdp_value(answer, "ice-ufrag");
    sender_pwd = sdp_value(answer, "ice-pwd");
    rtc::DtlsConfig config;
    config.role = rtc::DtlsRole::server;
    config.certificate = certificate;
    config.remote_fingerprint = sdp_value(answer, "fingerprint");
    auto endpoint = rtc::DtlsEndpoint::create(config, now);
    if (!endpoint) die(endpoint.error());
    dtls.emplace(std::move(*endpoint));
    // As the controlling side, nominate the one pair there is at once.
    rtc::stun::TransactionId id;
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
    rtc::stun::Builder check(rtc::stun::Class::request, rtc::stun::binding, id);
    check.username(sender_ufrag + ":" + ice.ufrag)
        .priority(2130706431)
        .ice_controlling(rng())
        .use_candidate()
        .integrity(sender_pwd)
        .fingerprint();
    out.push_back(std::move(check.bytes));
  }

  void pump_dtls() {
    while (auto d = dtls->poll_transmit()) out.push_back(std::move(*d));
    while (auto e = dtls->poll_event()) {
      if (auto* c = std::get_if<rtc::DtlsConnected>(&*e)) {
        auto s = rtc::SrtpSession::create(c->keys, rtc::DtlsRole::server);
        if (!s) die(s.error());
        srtp.emplace(std::move(*s));
      } else if (auto* f = std::get_if<rtc::DtlsFailed>(&*e)) {
        die("viewer's DTLS failed: " + f->reason);
      }
    }
  }

  void receive(Instant now, const rtc::SocketAddr& from, ByteView bytes) {
    if (rtc::is_stun(bytes)) {
      auto m = rtc::stun::parse(bytes);
      if (!m || m->cls != rtc::stun::Class::request) return;
      rtc::stun::Builder reply(rtc::stun::Class::success, rtc::stun::binding, m->transaction);
      reply.xor_mapped_address(from).integrity(ice.pwd).fingerprint();
      out.push_back(std::move(reply.bytes));
      return;
    }
    if (rtc::is_dtls(bytes)) {
      dtls->handle_datagram(now, bytes);
      pump_dtls();
      return;
    }
    if (!srtp || !rtc::is_rtp_or_rtcp(bytes) || rtc::is_rtcp(bytes)) return;
    auto plain = srtp->unprotect_rtp(bytes);
    if (!plain) die("viewer could not decrypt: " + plain.error());
    auto packet = rtc::rtp::parse_packet(*plain);
    if (!packet) die("viewer could not parse RTP: " + packet.error());
    const auto& h = packet->header;
    if (arrivals) arrivals->push_back({now, bytes.size(), h.payload_type, h.timestamp});
    if (!feedback) return;
    media_ssrc = h.ssrc;
    for (const auto& e : h.extensions) {
      if (e.id != kTwccId || e.data.size() != 2) continue;
      const std::int64_t seq = e.data[0] << 8 | e.data[1];
      const std::int64_t unwrapped =
          highest ? *highest + ((seq - *highest + 0x8000) & 0xFFFF) - 0x8000 : seq;
      highest = std::max(unwrapped, highest.value_or(unwrapped));
      pending[unwrapped] =
          std::chrono::duration_cast<microseconds>(now - origin).count() + 1'000'000;
    }
  }

  void tick(Instant now) {
    if (dtls) {
      if (auto t = dtls->poll_timeout(); t && *t <= now) dtls->handle_timeout(now);
      pump_dtls();
    }
    if (!feedback || !srtp) return;
    if (next_feedback && now < *next_feedback) return;
    next_feedback = now + kFeedbackInterval;
    if (pending.empty()) return;
    std::int64_t base = pending.begin()->first;
    // Packets skipped since the last message are reported lost.
    if (next_base && *next_base<base&& * next_base> base - 1000) base = *next_base;
    const std::int64_t last = pending.rbegin()->first;
    std::vector<std::optional<std::int64_t>> arrivals;
    for (auto seq = base; seq <= last; ++seq) {
      auto it = pending.find(seq);
      arrivals.push_back(it == pending.end() ? std::nullopt : std::optional(it->second));
    }
    auto message = twcc_feedback(1, media_ssrc, feedback_count++, base, arrivals);
    pending.clear();
    next_base = last + 1;
    auto sealed = srtp->protect_rtcp(message);
    if (!sealed) die("viewer could not encrypt feedback: " + sealed.error());
    out.push_back(std::move(*sealed));
  }

  std::optional<Instant> next_wake() const {
    std::optional<Instant> t;
    if (dtls) t = dtls->poll_timeout();
    if (feedback && srtp && next_feedback && (!t || *next_feedback < *t)) t = next_feedback;
    return t;
  }
};

// The sender and the viewer on one simulated clock.
struct Session {
  Instant now;
  std::mt19937 rng{std::random_device{}()};
  rtc::SocketAddr local = addr("100.64.0.1", 40000);
  std::optional<rtc::Rtc> sender;
  Viewer viewer;
  std::optional<std::string> mid;
  bool connected = false;
  double estimate = 0;
  Instant wake;
  std::vector<Bytes> to_viewer;
  // Counted from the sender's side: RTP datagrams (media, retransmissions, probe padding).
  std::uint64_t packets_sent = 0;
  std::chrono::nanoseconds in_sender{0};  // steady-clock time inside the sender's calls

  Session(double initial_bitrate, bool feedback)
      : now(std::chrono::steady_clock::now()), viewer(now, rng) {
    (void)rtc::init();
    rtc::RtcConfig config;
    config.initial_bitrate = initial_bitrate;
    auto created = rtc::Rtc::create(config, now, std::chrono::system_clock::now());
    if (!created) die(created.error());
    sender.emplace(std::move(*created));
    viewer.feedback = feedback;
    if (auto ok = sender->add_local_candidate(local); !ok) die(ok.error());
    auto answer = sender->accept_offer(viewer.offer());
    if (!answer) die("offer refused: " + answer.error());
    viewer.accept_answer(*answer, now, rng);
    settle();
    const auto deadline = now + 5s;
    while (!connected || !viewer.srtp) {
      if (now > deadline) die("the pair never connected");
      step();
    }
  }

  void drain_sender() {
    for (;;) {
      auto output = sender->poll_output();
      if (!output) die("sender failed: " + output.error());
      if (auto* t = std::get_if<rtc::Transmit>(&*output)) {
        const auto& bytes = t->datagram.bytes;
        if (rtc::is_rtp_or_rtcp(bytes) && !rtc::is_rtcp(bytes)) ++packets_sent;
        to_viewer.push_back(std::move(t->datagram.bytes));
      } else if (auto* timeout = std::get_if<rtc::Timeout>(&*output)) {
        wake = timeout->at;
        return;
      } else {
        const auto& event = std::get<rtc::Event>(*output);
        if (std::holds_alternative<rtc::events::Connected>(event)) connected = true;
        if (auto* m = std::get_if<rtc::events::MediaAdded>(&event)) mid = m->mid;
        if (auto* b = std::get_if<rtc::events::EgressBitrateEstimate>(&event)) {
          estimate = b->bitrate;
        }
      }
    }
  }

  // Hands datagrams back and forth until neither end has more to say at this instant.
  void settle() {
    for (;;) {
      const auto t0 = std::chrono::steady_clock::now();
      while (!viewer.out.empty()) {
        const Bytes bytes = std::move(viewer.out.front());
        viewer.out.pop_front();
        (void)sender->handle_input(rtc::Received{now, viewer.address, local, bytes});
      }
      drain_sender();
      in_sender += std::chrono::steady_clock::now() - t0;
      for (const auto& d : to_viewer) viewer.receive(now, local, d);
      to_viewer.clear();
      if (viewer.out.empty()) return;
    }
  }

  // Moves the clock to whatever is due next, no later than `limit`, and lets both ends act.
  void step(std::optional<Instant> limit = {}) {
    Instant next = wake;
    if (auto v = viewer.next_wake(); v && *v < next) next = *v;
    if (limit && *limit < next) next = *limit;
    // A time-out already past has been handled at `now`; the clock must still move on.
    now = std::max(next, now + 1us);
    const auto t0 = std::chrono::steady_clock::now();
    (void)sender->handle_input(rtc::TimedOut{now});
    in_sender += std::chrono::steady_clock::now() - t0;
    viewer.tick(now);
    settle();
  }

  void run_until(Instant until) {
    while (now < until) step(until);
  }

  void write(std::uint64_t frame, ByteView access_unit) {
    const auto t0 = std::chrono::steady_clock::now();
    auto writer = sender->writer(*mid);
    if (!writer) die("no writer");
    auto ok = writer->write(kH264Type, std::chrono::system_clock::now(), frame * 90'000 / kFps,
                            access_unit);
    in_sender += std::chrono::steady_clock::now() - t0;
    if (!ok) die("write failed: " + ok.error());
    settle();
  }
};

// ---- 1. CPU time per 1,000 packets ----

struct CpuRound {
  double stack_ms = 0;  // per 1,000 packets
  double process_ms = 0;
  double cpu_per_wall = 0;  // near 1 unless the process was kept waiting
  std::uint64_t packets = 0;
  double packets_per_second = 0;  // simulated
  double estimate = 0;
};

CpuRound cpu_round(int seconds) {
  Session s(12'000'000, true);
  s.sender->set_desired_bitrate(12'000'000);
  // Random bytes without zeros: an access unit is one slice NAL, not a run of start codes.
  std::mt19937 rng{1};
  std::vector<std::uint8_t> pool(4 << 20);
  for (auto& b : pool) b = static_cast<std::uint8_t>(1 + rng() % 255);
  std::uint64_t frame = 0;
  std::size_t offset = 0;
  Bytes au;
  auto next_frame = s.now;
  const auto run = [&](Instant until) {
    while (s.now < until) {
      if (s.now >= next_frame) {
        const auto size = std::max<std::size_t>(
            100, static_cast<std::size_t>(s.estimate * kEncoderShare / kFps / 8));
        if (offset + size > pool.size()) offset = 0;
        au.assign({0, 0, 0, 1, 0x41});
        au.insert(au.end(), pool.begin() + static_cast<std::ptrdiff_t>(offset),
                  pool.begin() + static_cast<std::ptrdiff_t>(offset + size));
        offset += size;
        s.write(frame++, au);
        next_frame += kFrameInterval;
      }
      s.step(std::min(until, next_frame));
    }
  };
  run(s.now + 3s);  // past the start-up probes and the first second's reports
  const auto packets0 = s.packets_sent;
  const auto in_sender0 = s.in_sender;
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  run(s.now + std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - cpu0;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall0;
  const std::chrono::duration<double> in_sender = s.in_sender - in_sender0;
  CpuRound r;
  r.packets = s.packets_sent - packets0;
  const double per_thousand = 1e3 * 1000 / static_cast<double>(r.packets);  // ms
  r.process_ms = cpu * per_thousand;
  r.stack_ms = cpu * (in_sender / wall) * per_thousand;
  r.cpu_per_wall = cpu / wall.count();
  r.packets_per_second = static_cast<double>(r.packets) / seconds;
  r.estimate = s.estimate;
  return r;
}

// ---- 2. A key frame on the wire ----

enum class Picture { noise, screen };

struct Encoder {
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;
  x264_t* handle = nullptr;
  x264_picture_t picture{};

  // As the session's encoder is set up (tests/unit/rtc_peer_harness.cpp), at `kbps`.
  explicit Encoder(int kbps) {
    x264_param_t param;
    if (!session_x264_params(param, kWidth, kHeight, kFps, kbps)) die("x264 parameters");
    param.i_log_level = X264_LOG_WARNING;
    handle = x264_encoder_open(&param);
    if (handle == nullptr || x264_picture_alloc(&picture, X264_CSP_I420, kWidth, kHeight) != 0) {
      die("x264 would not open");
    }
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() {
    x264_picture_clean(&picture);
    x264_encoder_close(handle);
  }

  void set(int plane, int x, int y, std::uint8_t v) {
    picture.img.plane[plane][y * picture.img.i_stride[plane] + x] = v;
  }

  void draw(Picture kind, std::uint32_t frame) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) set(0, x, y, luma(kind, frame, x, y));
    }
    for (int y = 0; y < kHeight / 2; ++y) {
      for (int x = 0; x < kWidth / 2; ++x) {
        // A coloured title bar and side panel; grey elsewhere, as most of a page is.
        const bool bar = y < 20;
        const bool panel = x < 140 && !bar;
        set(1, x, y, bar ? 170 : panel ? 120 : 128);
        set(2, x, y, bar ? 100 : panel ? 125 : 128);
      }
    }
  }

  // Well mixed, so that neither noise nor text shows a pattern the encoder could exploit.
  static std::uint32_t hash(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    std::uint32_t h = a * 0x9E3779B1u ^ b * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    return h ^ (h >> 15);
  }

  static std::uint8_t luma(Picture kind, std::uint32_t frame, int x, int y) {
    const auto ux = static_cast<std::uint32_t>(x);
    const auto uy = static_cast<std::uint32_t>(y);
    if (kind == Picture::noise) {
      // In 8x8 squares, changing every frame: per-pixel noise would defeat any encoder.
      return static_cast<std::uint8_t>(hash(uy / 8, ux / 8, frame) >> 24);
    }
    // A page of dark text on white, a title bar, a side panel, a photo and a moving cursor.
    if (y < 40) return 50;
    if (x < 280) return 200;
    const int cx = 400 + static_cast<int>(frame * 12 % 1200);
    if (x >= cx && x < cx + 12 && y >= 500 && y < 520) return 0;
    if (x >= 1400 && y >= 600 && y < 1000) {
      return static_cast<std::uint8_t>(40 + (x - 1400) / 4 + (y - 600) / 6 +
                                       (hash(uy / 2, ux / 2, 0) >> 29));
    }
    const int line = (y - 40) / 22;
    const int row = (y - 40) % 22;
    const int column = (x - 300) / 10;
    if (x < 300 || row < 4 || row >= 18 || column >= 160) return 250;
    // A "glyph" is a few strokes chosen per character cell, and lines end at varying lengths.
    if (static_cast<std::uint32_t>(column) >
        60 + hash(static_cast<std::uint32_t>(line), 1, 2) % 100) {
      return 250;
    }
    const auto glyph =
        hash(static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column), 3);
    const int gx = (x - 300) % 10;
    const bool stroke = (gx == 2 && (glyph & 1)) || (gx == 6 && (glyph & 2)) ||
                        (row == 10 && gx < 8 && (glyph & 4)) ||
                        (row == 16 && gx < 8 && (glyph & 8)) ||
                        (row == 5 && gx < 8 && (glyph & 16));
    if (column % 7 == 6) return 250;  // word gaps
    return stroke ? 30 : 250;
  }

  Bytes encode(Picture kind, std::uint32_t frame, bool keyframe) {
    draw(kind, frame);
    picture.i_pts = frame;
    picture.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(handle, &nals, &count, &picture, &out);
    if (size <= 0) die("x264 produced nothing");
    // x264 lays one frame's NAL units out back to back.
    return {nals[0].p_payload, nals[0].p_payload + size};
  }
};

struct Burst {
  std::size_t frame_bytes = 0;
  std::size_t packets = 0;
  std::size_t wire_bytes = 0;
  std::size_t most_in_1ms = 0;
  std::size_t most_in_5ms = 0;
  std::size_t longest_run = 0;
  microseconds took{0};
};

std::size_t most_within(const std::vector<Arrival>& a, microseconds window) {
  std::size_t best = 0;
  std::size_t sum = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sum += a[i].size;
    while (a[i].at - a[first].at >= window) sum -= a[first++].size;
    best = std::max(best, sum);
  }
  return best;
}

// One second of stream, then a forced IDR; `stream` is encoded at one rate, the key frame
// possibly at another, and the estimate is held at `estimate` throughout.
Burst key_frame(const std::vector<Bytes>& stream, const Bytes& key, double estimate) {
  Session s(estimate, false);
  std::vector<Arrival> arrivals;
  s.viewer.arrivals = &arrivals;
  auto at = s.now;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    s.run_until(at);
    s.write(i, stream[i]);
    at += kFrameInterval;
  }
  s.run_until(at);
  arrivals.clear();
  const Instant written = s.now;
  s.write(stream.size(), key);
  s.run_until(s.now + 5s);
  // Earlier frames may still be leaving; the key frame's packets carry the newest RTP
  // timestamp (they start at a random offset, so newest is all that can be said).
  std::vector<Arrival> frame;
  std::optional<std::uint32_t> newest;
  for (const auto& a : arrivals) {
    if (a.payload_type != kH264Type) continue;
    frame.push_back(a);
    if (!newest || static_cast<std::int32_t>(a.timestamp - *newest) > 0) newest = a.timestamp;
  }
  std::erase_if(frame, [&](const Arrival& a) { return a.timestamp != *newest; });
  Burst b;
  b.frame_bytes = key.size();
  b.packets = frame.size();
  for (const auto& a : frame) b.wire_bytes += a.size;
  b.most_in_1ms = most_within(frame, 1ms);
  b.most_in_5ms = most_within(frame, 5ms);
  std::size_t run = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    run = i > 0 && frame[i].at == frame[i - 1].at ? run + 1 : 1;
    b.longest_run = std::max(b.longest_run, run);
  }
  b.took = std::chrono::duration_cast<microseconds>(frame.back().at - written);
  return b;
}

std::vector<Bytes> encode_stream(Picture kind, double session_bitrate, std::size_t frames) {
  Encoder e(static_cast<int>(session_bitrate * kEncoderShare / 1000));
  std::vector<Bytes> out;
  for (std::size_t i = 0; i <= frames; ++i) {
    out.push_back(e.encode(kind, static_cast<std::uint32_t>(i), i == 0 || i == frames));
  }
  return out;
}

std::string thousands(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string s;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
    s += digits[i];
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (seconds <= 0 || rounds <= 0 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: rtc_send_bench [--seconds N] [--rounds N]\n");
    return 64;
  }
  (void)rtc::init();
#ifndef NDEBUG
  std::printf("not a Release build: the CPU figures below say little\n");
#endif

  std::printf("send path, CPU time per 1,000 packets (no target set; %d s of 12 Mbit/s video):\n",
              seconds);
  std::vector<double> stack;
  std::vector<double> process;
  for (int i = 0; i < rounds; ++i) {
    const auto r = cpu_round(seconds);
    stack.push_back(r.stack_ms);
    process.push_back(r.process_ms);
    std::printf(
        "  round %d: stack %.2f ms, whole process %.2f ms (with the viewer's decryption and "
        "feedback); %s packets, %.0f packets/s at an estimate of %.1f Mbit/s; CPU/wall %.2f\n",
        i + 1, r.stack_ms, r.process_ms, thousands(r.packets).c_str(), r.packets_per_second,
        r.estimate / 1e6, r.cpu_per_wall);
  }
  // Other work on the machine only ever adds time: the best round is the cleanest reading.
  std::sort(stack.begin(), stack.end());
  std::sort(process.begin(), process.end());
  std::printf(
      "  stack: best %.2f ms, median %.2f ms; whole process: best %.2f ms, median %.2f ms\n",
      stack.front(), stack[stack.size() / 2], process.front(), process[process.size() / 2]);

  std::printf(
      "1920x1080 key frame after 1 s of stream, estimate held (no target set; bytes are SRTP "
      "datagrams, IP and UDP headers not counted; back to back: leaving at the same instant; "
      "noise in 8x8 squares):\n");
  struct Case {
    Picture picture;
    double encoded_at;
    double estimate;
  };
  const Case cases[] = {
      {Picture::noise, 12e6, 12e6},  {Picture::noise, 2e6, 2e6},  {Picture::noise, 12e6, 2e6},
      {Picture::screen, 12e6, 12e6}, {Picture::screen, 2e6, 2e6}, {Picture::screen, 12e6, 2e6},
  };
  std::map<std::pair<int, double>, std::vector<Bytes>> streams;
  for (const auto& c : cases) {
    auto& encoded = streams[{static_cast<int>(c.picture), c.encoded_at}];
    if (encoded.empty()) encoded = encode_stream(c.picture, c.encoded_at, kFps);
    // The stream before the key frame is encoded at the estimate, as the encoder would be;
    // only the key frame may come from a faster encoder (an estimate that just fell).
    auto& before = streams[{static_cast<int>(c.picture), c.estimate}];
    if (before.empty()) before = encode_stream(c.picture, c.estimate, kFps);
    const std::vector<Bytes> stream(before.begin(), before.end() - 1);
    const auto b = key_frame(stream, encoded.back(), c.estimate);
    std::printf(
        "  %-6s encoded for %2.0f Mbit/s, paced at %2.0f Mbit/s: frame %s B in %zu packets "
        "(%s B sent); most in 1 ms %s B, in 5 ms %s B; longest back-to-back run %zu packets; "
        "left in %.1f ms\n",
        c.picture == Picture::noise ? "noise" : "screen", c.encoded_at / 1e6, c.estimate / 1e6,
        thousands(b.frame_bytes).c_str(), b.packets, thousands(b.wire_bytes).c_str(),
        thousands(b.most_in_1ms).c_str(), thousands(b.most_in_5ms).c_str(), b.longest_run,
        static_cast<double>(b.took.count()) / 1e3);
  }
  return 0;
}
