// The daemon's side of a live session, reduced to what an interop test needs: it answers an
// offer read from stdin, streams an x264-encoded synthetic picture whose frame counter is drawn
// as blocks into the luma plane, sends a byte on "tick" every second and echoes what arrives on
// "input". The SDP exchange is line based: the offer's lines up to a line ".", then the answer's
// lines up to ".". Progress goes to stderr. It exits on its own when stdin closes, when the peer
// stays unreachable, on a fatal error, or after --seconds.
//
// The encoder's bitrate follows the stack's bandwidth estimate, and the picture below the counter
// is noise that changes every frame, so that what is sent depends on what the estimate allows.
// --drop discards that percentage of outgoing RTP datagrams at random, for kernels whose
// traffic control cannot. --max-kbps lifts the encoder's ceiling, for benchmarks that need the
// estimate to climb past what the tests' small pictures would ever send.
//
// Usage: rtc_peer_harness --bind ADDRESS [--seconds N] [--fps N] [--width N --height N]
//                         [--drop PERCENT] [--start-kbps N] [--max-kbps N]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtc/rtc.hpp"
#include "session_x264.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// The counter's 16 bits, most significant first, as blocks of a sixteenth of the width and 40
// rows across the top of the picture.
constexpr int kBits = 16;
constexpr int kBlockHeight = 40;
// Noise is drawn in squares this large: per-pixel noise would defeat the encoder at any rate.
constexpr int kNoiseBlock = 8;
// The encoder aims a little below the estimate, leaving room for retransmissions and for its
// own overshoot.
constexpr double kEncoderShare = 0.85;
constexpr int kMinKbps = 150;
constexpr int kMaxKbps = 8000;
constexpr int kInitialKbps = 800;
constexpr double kDesiredBitrate = 12'000'000;
constexpr auto kKeyframeSpacing = std::chrono::milliseconds(300);

void log(const std::string& line) {
  std::fprintf(stderr, "[harness] %s\n", line.c_str());
}

struct Encoder {
  int width = 320;
  int height = 240;
  x264_t* handle = nullptr;
  x264_picture_t picture{};
  int kbps = kInitialKbps;
  int max_kbps = kMaxKbps;

  bool open(int fps) {
    x264_param_t param;
    if (!session_x264_params(param, width, height, fps, kbps)) return false;
    handle = x264_encoder_open(&param);
    if (handle == nullptr) return false;
    return x264_picture_alloc(&picture, X264_CSP_I420, width, height) == 0;
  }

  // Returns whether the rate changed.
  bool set_bitrate(double bits_per_second) {
    const int wanted =
        std::clamp(static_cast<int>(bits_per_second * kEncoderShare / 1000), kMinKbps, max_kbps);
    if (wanted == kbps) return false;
    x264_param_t param;
    x264_encoder_parameters(handle, &param);
    param.rc.i_bitrate = wanted;
    param.rc.i_vbv_max_bitrate = wanted;
    param.rc.i_vbv_buffer_size = wanted / 2;
    if (x264_encoder_reconfig(handle, &param) != 0) return false;
    kbps = wanted;
    return true;
  }

  ~Encoder() {
    if (handle != nullptr) {
      x264_picture_clean(&picture);
      x264_encoder_close(handle);
    }
  }

  void draw(std::uint32_t counter) {
    std::uint8_t* y = picture.img.plane[0];
    const int stride = picture.img.i_stride[0];
    const int block_width = width / kBits;
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        std::uint8_t value;
        if (row < kBlockHeight) {
          const int bit = kBits - 1 - col / block_width;
          value = ((counter >> bit) & 1) != 0 ? 235 : 16;
        } else {
          // A bar sweeping across the lower part makes the picture move.
          const int bar = static_cast<int>(counter * 4 % static_cast<std::uint32_t>(width));
          // Noise that changes with every frame leaves the encoder nothing to predict from, so
          // the picture's quality (and size) is whatever the bitrate buys.
          const auto noise =
              (static_cast<std::uint32_t>(row / kNoiseBlock) * 7919u +
               static_cast<std::uint32_t>(col / kNoiseBlock) * 104729u + counter * 15485863u) *
              2654435761u;
          value = (col >= bar && col < bar + 24) ? 200
                  : row >= height / 2            ? static_cast<std::uint8_t>(noise >> 24)
                                                 : static_cast<std::uint8_t>(60 + row / 8);
        }
        y[row * stride + col] = value;
      }
    }
    for (int plane = 1; plane < 3; ++plane) {
      std::memset(picture.img.plane[plane], 128,
                  static_cast<std::size_t>(picture.img.i_stride[plane] * height / 2));
    }
  }

  std::vector<std::uint8_t> encode(std::uint32_t counter, bool keyframe) {
    draw(counter);
    picture.i_pts = counter;
    picture.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(handle, &nals, &count, &picture, &out);
    if (size <= 0) return {};
    return {nals[0].p_payload, nals[0].p_payload + size};
  }
};

rtc::SocketAddr to_addr(const asio::ip::udp::endpoint& e) {
  return {e.address(), e.port()};
}

std::optional<std::string> read_block(std::istream& in) {
  std::string text;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == ".") return text;
    text += line + "\r\n";
  }
  return std::nullopt;
}

struct Options {
  std::string bind;
  int seconds = 25;
  int fps = 30;
  int width = 320;
  int height = 240;
  double drop = 0;  // percent
  double start_bitrate = 1'500'000;
  int max_kbps = kMaxKbps;
};

bool is_rtp(const std::vector<std::uint8_t>& d) {
  // RTCP's packet types 192 to 223 share the first byte's version bits with RTP.
  return d.size() >= 12 && (d[0] & 0xC0) == 0x80 && (d[1] < 192 || d[1] > 223);
}

int run(const Options& options) {
  const std::string& bind = options.bind;
  const int seconds = options.seconds;
  const int fps = options.fps;
  std::mt19937 rng{std::random_device{}()};
  std::bernoulli_distribution dropped{options.drop / 100.0};
  std::uint64_t drops = 0;
  if (auto ok = rtc::init(); !ok) log("init: " + ok.error());
  const auto started = Clock::now();
  rtc::RtcConfig config;
  config.stats_interval = std::chrono::seconds(1);
  config.initial_bitrate = options.start_bitrate;
  auto created = rtc::Rtc::create(config, started, std::chrono::system_clock::now());
  if (!created) {
    log("create: " + created.error());
    return 1;
  }
  rtc::Rtc peer = std::move(*created);

  asio::io_context io;
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(bind, ec);
  if (ec) {
    log("bad address " + bind);
    return 1;
  }
  socket.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
  socket.bind({address, 0}, ec);
  if (ec) {
    log("bind: " + ec.message());
    return 1;
  }
  socket.non_blocking(true);
  const auto local = to_addr(socket.local_endpoint());
  if (auto ok = peer.add_local_candidate(local); !ok) {
    log("candidate: " + ok.error());
    return 1;
  }

  auto offer = read_block(std::cin);
  if (!offer) {
    log("no offer");
    return 1;
  }
  auto answer = peer.accept_offer(*offer);
  if (!answer) {
    std::cout << "ERROR " << answer.error() << "\n.\n" << std::flush;
    return 1;
  }
  std::cout << *answer << ".\n" << std::flush;
  log(fmt::format("answered; listening on {}:{}", local.ip.to_string(), local.port));

  Encoder encoder;
  encoder.width = options.width;
  encoder.height = options.height;
  encoder.max_kbps = options.max_kbps;
  if (!encoder.open(fps)) {
    log("x264 would not open");
    return 1;
  }

  const auto deadline = started + std::chrono::seconds(seconds);
  const auto frame_interval = std::chrono::microseconds(1'000'000 / fps);
  std::optional<std::string> video_mid;
  std::optional<std::uint8_t> payload_type;
  std::optional<std::uint16_t> input_id;
  std::optional<std::uint16_t> tick_id;
  bool connected = false;
  bool want_keyframe = true;
  bool keyframe_wanted = false;
  // The clock's epoch, long past, rather than an optional: g++ 12 sees the latter as maybe
  // uninitialised in optimised builds.
  Clock::time_point last_keyframe{};
  // max() while the peer is reachable: an optional here trips g++ 12's -Wmaybe-uninitialized
  // in optimised builds.
  auto unreachable_since = Clock::time_point::max();
  std::optional<Clock::time_point> stream_start;
  std::uint32_t frame = 0;
  auto next_frame = Clock::now();
  auto next_tick = Clock::now();
  bool stdin_open = true;
  std::vector<std::uint8_t> buffer(2000);
  std::size_t largest = 0;

  for (;;) {
    // Drain everything the stack wants done.
    Clock::time_point wake;
    for (;;) {
      auto output = peer.poll_output();
      if (!output) {
        log("fatal: " + output.error());
        return 2;
      }
      if (auto* t = std::get_if<rtc::Transmit>(&*output)) {
        const auto& d = t->datagram;
        if (d.bytes.size() > largest) {
          largest = d.bytes.size();
          log(fmt::format("largest datagram {}", largest));
        }
        if (options.drop > 0 && is_rtp(d.bytes) && dropped(rng)) {
          ++drops;
          continue;
        }
        socket.send_to(asio::buffer(d.bytes), {d.destination.ip, d.destination.port}, 0, ec);
        continue;
      }
      if (auto* timeout = std::get_if<rtc::Timeout>(&*output)) {
        wake = timeout->at;
        break;
      }
      const auto& event = std::get<rtc::Event>(*output);
      if (std::holds_alternative<rtc::events::Connected>(event)) {
        connected = true;
        want_keyframe = true;
        peer.set_desired_bitrate(kDesiredBitrate);
        log("connected");
      } else if (auto* s = std::get_if<rtc::events::IceConnectionStateChange>(&event)) {
        log(fmt::format("ice {}", rtc::to_string(s->state)));
        if (s->state == rtc::IceConnectionState::disconnected) {
          if (unreachable_since == Clock::time_point::max()) unreachable_since = Clock::now();
        } else if (s->state == rtc::IceConnectionState::connected ||
                   s->state == rtc::IceConnectionState::completed) {
          unreachable_since = Clock::time_point::max();
        }
      } else if (auto* m = std::get_if<rtc::events::MediaAdded>(&event)) {
        auto writer = peer.writer(m->mid);
        if (!writer) {
          log("no writer for mid");
          return 2;
        }
        for (const auto& p : writer->payload_params()) {
          if (p.codec == "H264" && p.packetization_mode == 1) {
            video_mid = m->mid;
            payload_type = p.payload_type;
            break;
          }
        }
        log(fmt::format("media added {} pt {}", m->mid, payload_type.value_or(0)));
      } else if (auto* o = std::get_if<rtc::events::ChannelOpen>(&event)) {
        log(fmt::format("channel open {} {}", o->id, o->label));
        if (o->label == "input") input_id = o->id;
        if (o->label == "tick") tick_id = o->id;
      } else if (auto* d = std::get_if<rtc::events::ChannelData>(&event)) {
        const std::string text(d->bytes.begin(), d->bytes.end());
        log(fmt::format("data on {} ({}, {} bytes): {}", d->id, d->binary ? "binary" : "text",
                        d->bytes.size(), d->binary ? "" : text));
        if (input_id && d->id == *input_id) {
          if (auto ch = peer.channel(*input_id)) {
            auto ok = d->binary ? ch->write_binary(d->bytes) : ch->write_text("echo:" + text);
            if (!ok) log("echo failed: " + ok.error());
          }
        }
      } else if (auto* k = std::get_if<rtc::events::KeyframeRequest>(&event)) {
        // As the session's encoder does, requests within 300 ms of the last key frame wait:
        // a viewer on a lossy path asks again and again while the first one is on its way.
        keyframe_wanted = true;
        log(fmt::format("keyframe request {}",
                        k->kind == rtc::KeyFrameMethod::Pli ? "PLI" : "FIR"));
      } else if (auto* st = std::get_if<rtc::events::EgressStats>(&event)) {
        log(fmt::format(
            "stats frames {} packets {} bytes {} nacks {} plis {} retransmitted {} loss {:.3f} "
            "rtt {} dropped {}",
            st->frames_sent, st->packets_sent, st->bytes_sent, st->nack_count, st->pli_count,
            st->retransmitted_packets, st->loss.value_or(-1), st->rtt ? st->rtt->count() : -1,
            drops));
      } else if (auto* b = std::get_if<rtc::events::EgressBitrateEstimate>(&event)) {
        static constexpr const char* kinds[] = {"initial", "remb", "transport_cc"};
        log(fmt::format("bitrate estimate {:.0f} {}", b->bitrate,
                        kinds[static_cast<int>(b->kind)]));
        if (encoder.handle != nullptr && encoder.set_bitrate(b->bitrate)) {
          log(fmt::format("encoder bitrate {} kbit/s", encoder.kbps));
        }
      }
    }

    auto now = Clock::now();
    if (now >= deadline) {
      log("time is up");
      return 0;
    }
    if (unreachable_since != Clock::time_point::max() &&
        now - unreachable_since > std::chrono::seconds(5)) {
      log("peer gone");
      return 3;
    }
    const bool streaming = connected && video_mid && payload_type;
    auto until = std::min(wake, deadline);
    if (streaming) until = std::min(until, next_frame);
    if (connected && tick_id) until = std::min(until, next_tick);

    pollfd fds[2] = {{socket.native_handle(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const auto wait_ms = std::max<long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
    ::poll(fds, stdin_open ? 2 : 1, static_cast<int>(wait_ms));
    now = Clock::now();

    if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char c[256];
      if (::read(STDIN_FILENO, c, sizeof c) <= 0) {
        log("stdin closed");
        return 0;
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      for (;;) {
        asio::ip::udp::endpoint from;
        const auto n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) break;
        const rtc::Received received{now, to_addr(from), local, rtc::ByteView(buffer.data(), n)};
        if (peer.accepts(received)) (void)peer.handle_input(received);
      }
    }
    if (now >= wake) (void)peer.handle_input(rtc::TimedOut{now});

    if (streaming && now >= next_frame) {
      if (!stream_start) stream_start = now;
      if (keyframe_wanted && now - last_keyframe >= kKeyframeSpacing) {
        keyframe_wanted = false;
        want_keyframe = true;
      }
      const bool key = want_keyframe;
      auto au = encoder.encode(frame, key);
      if (!au.empty()) {
        auto writer = peer.writer(*video_mid);
        if (!writer) {
          log("writer vanished");
          return 2;
        }
        const auto media_time = static_cast<std::uint64_t>(frame) * 90'000 / fps;
        // Encoding takes a while: the frame's first packets leave now, not when the stack
        // last heard from us.
        auto ok = writer->write(*payload_type, std::chrono::system_clock::now(), media_time, au,
                                Clock::now());
        if (!ok) {
          log("write failed: " + ok.error());
          return 2;
        }
        if (key) {
          want_keyframe = false;
          last_keyframe = now;
        }
      }
      ++frame;
      next_frame += frame_interval;
      if (next_frame < now) next_frame = now + frame_interval;
    }
    if (connected && tick_id && now >= next_tick) {
      if (auto ch = peer.channel(*tick_id)) {
        const std::uint8_t zero = 0;
        if (ch->write_binary(rtc::ByteView(&zero, 1))) log("tick sent");
      }
      next_tick = now + std::chrono::seconds(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bind") o.bind = argv[i + 1];
    if (flag == "--seconds") o.seconds = std::stoi(argv[i + 1]);
    if (flag == "--fps") o.fps = std::stoi(argv[i + 1]);
    if (flag == "--width") o.width = std::stoi(argv[i + 1]);
    if (flag == "--height") o.height = std::stoi(argv[i + 1]);
    if (flag == "--drop") o.drop = std::stod(argv[i + 1]);
    if (flag == "--start-kbps") o.start_bitrate = std::stod(argv[i + 1]) * 1000;
    if (flag == "--max-kbps") o.max_kbps = std::stoi(argv[i + 1]);
  }
  if (o.bind.empty() || o.seconds <= 0 || o.fps <= 0 || o.fps > 120 || o.width < 64 ||
      o.width % kBits != 0 || o.height < 2 * kBlockHeight || o.height % 2 != 0 || o.drop < 0 ||
      o.drop > 100 || o.start_bitrate < 100'000 || o.max_kbps < kMinKbps) {
    std::fprintf(stderr,
                 "usage: rtc_peer_harness --bind ADDRESS [--seconds N] [--fps N] "
                 "[--width N --height N] [--drop PERCENT] [--start-kbps N] [--max-kbps N]\n");
    return 64;
  }
  return run(o);
}
