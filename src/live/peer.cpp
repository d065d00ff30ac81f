#include "live/peer.hpp"

#include <array>
#include <cmath>
#include <random>
#include <span>

#include "core/net.hpp"
#include "live/bitrate.hpp"
#include "live/clipboard.hpp"
#include "live/messages.hpp"
#include "rt/out.hpp"
#include "rt/runtime.hpp"

namespace session {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kDesiredBitrate = kMaxBitrate;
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
  return std::clamp<std::uint64_t>(bps, kMinBitrate, kMaxBitrate);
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

bool Peer::admit(const capture::Frame& frame) {
  if (!video || !connected) return false;
  // A replaced capture's frames, late in the channel, would break the new picture the phone
  // decodes from the new capture's key frame on.
  if (!capture.pipeline || frame.capture != capture.pipeline->id) return false;
  if (need_keyframe) {
    if (!frame.keyframe) {
      stats->keyframe_wanted.store(true);
      return false;
    }
    need_keyframe = false;
  }
  return true;
}

std::expected<void, std::string> Peer::write(const capture::Frame& frame) {
  if (!admit(frame)) return {};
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
  // The phone's 0..1 coordinates refer to the rectangle it sees: the region where a display's
  // crop shows it, else the window (also a window shown alone in place of a region no display
  // holds).
  window::Target t = target;
  t.frame = region && capture.params.region ? *region : window_frame->get();
  if (injector) (void)injector->send(std::move(m), std::move(t));
}

void Peer::announce_clipboard(std::uint64_t count) {
  if (tell_phone(protocol::clipboard_message(count)))
    rt::log("[clipboard] copied text on the shed ({} chars), told the phone", count);
}

namespace {

// The loop's nine sources. At each wait they are polled starting from a randomly chosen one
// and wrapping around, so that none starves the others; the first ready one is taken.
enum class Source {
  stop,           // the stop channel fired, or its sender is gone
  control,        // a command from the registry, the injector or the clipboard watcher
  frame,          // an encoded frame from the capture
  datagram,       // the socket is readable
  tick,           // 30 ms: the keep-alive byte
  popups,         // 120 ms: follow popups
  focus,          // 300 ms: follow the focused field
  stack_timeout,  // the stack's own deadline
  housekeeping,   // 1 s
};
constexpr int kSourceCount = 9;

// What the loop waits on between turns, and what the taken source carried.
struct Sources {
  std::shared_ptr<StopState> stop;
  rt::Receiver<Control> control;
  rt::Receiver<capture::Frame> frames;
  std::shared_ptr<rt::Notify> wake;
  // Set by the socket's readiness wait; `readable` stays set while reads find datagrams.
  std::shared_ptr<std::atomic<bool>> socket_signalled = std::make_shared<std::atomic<bool>>(false);
  bool socket_armed = false;
  bool readable = false;
  Ticker tick_timer, popup_timer, focus_timer, housekeeping;
  Instant stack_deadline;
  std::mt19937 rng{std::random_device{}()};
  std::optional<Control> command;
  std::optional<capture::Frame> frame;

  Sources(std::shared_ptr<StopState> s, rt::Receiver<Control> c, rt::Receiver<capture::Frame> f,
          Instant begin)
      : stop(std::move(s)),
        control(std::move(c)),
        frames(std::move(f)),
        wake(stop->wake),
        tick_timer{30ms, begin},
        popup_timer{120ms, begin},
        focus_timer{300ms, begin},
        housekeeping{1s, begin} {
    control.also_notify(wake);
    frames.also_notify(wake);
  }

  // Whether `s` is ready now; a ready channel's item is taken into `command` or `frame`.
  bool ready(Source s, Instant now) {
    switch (s) {
      case Source::stop:
        return stop->fired.load();
      case Source::control:
        return (command = control.try_recv()).has_value();
      case Source::frame:
        return (frame = frames.try_recv()).has_value();
      case Source::datagram:
        return readable;
      case Source::tick:
        return tick_timer.due(now);
      case Source::popups:
        return popup_timer.due(now);
      case Source::focus:
        return focus_timer.due(now);
      case Source::stack_timeout:
        return now >= stack_deadline;
      case Source::housekeeping:
        return housekeeping.due(now);
    }
    return false;
  }

  std::optional<Source> take_ready(Instant now) {
    const int first = static_cast<int>(rng() % kSourceCount);
    for (int k = 0; k < kSourceCount; ++k) {
      const auto s = static_cast<Source>((first + k) % kSourceCount);
      if (ready(s, now)) return s;
    }
    return std::nullopt;
  }

  // Waits until a source is ready and takes it.
  rt::awaitable<Source> next(asio::ip::udp::socket& socket) {
    for (;;) {
      readable = socket_signalled->exchange(false) || readable;
      if (auto s = take_ready(Clock::now())) co_return *s;
      if (!socket_armed) {
        socket_armed = true;
        socket.async_wait(asio::ip::udp::socket::wait_read,
                          [flag = socket_signalled, wake = wake](const rt::error_code& ec) {
                            if (ec == asio::error::operation_aborted) return;
                            flag->store(true);
                            wake->notify();
                          });
      }
      auto until = stack_deadline;
      for (const auto* t : {&tick_timer, &popup_timer, &focus_timer, &housekeeping})
        until = std::min(until, t->next);
      co_await wake->wait_until(until);
      if (socket_signalled->load()) socket_armed = false;
    }
  }
};

}  // namespace

rt::awaitable<std::optional<Instant>> Peer::drain() {
  for (;;) {
    auto out = rtc.poll_output();
    if (!out) {
      rt::log("[session] {}", out.error());
      co_return std::nullopt;
    }
    if (auto* t = std::get_if<rtc::Transmit>(&*out)) {
      const auto& d = t->datagram;
      const asio::ip::udp::endpoint to{d.destination.ip, d.destination.port};
      rt::error_code ec;
      socket->send_to(asio::buffer(d.bytes), to, 0, ec);
      if (ec == asio::error::would_block)
        co_await socket->async_send_to(asio::buffer(d.bytes), to,
                                       asio::as_tuple(rt::use_awaitable));
      continue;
    }
    if (auto* timeout = std::get_if<rtc::Timeout>(&*out)) co_return timeout->at;
    if (auto handled = on_event(std::get<rtc::Event>(std::move(*out))); !handled) {
      rt::log("[session] {}", handled.error());
      co_return std::nullopt;
    }
  }
}

rt::awaitable<void> Peer::on_control(Control command) {
  if (auto* sw = std::get_if<Control::Switch>(&command.v)) {
    auto outcome = co_await switch_to(sw->choice, std::nullopt);
    sw->reply.send(std::move(outcome));
  } else if (auto* cl = std::get_if<Control::Clipboard>(&command.v)) {
    announce_clipboard(cl->len);
  } else if (auto* n = std::get_if<Control::Notice>(&command.v)) {
    tell_phone(protocol::notice_message(n->text));
  } else if (auto* f = std::get_if<Control::Filled>(&command.v)) {
    tell_phone(protocol::filled_message(f->password));
  }
}

bool Peer::on_frame(const capture::Frame& frame) {
  if (auto ok = write(frame); !ok) {
    rt::log("[session] write failed: {}", ok.error());
    return false;
  }
  return true;
}

bool Peer::on_datagram(std::span<std::uint8_t> buffer, const rtc::SocketAddr& local) {
  asio::ip::udp::endpoint from;
  rt::error_code ec;
  const auto n = socket->receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
  if (ec) return false;
  const rtc::Received received{Clock::now(), to_addr(from), local, rtc::ByteView(buffer.data(), n)};
  if (rtc.accepts(received)) (void)rtc.handle_input(received);
  return true;
}

void Peer::on_tick() {
  if (!tick || !connected || !tick_enabled || Clock::now() - last_write < 30ms) return;
  if (auto ch = rtc.channel(*tick)) {
    const std::uint8_t zero = 0;
    (void)ch->write_binary(rtc::ByteView(&zero, 1));
  }
}

rt::awaitable<void> Peer::on_popup_timer() {
  if (target.id != 0 && connected && !net::flag("app_capture", false)) co_await follow_popups();
}

rt::awaitable<void> Peer::on_focus_timer() {
  if (input && connected) co_await follow_focus();
}

void Peer::on_stack_timeout() {
  (void)rtc.handle_input(rtc::TimedOut{Clock::now()});
}

rt::awaitable<bool> Peer::on_housekeeping() {
  const auto now = Clock::now();
  if (unreachable_since && now - *unreachable_since > kPhoneGone) {
    rt::log("[session] phone gone");
    co_return false;
  }
  if (connected) stats::Stats::report(*stats);
  stats::refresh_test_flags(*stats);
  co_await check_encoder(now);
  if (target.id != 0) co_await follow_moves();
  co_return true;
}

rt::awaitable<void> Peer::run(std::unique_ptr<Peer> peer, std::shared_ptr<StopState> stop,
                              rt::Receiver<Control> control, rt::Receiver<capture::Frame> frames) {
  Peer& p = *peer;
  Sources sources(std::move(stop), std::move(control), std::move(frames), Clock::now());
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  const auto local = to_addr(p.socket->local_endpoint());

  for (;;) {
    auto deadline = co_await p.drain();
    if (!deadline) co_return;
    sources.stack_deadline = *deadline;

    switch (co_await sources.next(*p.socket)) {
      case Source::stop:
        co_return;
      case Source::control:
        co_await p.on_control(std::move(*sources.command));
        break;
      case Source::frame:
        if (!p.on_frame(*sources.frame)) co_return;
        break;
      case Source::datagram:
        // More datagrams may wait behind one that was read; a read that finds none leaves the
        // next wait to arm the socket again.
        sources.readable = p.on_datagram(buffer, local);
        if (!sources.readable) sources.socket_armed = false;
        break;
      case Source::tick:
        sources.tick_timer.take();
        p.on_tick();
        break;
      case Source::popups:
        sources.popup_timer.take();
        co_await p.on_popup_timer();
        break;
      case Source::focus:
        sources.focus_timer.take();
        co_await p.on_focus_timer();
        break;
      case Source::stack_timeout:
        p.on_stack_timeout();
        break;
      case Source::housekeeping:
        sources.housekeeping.take();
        if (!co_await p.on_housekeeping()) co_return;
        break;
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
