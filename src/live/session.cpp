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

// The start of the offer numbered `number`, in its turn.
rt::awaitable<std::expected<std::string, std::string>> start_in_turn(
    Sessions& s, std::uint64_t number, protocol::Request request, asio::ip::address address,
    std::string offer, std::function<bool()> still_pending) {
  using Fail = std::unexpected<std::string>;
  // Held to the end, so that a newer start opens nothing while this one still might register.
  const auto turn = co_await wait_turn(s.line);
  if (overtaken(s.line, number)) co_return Fail(std::string(kOvertaken));
  // 1. The windows that changed since shortly before the request was made.
  window::TargetQuery::Hints hints{request.app, request.title, {}};
  if (s.watcher)
    hints.recent = s.watcher->changed_since(
        request.created_at > kRecentWindow ? request.created_at - kRecentWindow : 0);
  // 2. The target, raised.
  auto picked = co_await on_pool([&hints] { return pick_for_start(hints); });
  if (!picked) co_return Fail(picked.error());
  if (!*picked) co_return Fail((*picked).error());
  auto resolved = std::move(**picked);
  // 3. The stack.
  rtc::RtcConfig config;
  config.h264 = true;
  config.bandwidth_estimation = true;
  config.initial_bitrate = kStartBitrate;
  config.stats_interval = std::chrono::seconds(1);
  config.h264_level = capture_level(resolved.target.frame);
  const auto started = std::chrono::steady_clock::now();
  auto created = rtc::Rtc::create(config, started, std::chrono::system_clock::now());
  if (!created) co_return Fail(created.error());
  // 4-6. The one socket on the tailnet address and its host candidate.
  auto socket = std::make_shared<asio::ip::udp::socket>(rt::current().io);
  rt::error_code ec;
  socket->open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) socket->bind({address, 0}, ec);
  if (ec) co_return Fail(ec.message());
  socket->non_blocking(true, ec);
  net::mark_interactive_video(socket->native_handle());
  const auto local = socket->local_endpoint(ec);
  if (ec) co_return Fail(ec.message());
  (void)created->add_local_candidate({local.address(), local.port()});
  // 7. The answer; the phone gets it only once everything below runs.
  auto answer = created->accept_offer(offer);
  if (!answer) co_return Fail(answer.error());
  const auto video = created->video_payload();
  if (!video) co_return Fail("the answer has no video");
  const platform::H264ProfileLevel profile{video->profile_level.profile_idc,
                                           video->profile_level.profile_iop, 0};
  // 8-10. Statistics, frames, and the capture.
  auto stats = std::make_shared<stats::Stats>();
  auto [frame_tx, frame_rx] = rt::unbounded<capture::Frame>();
  auto source = std::make_shared<const window::Source>(resolved.source);
  std::optional<window::Rect> region;
  if (net::flag("app_capture", false)) region = resolved.target.frame;
  if (overtaken(s.line, number)) co_return Fail(std::string(kOvertaken));
  auto opened = co_await on_pool(
      [&] { return open_capture(region, *source, resolved.target, stats, frame_tx, profile); });
  if (!opened) co_return Fail(opened.error());
  if (!*opened) co_return Fail((*opened).error());
  // 11.
  const auto& t = resolved.target;
  rt::log("[session] {} \u2192 \"{}\" ({}) {}x{} pt", request.id, t.title, t.app, t.frame.width,
          t.frame.height);
  // 12.
  auto link = co_await on_pool([] { return net::describe_link(); });
  rt::log("[net] {}", link ? *link : std::string());
  // 13.
  auto stop_state = std::make_shared<StopState>();
  auto [control_tx, control_rx] = rt::unbounded<Control>();
  // 14. The clipboard watcher ends at its first look after the peer task is gone.
  clipboard::watch(
      [alive = control_tx] { return alive.receiver_alive(); },
      [tell = control_tx](std::uint64_t n) { tell.send(Control{Control::Clipboard{n}}); });
  // 15. Registry swap.
  std::optional<Active> replaced;
  {
    std::lock_guard g(s.mu);
    replaced = std::exchange(s.active, Active{request.id, StopSender(stop_state), control_tx});
  }
  if (replaced) {
    replaced->stop.fire();
    replaced.reset();
  }
  // A close that ran during the start found no session of this request to stop; one that runs
  // from here on finds it in the slot.
  if (!still_pending()) s.stop_for(request.id);
  // 16. The injector reports to whichever session holds the slot now.
  std::optional<rt::Sender<Control>> injector_control;
  {
    std::lock_guard g(s.mu);
    if (s.active) injector_control = s.active->control;
  }
  if (!injector_control) {
    // The session was announced above; what it opened goes as the start unwinds.
    rt::log("[session] ended");
    co_return Fail("session vanished");
  }
  // 17-19.
  auto focus_cell = std::make_shared<FocusCell>();
  auto overlays = co_await on_pool([] { return window::resident_overlays(); });
  auto frame_cell = std::make_shared<FrameCell>();
  frame_cell->set(t.frame);
  // 20.
  auto shared_overlays = std::make_shared<const window::Overlays>(overlays ? std::move(*overlays)
                                                                           : window::Overlays{});
  auto injector = spawn_injector(*injector_control, focus_cell, shared_overlays);
  // 21.
  const bool tick_enabled = net::flag("tick", true);
  // 22.
  auto peer = std::make_unique<Peer>(Peer{
      .rtc = std::move(*created),
      .socket = std::move(socket),
      .window_frame = std::move(frame_cell),
      .injector = std::move(injector),
      .stats = std::move(stats),
      .capture = std::move(**opened),
      .profile = profile,
      .frame_tx = std::move(frame_tx),
      .target = resolved.target,
      .source = std::move(source),
      .overlays = std::move(shared_overlays),
      .popups = {},
      .focus = std::move(focus_cell),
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
  // 23.
  co_return std::move(*answer);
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
