// Keeping the session's capture on the right thing: switches, popups, moves and the focused
// field, all run by the peer task.
#include <algorithm>
#include <cmath>
#include <exception>

#include "live/bitrate.hpp"
#include "live/messages.hpp"
#include "live/peer.hpp"
#include "live/pool.hpp"
#include "live/window_ops.hpp"
#include "live/window_resolve.hpp"
#include "rt/out.hpp"
#include "rt/runtime.hpp"
#include "rtc/h264_level.hpp"

namespace session {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kLongestSide = 1920.0;
constexpr double kTolerance = 2.0;
constexpr auto kPopupHold = 2s;
constexpr auto kFocusHold = 1200ms;
constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kBitrate = kStartBitrate;

// Points are pixels on this desktop: the main display's pixels per point is 1.
constexpr double kMainDisplayScale = 1.0;

std::uint32_t even_pixels(double v) {
  const auto n = v <= 0 ? 0u : v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
  return n & ~1u;
}

}  // namespace

std::expected<Filter, std::string> filter(const window::Source& source,
                                          const std::optional<window::Rect>& region,
                                          const window::Desk& desk) {
  window::Source::Display disp;
  if (auto* d = std::get_if<window::Source::Display>(&source.v)) {
    disp = *d;
  } else {
    const auto& w = std::get<window::Source::Window>(source.v);
    const Filter alone{platform::CaptureWindow{w.id}, std::nullopt};
    if (!region) return alone;
    // A crop of a display shows only what lies on it: a region reaching off that display
    // would be clipped there while the picture's size and the phone's taps still span all
    // of it.
    auto content = window::shareable_content(desk);
    if (!content) return alone;
    auto on = window::region_on_display(content->displays, *region);
    if (!on) return alone;
    disp = {on->id, on->frame, on->width, on->height};
  }
  Filter f{
      platform::CaptureDisplay{static_cast<std::int32_t>(disp.frame.x),
                               static_cast<std::int32_t>(disp.frame.y), disp.width, disp.height},
      std::nullopt};
  if (region)
    f.region = capture::Rect{region->x - disp.frame.x, region->y - disp.frame.y, region->width,
                             region->height};
  return f;
}

std::pair<std::uint32_t, std::uint32_t> capture_size(double width, double height, double scale) {
  const double longest = std::max(width, height) * scale;
  if (longest > kLongestSide) scale = scale * kLongestSide / longest;
  return {even_pixels(width * scale), even_pixels(height * scale)};
}

bool differs(const window::Rect& a, const window::Rect& b) {
  return std::abs(a.x - b.x) > kTolerance || std::abs(a.y - b.y) > kTolerance ||
         std::abs(a.width - b.width) > kTolerance || std::abs(a.height - b.height) > kTolerance;
}

window::Rect cover(const window::Rect& frame, const std::vector<window::Popup>& popups) {
  double left = frame.x, top = frame.y, right = frame.x + frame.width,
         bottom = frame.y + frame.height;
  for (const auto& p : popups) {
    left = std::min(left, p.frame.x);
    top = std::min(top, p.frame.y);
    right = std::max(right, p.frame.x + p.frame.width);
    bottom = std::max(bottom, p.frame.y + p.frame.height);
  }
  return {left, top, right - left, bottom - top};
}

std::expected<window::Resolved, std::string> pick(const protocol::TargetChoice& choice) {
  window::TargetQuery q;
  if (choice.screen)
    q.v = window::TargetQuery::Screen{};
  else if (choice.window)
    q.v = window::TargetQuery::Window{*choice.window};
  else
    return std::unexpected("choose a window or the screen");
  auto resolved = window::resolve_source(q);
  if (!resolved) return std::unexpected(resolved.error());
  if (std::holds_alternative<window::Source::Window>(resolved->source.v)) {
    if (auto raised = window::raise(resolved->target); !raised)
      rt::log("[session] could not raise window: {}", raised.error());
  }
  return resolved;
}

std::optional<std::uint8_t> capture_level(const window::Rect& size) {
  const auto [width, height] = capture_size(size.width, size.height, kMainDisplayScale);
  return rtc::h264::level_for(width, height, kFps, kMaxBitrate);
}

std::expected<capture::Capture, std::string> open_capture(const std::optional<window::Rect>& region,
                                                          const window::Source& source,
                                                          const window::Target& target,
                                                          std::shared_ptr<stats::Stats> stats,
                                                          rt::Sender<capture::Frame> frames,
                                                          platform::H264ProfileLevel profile) {
  auto f = filter(source, region);
  if (!f) return std::unexpected(f.error());
  // The picture is the region only where a display's crop shows it; the window alone has the
  // window's size.
  const auto& size = region && f->region ? *region : target.frame;
  const auto [width, height] = capture_size(size.width, size.height, kMainDisplayScale);
  profile.level_idc = capture_level(size).value_or(0);
  capture::Params params{f->region, width, height, kFps, kBitrate, profile};
  return capture::start(f->source, params, std::move(stats), std::move(frames));
}

rt::awaitable<SwitchOutcome> Peer::switch_to(protocol::TargetChoice choice,
                                             std::optional<window::Rect> new_region) {
  auto picked = co_await on_pool([&choice] { return pick(choice); });
  if (!picked) co_return std::unexpected(picked.error());
  if (!*picked) co_return std::unexpected((*picked).error());
  auto resolved = std::move(**picked);
  auto opened = co_await on_pool([&] {
    return open_capture(new_region, resolved.source, resolved.target, stats, frame_tx, profile);
  });
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return std::unexpected((*opened).error());
  rt::log("[session] showing \"{}\" ({}){}", resolved.target.title, resolved.target.app,
          new_region ? " with its popups" : "");
  capture = std::move(**opened);
  source = std::make_shared<const window::Source>(resolved.source);
  region = new_region;
  window_frame->switched(resolved.target.frame);
  target = std::move(resolved.target);
  need_keyframe = true;
  stats->keyframe_wanted.store(true);
  co_return SwitchOutcome{};
}

rt::awaitable<void> Peer::show_region(std::optional<window::Rect> r) {
  const auto f = window_frame->get();
  const bool restart = (r && differs(*r, f)) || (region && differs(*region, f));
  if (!restart) {
    auto stream = capture.stream;
    auto src = source;
    using Crop = std::optional<capture::Rect>;
    auto updated = co_await on_pool([&stream, &src, &r]() -> std::expected<Crop, std::string> {
      auto fl = filter(*src, r);
      if (!fl) return std::unexpected(fl.error());
      if (auto ok = capture::update(*stream, fl->source, fl->region); !ok)
        return std::unexpected(ok.error());
      return fl->region;
    });
    if (!updated) {
      rt::log("[session] could not follow popup: {}", updated.error());
      co_return;
    }
    if (*updated) {
      // The input mapping reads whether a crop is in force.
      capture.params.region = **updated;
      region = r;
      co_return;
    }
    rt::log("[session] live retarget failed, restarting capture: {}", updated->error());
  }
  auto opened =
      co_await on_pool([&] { return open_capture(r, *source, target, stats, frame_tx, profile); });
  std::expected<capture::Capture, std::string> result =
      opened ? std::move(*opened) : std::unexpected(opened.error());
  if (!result) {
    rt::log("[session] could not follow popup: {}", result.error());
    co_return;
  }
  capture = std::move(*result);
  region = r;
  need_keyframe = true;
  stats->keyframe_wanted.store(true);
}

rt::awaitable<void> Peer::follow_popups() {
  auto t = target;
  auto o = overlays;
  auto found = co_await on_pool([&t, &o] { return window::popups(t, *o); });
  std::vector<window::Popup> list = found ? std::move(*found) : std::vector<window::Popup>{};
  const auto now = Clock::now();
  if (!list.empty()) {
    if (!region) {
      std::string pairs;
      for (const auto& p : list) {
        if (!pairs.empty()) pairs += ", ";
        pairs.append("(").append(window::quoted(p.owner)).append(", ");
        pairs.append(window::debug(p.frame)).append(")");
      }
      rt::log("[session] popup over target: [{}]", pairs);
    }
    popups = std::move(list);
    popups_seen = now;
  }
  const auto f = window_frame->get();
  std::optional<window::Rect> wanted;
  if (popups_seen && now - *popups_seen < kPopupHold) wanted = cover(f, popups);
  if (wanted == region) co_return;
  co_await show_region(wanted);
}

rt::awaitable<void> Peer::follow_focus() {
  const std::int32_t pid = target.pid;
  auto t = target;
  auto o = overlays;
  auto read = co_await on_pool([&pid, &t, &o]() -> std::optional<focus::Focus> {
    auto f = focus::read(pid);
    if (!f.field && !window::popups(t, *o).empty()) return std::nullopt;
    return f;
  });
  if (!read) co_return;
  if (!*read) {
    field_lost.reset();
    co_return;
  }
  auto n = std::move(**read);
  std::optional<focus::Focus> s;
  {
    std::lock_guard g(focus->mu);
    s = focus->focus;
  }
  if (n.field) {
    field_lost.reset();
    if (!n.host && s) n.host = s->host;
  } else if (s && s->field) {
    const auto now = Clock::now();
    if (!field_lost) field_lost = now;
    if (now - *field_lost < kFocusHold) co_return;
  }
  if (s && *s == n) co_return;
  if (!tell_phone(protocol::focus_message(n))) co_return;
  rt::log("[focus] {} on {}",
          n.field
              ? fmt::format("Some({})", *n.field == focus::Field::Password ? "Password" : "Text")
              : std::string("None"),
          n.host.value_or("-"));
  std::lock_guard g(focus->mu);
  focus->focus = std::move(n);
}

rt::awaitable<void> Peer::follow_moves() {
  const auto f = window_frame->get();
  if (differs(f, target.frame)) {
    protocol::TargetChoice same;
    same.window = target.id;
    std::optional<window::Rect> r;
    if (region) r = f;
    if (auto ok = co_await switch_to(same, r); !ok)
      rt::log("[session] could not follow the moved window: {}", ok.error());
  }
  // Not awaited: the next second compares with whatever it wrote by then.
  asio::post(rt::current().blocking_pool, frame_poll(window_frame, target.id));
}

std::function<void()> frame_poll(std::shared_ptr<FrameCell> cell, std::uint32_t id,
                                 window::Desk desk) {
  const auto switches = [&] {
    std::lock_guard g(cell->mu);
    return cell->switches;
  }();
  return [cell = std::move(cell), id, desk = std::move(desk), switches] {
    auto now = window::current_frame(id, desk);
    if (!now) return;
    std::lock_guard g(cell->mu);
    if (cell->switches == switches) cell->frame = *now;
  };
}

}  // namespace session
