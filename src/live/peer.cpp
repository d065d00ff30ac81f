#include "live/peer.hpp"

#include <array>
#include <cmath>
#include <random>

#include "live/clipboard.hpp"
#include "live/messages.hpp"
#include "rt/out.hpp"
#include "rt/runtime.hpp"
#include "service/net.hpp"

namespace session {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kDesiredBitrate = 12'000'000;
constexpr auto kPhoneGone = 15s;
constexpr std::size_t kReceiveBuffer = 2000;
constexpr auto kHungEncode = 2s;

rtc::SocketAddr to_addr(const asio::ip::udp::endpoint& e) {
  return {e.address(), e.port()};
}

// A periodic timer whose first tick is now; ticks missed while the loop was busy come back
// to back.
struct Ticker {
  Clock::duration period;
  Instant next;
  bool due(Instant now) const { return now >= next; }
  void take() { next += period; }
};

}  // namespace

std::uint64_t target_bitrate(double estimate) {
  const double rounded = std::ceil(estimate) * 0.85;
  std::uint64_t bps = rounded <= 0        ? 0
                      : rounded >= 1.8e19 ? UINT64_MAX
                                          : static_cast<std::uint64_t>(rounded);
  return std::clamp<std::uint64_t>(bps, 500'000, kTopBitrate);
}

std::uint64_t media_time(Instant captured, Instant started) {
  if (captured <= started) return 0;
  const auto d = captured - started;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
  const std::uint64_t us = static_cast<std::uint64_t>(secs.count()) * 1'000'000 +
                           static_cast<std::uint64_t>(nanos) / 1000;
  // us × 9 ÷ 100 without overflowing for long sessions.
  return us / 100 * 9 + us % 100 * 9 / 100;
}

bool Peer::tell_phone(const std::string& message) {
  if (!input || !connected) return false;
  auto ch = rtc.channel(*input);
  return ch && ch->write_text(message).has_value();
}

std::expected<void, std::string> Peer::on_event(rtc::Event event) {
  auto& st = *stats;
  if (std::holds_alternative<rtc::events::Connected>(event)) {
    rtc.set_desired_bitrate(kDesiredBitrate);
    connected = true;
    need_keyframe = true;
    st.keyframe_wanted.store(true);
    rt::log("[session] phone connected");
  } else if (auto* ice = std::get_if<rtc::events::IceConnectionStateChange>(&event)) {
    using S = rtc::IceConnectionState;
    if (ice->state == S::connected || ice->state == S::completed) {
      if (unreachable_since) {
        unreachable_since.reset();
        st.keyframe_wanted.store(true);
        rt::log("[session] phone back");
      }
    } else if (ice->state == S::disconnected) {
      if (!unreachable_since) unreachable_since = Clock::now();
      rt::log("[session] phone unreachable, waiting up to {}s", kPhoneGone.count());
    }
  } else if (auto* m = std::get_if<rtc::events::MediaAdded>(&event)) {
    auto writer = rtc.writer(m->mid);
    if (!writer) return std::unexpected("no writer for mid");
    // The writer lists only what the phone offered for this media, in the answer's order.
    for (const auto& p : writer->payload_params()) {
      if (p.codec == "H264" && p.packetization_mode == 1) {
        video = std::pair{m->mid, p.payload_type};
        return {};
      }
    }
    return std::unexpected("viewer offered no H.264 packetization-mode=1");
  } else if (auto* o = std::get_if<rtc::events::ChannelOpen>(&event)) {
    if (o->label == "tick") tick = o->id;
    if (o->label == "input") {
      input = o->id;
      // A new channel starts without a focus, so the current one is told again.
      std::lock_guard g(focus->mu);
      focus->focus.reset();
    }
    rt::log("[session] channel open: {}", o->label);
  } else if (auto* d = std::get_if<rtc::events::ChannelData>(&event)) {
    if (tick && d->id == *tick) return {};
    if (input && d->id == *input) {
      on_input(d->bytes);
      return {};
    }
    rt::log("[session] data on unexpected channel {} (input={})", d->id,
            input ? fmt::format("Some({})", *input) : std::string("None"));
  } else if (auto* s = std::get_if<rtc::events::EgressStats>(&event)) {
    st.nacks.store(s->nack_count);
    st.plis.store(s->pli_count);
    st.loss_permille.store(s->loss ? static_cast<std::uint64_t>(*s->loss * 1000) : 0);
    st.rtt_ms.store(
        s->rtt ? static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(*s->rtt).count())
               : 0);
  } else if (auto* b = std::get_if<rtc::events::EgressBitrateEstimate>(&event)) {
    if (b->kind == rtc::BitrateEstimateKind::transport_cc)
      st.target_bps.store(target_bitrate(b->bitrate));
  } else if (std::holds_alternative<rtc::events::KeyframeRequest>(event)) {
    st.keyframe_wanted.store(true);
  }
  return {};
}

std::expected<void, std::string> Peer::write(const capture::Frame& frame) {
  if (!video || !connected) return {};
  if (need_keyframe) {
    if (!frame.keyframe) {
      stats->keyframe_wanted.store(true);
      return {};
    }
    need_keyframe = false;
  }
  const auto ticks = media_time(frame.captured, started);
  auto writer = rtc.writer(video->first);
  if (!writer) return std::unexpected("writer vanished");
  const auto now = Clock::now();
  const auto wall = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        now - std::min(now, frame.captured));
  auto ok = writer->write(video->second, wall, ticks, rtc::ByteView(*frame.data), now);
  if (!ok) return std::unexpected(ok.error());
  stats->sent.fetch_add(1);
  last_write = now;
  return {};
}

void Peer::on_input(const rtc::Bytes& bytes) {
  auto read = protocol::read_input(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!read) {
    rt::log("[session] bad input message: {}", read.error());
    return;
  }
  auto& m = *read;
  if (auto* p = std::get_if<protocol::InputMessage::Pointer>(&m.v)) {
    if (p->phase != protocol::PointerPhase::Move)
      rt::log("[input] {} {}", protocol::log_name(p->button), protocol::log_name(p->phase));
  } else if (auto* t = std::get_if<protocol::InputMessage::Text>(&m.v)) {
    rt::log("[input] typed {} chars", clipboard::char_count(t->s));
  } else if (auto* ps = std::get_if<protocol::InputMessage::Paste>(&m.v)) {
    rt::log("[input] pasted {} chars", clipboard::char_count(ps->s));
  } else if (auto* f = std::get_if<protocol::InputMessage::Fill>(&m.v)) {
    rt::log("[input] fill {}", protocol::log_name(f->field));
  } else if (std::holds_alternative<protocol::InputMessage::Login>(m.v)) {
    rt::log("[input] login");
  } else if (auto* k = std::get_if<protocol::InputMessage::KeyPress>(&m.v)) {
    rt::log("[input] key {}", protocol::log_name(k->k));
  }
  // The phone's 0..1 coordinates refer to the rectangle it sees.
  window::Target t = target;
  t.frame = region ? *region : window_frame->get();
  if (injector) (void)injector->send(std::move(m), std::move(t));
}

void Peer::announce_clipboard(std::uint64_t count) {
  if (tell_phone(protocol::clipboard_message(count)))
    rt::log("[clipboard] copied text on the shed ({} chars), told the phone", count);
}

rt::awaitable<void> Peer::run(std::unique_ptr<Peer> peer, std::shared_ptr<StopState> stop,
                              rt::Receiver<Control> control, rt::Receiver<capture::Frame> frames) {
  Peer& p = *peer;
  auto wake = stop->wake;
  control.also_notify(wake);
  frames.also_notify(wake);
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  const auto begin = Clock::now();
  std::array<Ticker, 4> tickers{Ticker{1s, begin}, Ticker{30ms, begin}, Ticker{120ms, begin},
                                Ticker{300ms, begin}};
  auto& [housekeeping, tick_timer, popup_timer, focus_timer] = tickers;
  std::mt19937 rng{std::random_device{}()};
  bool socket_armed = false;
  bool socket_ready = false;
  auto ready_flag = std::make_shared<std::atomic<bool>>(false);
  const auto local = to_addr(p.socket->local_endpoint());

  for (;;) {
    // 1. Drain the stack.
    Instant deadline;
    for (;;) {
      auto out = p.rtc.poll_output();
      if (!out) {
        rt::log("[session] {}", out.error());
        co_return;
      }
      if (auto* t = std::get_if<rtc::Transmit>(&*out)) {
        const auto& d = t->datagram;
        const asio::ip::udp::endpoint to{d.destination.ip, d.destination.port};
        rt::error_code ec;
        p.socket->send_to(asio::buffer(d.bytes), to, 0, ec);
        if (ec == asio::error::would_block)
          co_await p.socket->async_send_to(asio::buffer(d.bytes), to,
                                           asio::as_tuple(rt::use_awaitable));
        continue;
      }
      if (auto* timeout = std::get_if<rtc::Timeout>(&*out)) {
        deadline = timeout->at;
        break;
      }
      if (auto handled = p.on_event(std::get<rtc::Event>(std::move(*out))); !handled) {
        rt::log("[session] {}", handled.error());
        co_return;
      }
    }

    // 2. Wait until one of the nine sources is ready, then take one, fairly.
    int chosen = -1;
    std::optional<Control> command;
    std::optional<capture::Frame> frame;
    for (;;) {
      const auto now = Clock::now();
      socket_ready = ready_flag->exchange(false) || socket_ready;
      const int first = static_cast<int>(rng() % 9);
      for (int k = 0; k < 9 && chosen < 0; ++k) {
        const int i = (first + k) % 9;
        switch (i) {
          case 0:
            if (stop->fired.load()) chosen = i;
            break;
          case 1:
            if ((command = control.try_recv())) chosen = i;
            break;
          case 2:
            if ((frame = frames.try_recv())) chosen = i;
            break;
          case 3:
            if (socket_ready) chosen = i;
            break;
          case 4:
            if (tick_timer.due(now)) chosen = i;
            break;
          case 5:
            if (popup_timer.due(now)) chosen = i;
            break;
          case 6:
            if (focus_timer.due(now)) chosen = i;
            break;
          case 7:
            if (now >= deadline) chosen = i;
            break;
          case 8:
            if (housekeeping.due(now)) chosen = i;
            break;
        }
      }
      if (chosen >= 0) break;
      if (!socket_armed) {
        socket_armed = true;
        p.socket->async_wait(asio::ip::udp::socket::wait_read,
                             [ready_flag, wake](const rt::error_code& ec) {
                               if (ec == asio::error::operation_aborted) return;
                               ready_flag->store(true);
                               wake->notify();
                             });
      }
      auto until = deadline;
      for (const auto& t : tickers) until = std::min(until, t.next);
      co_await wake->wait_until(until);
      if (ready_flag->load()) socket_armed = false;
    }

    // 3. The chosen source's work.
    switch (chosen) {
      case 0:
        co_return;
      case 1: {
        auto& c = *command;
        if (auto* sw = std::get_if<Control::Switch>(&c.v)) {
          auto outcome = co_await p.switch_to(sw->choice, std::nullopt);
          sw->reply.send(std::move(outcome));
        } else if (auto* cl = std::get_if<Control::Clipboard>(&c.v)) {
          p.announce_clipboard(cl->len);
        } else if (auto* n = std::get_if<Control::Notice>(&c.v)) {
          p.tell_phone(protocol::notice_message(n->text));
        } else if (auto* f = std::get_if<Control::Filled>(&c.v)) {
          p.tell_phone(protocol::filled_message(f->password));
        }
        break;
      }
      case 2:
        if (auto ok = p.write(*frame); !ok) {
          rt::log("[session] write failed: {}", ok.error());
          co_return;
        }
        break;
      case 3: {
        socket_ready = false;
        asio::ip::udp::endpoint from;
        rt::error_code ec;
        const auto n = p.socket->receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) {
          // Nothing more waiting: the next wait arms the socket again.
          socket_armed = false;
          break;
        }
        // More datagrams may wait behind this one; the socket stays ready until a read finds
        // none.
        socket_ready = true;
        const rtc::Received received{Clock::now(), to_addr(from), local,
                                     rtc::ByteView(buffer.data(), n)};
        if (p.rtc.accepts(received)) (void)p.rtc.handle_input(received);
        break;
      }
      case 4:
        tick_timer.take();
        if (p.tick && p.connected && p.tick_enabled && Clock::now() - p.last_write >= 30ms) {
          if (auto ch = p.rtc.channel(*p.tick)) {
            const std::uint8_t zero = 0;
            (void)ch->write_binary(rtc::ByteView(&zero, 1));
          }
        }
        break;
      case 5:
        popup_timer.take();
        if (p.target.id != 0 && p.connected && !net::flag("app_capture", false))
          co_await p.follow_popups();
        break;
      case 6:
        focus_timer.take();
        if (p.input && p.connected) co_await p.follow_focus();
        break;
      case 7:
        (void)p.rtc.handle_input(rtc::TimedOut{Clock::now()});
        break;
      case 8: {
        housekeeping.take();
        const auto now = Clock::now();
        if (p.unreachable_since && now - *p.unreachable_since > kPhoneGone) {
          rt::log("[session] phone gone");
          co_return;
        }
        if (p.connected) stats::Stats::report(*p.stats);
        stats::refresh_test_flags(*p.stats);
        co_await p.check_encoder(now);
        if (p.target.id != 0) co_await p.follow_moves();
        break;
      }
    }
  }
}

rt::awaitable<void> Peer::check_encoder(Instant now) {
  if (!capture.pipeline) co_return;
  const auto value = capture.pipeline->encode_started.load();
  if (value == 0) co_return;
  const auto hung = (now - capture.pipeline->started) - std::chrono::milliseconds(value - 1);
  if (hung < kHungEncode) co_return;
  if (stats->encoder_restarts.fetch_add(1) >= 1) stats->hardware_failed.store(true);
  protocol::TargetChoice again;
  if (target.id != 0)
    again.window = target.id;
  else
    again.screen = true;
  auto ok = co_await switch_to(again, region);
  if (ok)
    rt::log("[encode] restarted (encode call hung {:.1f} s; new capture); {} encoder",
            std::chrono::duration<double>(hung).count(),
            stats->hardware_failed.load() ? "software" : "hardware");
  else
    rt::log("[encode] restart after hung encode failed: {}", ok.error());
}

}  // namespace session
