#include "live/session.hpp"

#include <malloc.h>

#include <exception>

#include "core/net.hpp"
#include "live/bitrate.hpp"
#include "live/clipboard.hpp"
#include "live/peer.hpp"
#include "live/pool.hpp"
#include "live/window_list.hpp"
#include "live/window_ops.hpp"
#include "live/window_resolve.hpp"
#include "rt/out.hpp"
#include "rt/runtime.hpp"

namespace session {

namespace {

constexpr std::uint64_t kRecentWindow = 90'000;  // ms before the request

// The start's choice: the request's hints and the windows that changed lately, raised.
std::expected<window::Resolved, std::string> pick_for_start(window::TargetQuery::Hints hints) {
  auto resolved = window::resolve_source(window::TargetQuery{std::move(hints)});
  if (!resolved) return std::unexpected(resolved.error());
  if (std::holds_alternative<window::Source::Window>(resolved->source.v)) {
    if (auto raised = window::raise(resolved->target); !raised)
      rt::log("[session] could not raise window: {}", raised.error());
  }
  return resolved;
}

// The task the session's peer runs in; "[session] ended" however the loop ended.
rt::awaitable<void> peer_task(std::unique_ptr<Peer> peer, std::shared_ptr<StopState> stop,
                              rt::Receiver<Control> control, rt::Receiver<capture::Frame> frames) {
  // Named first: g++ 12 destroys temporaries made inside a co_await expression twice.
  auto loop = Peer::run(std::move(peer), std::move(stop), std::move(control), std::move(frames));
  co_await std::move(loop);
  rt::log("[session] ended");
  // What the session freed in the heaps of its threads goes back to the system, rather than
  // staying with the allocator until some later session might use it.
  co_await on_pool([] { return malloc_trim(0); });
}

}  // namespace

std::optional<std::string_view> app_name(std::string_view ua) {
  for (unsigned char c : ua)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return ua.substr(0, ua.find(' '));
}

namespace {

using Fail = std::unexpected<std::string>;

// The hints of the request, with the windows opened or retitled since shortly before it was made.
window::TargetQuery::Hints recent_hints(const Sessions& s, const protocol::Request& request) {
  window::TargetQuery::Hints hints{request.app, request.title, {}};
  if (s.watcher)
    hints.recent = s.watcher->changed_since(
        request.created_at > kRecentWindow ? request.created_at - kRecentWindow : 0);
  return hints;
}

// The target, chosen and raised on the blocking pool.
rt::awaitable<std::expected<window::Resolved, std::string>> choose_target(
    window::TargetQuery::Hints hints) {
  auto picked = co_await on_pool([&hints] { return pick_for_start(hints); });
  if (!picked) co_return Fail(picked.error());
  co_return std::move(*picked);
}

// The WebRTC stack, its H.264 level fitted to a capture of the target.
std::expected<rtc::Rtc, std::string> new_stack(const window::Target& target,
                                               std::chrono::steady_clock::time_point started) {
  rtc::RtcConfig config;
  config.h264 = true;
  config.bandwidth_estimation = true;
  config.initial_bitrate = kStartBitrate;
  config.stats_interval = std::chrono::seconds(1);
  config.h264_level = capture_level(target.frame);
  return rtc::Rtc::create(config, started, std::chrono::system_clock::now());
}

// The session's one socket on the tailnet address, offered to the phone as its host candidate.
std::expected<std::shared_ptr<asio::ip::udp::socket>, std::string> open_socket(
    rtc::Rtc& rtc, const asio::ip::address& address) {
  auto socket = std::make_shared<asio::ip::udp::socket>(rt::current().io);
  rt::error_code ec;
  socket->open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) socket->bind({address, 0}, ec);
  if (ec) return Fail(ec.message());
  socket->non_blocking(true, ec);
  net::mark_interactive_video(socket->native_handle());
  const auto local = socket->local_endpoint(ec);
  if (ec) return Fail(ec.message());
  (void)rtc.add_local_candidate({local.address(), local.port()});
  return socket;
}

struct Answer {
  std::string sdp;
  platform::H264ProfileLevel profile;  // the video's, as the answer names it
};

// The answer to the phone's offer; the phone gets it only once the session runs.
std::expected<Answer, std::string> answer_offer(rtc::Rtc& rtc, const std::string& offer) {
  auto answer = rtc.accept_offer(offer);
  if (!answer) return Fail(answer.error());
  const auto video = rtc.video_payload();
  if (!video) return Fail("the answer has no video");
  return Answer{std::move(*answer),
                {video->profile_level.profile_idc, video->profile_level.profile_iop, 0}};
}

// The capture of the target and its encoder thread, opened on the blocking pool.
rt::awaitable<std::expected<capture::Capture, std::string>> start_capture(
    const std::optional<window::Rect>& region, const window::Source& source,
    const window::Target& target, std::shared_ptr<stats::Stats> stats,
    rt::Sender<capture::Frame> frames, platform::H264ProfileLevel profile) {
  auto opened = co_await on_pool(
      [&] { return open_capture(region, source, target, std::move(stats), frames, profile); });
  if (!opened) co_return Fail(opened.error());
  co_return std::move(*opened);
}

void announce(const std::string& request_id, const window::Target& t) {
  rt::log("[session] {} \u2192 \"{}\" ({}) {}x{} pt", request_id, t.title, t.app, t.frame.width,
          t.frame.height);
}

rt::awaitable<void> log_link() {
  auto link = co_await on_pool([] { return net::describe_link(); });
  rt::log("[net] {}", link ? *link : std::string());
}

// The clipboard watcher; it ends at its first look after the peer task is gone.
void watch_clipboard(const rt::Sender<Control>& control) {
  clipboard::watch(
      [alive = control] { return alive.receiver_alive(); },
      [tell = control](std::uint64_t n) { tell.send(Control{Control::Clipboard{n}}); });
}

// Puts the session into the slot in place of whatever was there, and stops that one. A request
// closed while its session started takes no slot: the session there may be another request's,
// still waiting, whose phone would be left with nothing. The look at the request and the swap
// are one step under the slot's lock, so a close either lands before the look (nothing is
// taken) or runs its stop_for after the swap and finds this session. The lock order is the
// slot's, then the store's: a close releases the store's lock before stop_for takes the slot's.
// Gives the control sender of the session in the slot for the injector, none when the request
// was closed or the slot emptied meanwhile.
std::optional<rt::Sender<Control>> register_session(Sessions& s, const std::string& request_id,
                                                    std::shared_ptr<StopState> stop,
                                                    const rt::Sender<Control>& control,
                                                    const std::function<bool()>& still_pending) {
  std::optional<Active> replaced;
  {
    std::lock_guard g(s.mu);
    if (!still_pending()) return std::nullopt;
    replaced = std::exchange(s.active, Active{request_id, StopSender(std::move(stop)), control});
  }
  if (replaced) {
    replaced->stop.fire();
    replaced.reset();
  }
  std::lock_guard g(s.mu);
  if (!s.active) return std::nullopt;
  return s.active->control;
}

// The injector thread with the session's focused-field cell and the overlays on screen now.
struct InputSide {
  std::shared_ptr<FocusCell> focus;
  std::shared_ptr<const window::Overlays> overlays;
  InjectorSender injector;
};

rt::awaitable<InputSide> start_input(rt::Sender<Control> control) {
  auto focus = std::make_shared<FocusCell>();
  auto listed = co_await on_pool([] { return window::resident_overlays(); });
  auto overlays =
      std::make_shared<const window::Overlays>(listed ? std::move(*listed) : window::Overlays{});
  auto injector = spawn_injector(std::move(control), focus, overlays);
  co_return InputSide{std::move(focus), std::move(overlays), std::move(injector)};
}

// The start of the offer numbered `number`, in its turn.
rt::awaitable<std::expected<std::string, std::string>> start_in_turn(
    Sessions& s, std::uint64_t number, protocol::Request request, asio::ip::address address,
    std::string offer, std::function<bool()> still_pending) {
  // Held to the end, so that a newer start opens nothing while this one still might register.
  const auto turn = co_await wait_turn(s.line);
  if (overtaken(s.line, number)) co_return Fail(std::string(kOvertaken));

  auto resolved = co_await choose_target(recent_hints(s, request));
  if (!resolved) co_return Fail(resolved.error());
  const auto& target = resolved->target;
  const auto started = std::chrono::steady_clock::now();
  auto rtc = new_stack(target, started);
  if (!rtc) co_return Fail(rtc.error());
  auto socket = open_socket(*rtc, address);
  if (!socket) co_return Fail(socket.error());
  auto answer = answer_offer(*rtc, offer);
  if (!answer) co_return Fail(answer.error());

  auto stats = std::make_shared<stats::Stats>();
  auto [frame_tx, frame_rx] = rt::unbounded<capture::Frame>();
  auto source = std::make_shared<const window::Source>(resolved->source);
  std::optional<window::Rect> region;
  if (net::flag("app_capture", false)) region = target.frame;
  if (overtaken(s.line, number)) co_return Fail(std::string(kOvertaken));
  auto capture = co_await start_capture(region, *source, target, stats, frame_tx, answer->profile);
  if (!capture) co_return Fail(capture.error());
  announce(request.id, target);
  co_await log_link();

  auto stop_state = std::make_shared<StopState>();
  auto [control_tx, control_rx] = rt::unbounded<Control>();
  watch_clipboard(control_tx);
  auto injector_control = register_session(s, request.id, stop_state, control_tx, still_pending);
  if (!injector_control) {
    // The session was announced above; what it opened goes as the start unwinds.
    rt::log("[session] ended");
    co_return Fail("session vanished");
  }
  auto input = co_await start_input(std::move(*injector_control));
  auto frame_cell = std::make_shared<FrameCell>();
  frame_cell->set(target.frame);
  const bool tick_enabled = net::flag("tick", true);
  // From here the answer goes straight to the route; the phone's 30 s start now.
  rtc->answer_sent(std::chrono::steady_clock::now());

  auto peer = std::make_unique<Peer>(Peer{
      .rtc = std::move(*rtc),
      .socket = std::move(*socket),
      .window_frame = std::move(frame_cell),
      .injector = std::move(input.injector),
      .stats = std::move(stats),
      .capture = std::move(*capture),
      .profile = answer->profile,
      .frame_tx = std::move(frame_tx),
      .target = target,
      .source = std::move(source),
      .overlays = std::move(input.overlays),
      .popups = {},
      .focus = std::move(input.focus),
      .input = std::nullopt,
      .tick = std::nullopt,
      .region = region,
      .video = std::nullopt,
      .started = started,
      .last_write = started,
      .unreachable_since = std::nullopt,
      .popups_seen = std::nullopt,
      .field_lost = std::nullopt,
      .connected = false,
      .need_keyframe = false,
      .tick_enabled = tick_enabled,
  });
  asio::co_spawn(
      rt::current().io,
      peer_task(std::move(peer), std::move(stop_state), std::move(control_rx), std::move(frame_rx)),
      asio::detached);
  co_return std::move(answer->sdp);
}

}  // namespace

rt::awaitable<std::expected<std::string, std::string>> Sessions::start(
    protocol::Request request, asio::ip::address address, std::string offer,
    std::function<bool()> still_pending) {
  // Numbered on the call, not when the start first runs: offers keep the order they came in.
  return start_in_turn(*this, take_number(line), std::move(request), address, std::move(offer),
                       std::move(still_pending));
}

void Sessions::stop_for(std::string_view request_id) {
  std::lock_guard g(mu);
  if (active && active->request_id == request_id) {
    active->stop.fire();
    active.reset();
  }
}

rt::awaitable<SwitchOutcome> Sessions::switch_to(std::string request_id,
                                                 protocol::TargetChoice choice) {
  std::optional<rt::Sender<Control>> control;
  {
    std::lock_guard g(mu);
    if (active && active->request_id == request_id) control = active->control;
  }
  if (!control) co_return std::unexpected("no live session for this request");
  auto [reply_tx, reply_rx] = rt::oneshot<SwitchOutcome>();
  if (!control->send(Control{Control::Switch{choice, std::move(reply_tx)}}))
    co_return std::unexpected("session ended");
  control.reset();
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected("session ended");
  co_return std::move(*reply);
}

bool Sessions::occupied() {
  std::lock_guard g(mu);
  return active.has_value();
}

}  // namespace session

namespace session {

namespace {

// Titles come from other programs; a byte that is not UTF-8 must not fail the whole list.
template <class Json>
std::string compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<std::string, std::string> window_choices() {
  auto windows = window::list_real();
  if (!windows) return std::unexpected(windows.error());
  auto out = nlohmann::ordered_json::array();
  for (const auto& w : *windows) out.push_back(window::to_json(w));
  return compact(out);
}

std::expected<std::string, std::string> debug_windows() {
  auto windows = window::list();
  if (!windows) return std::unexpected(windows.error());
  return compact(*windows);
}

}  // namespace session
