// The peer task of the live session: the one owner of the session's WebRTC state, its socket
// and its capture. It drives the stack over the socket, writes the encoder's frames on the
// phone's video track, runs the registry's commands, and keeps the capture pointed at the
// target (popups, moves, a hung encoder) while the phone watches.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "live/capture.hpp"
#include "live/focus.hpp"
#include "live/injector.hpp"
#include "live/session.hpp"
#include "live/stats.hpp"
#include "live/window.hpp"
#include "live/window_resolve.hpp"
#include "live/window_track.hpp"
#include "rtc/rtc.hpp"

namespace session {

using Instant = std::chrono::steady_clock::time_point;

// The target window's last known frame, shared with the frame poll job and the input path.
struct FrameCell {
  std::mutex mu;
  window::Rect frame;
  // Counts the switches. A poll outlives the second it was started in: one started for the
  // target a switch replaced must not overwrite the frame of the new one.
  std::uint64_t switches = 0;
  window::Rect get() {
    std::lock_guard g(mu);
    return frame;
  }
  void set(const window::Rect& r) {
    std::lock_guard g(mu);
    frame = r;
  }
  // A switch's new target: polls started before it are dropped when they finish.
  void switched(const window::Rect& r) {
    std::lock_guard g(mu);
    frame = r;
    ++switches;
  }
};

// The frame poll job of the housekeeping, made for the current target: when run, it reads
// the window's frame now and stores it, unless the window is gone or a switch came first.
// Blocks on the window system: run it on the blocking pool.
std::function<void()> frame_poll(std::shared_ptr<FrameCell> cell, std::uint32_t id,
                                 window::Desk desk = window::system_desk());

struct Peer {
  rtc::Rtc rtc;
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<FrameCell> window_frame;
  std::optional<InjectorSender> injector;
  std::shared_ptr<stats::Stats> stats;
  capture::Capture capture;
  // The H.264 profile the answer named; every capture keeps to it, at a level of its own.
  platform::H264ProfileLevel profile{};
  rt::Sender<capture::Frame> frame_tx;
  window::Target target;
  std::shared_ptr<const window::Source> source;
  std::shared_ptr<const window::Overlays> overlays;
  std::vector<window::Popup> popups;
  std::shared_ptr<FocusCell> focus;
  std::optional<std::uint16_t> input;
  std::optional<std::uint16_t> tick;
  std::optional<window::Rect> region;
  std::optional<std::pair<std::string, std::uint8_t>> video;  // media id, payload type
  Instant started;
  Instant last_write;
  std::optional<Instant> unreachable_since;
  std::optional<Instant> popups_seen;
  std::optional<Instant> field_lost;
  bool connected = false;
  bool need_keyframe = false;
  bool tick_enabled = true;

  // The loop; returns when the session ends, after logging why (nothing when stopped).
  static rt::awaitable<void> run(std::unique_ptr<Peer> peer, std::shared_ptr<StopState> stop,
                                 rt::Receiver<Control> control,
                                 rt::Receiver<capture::Frame> frames);

  // One turn's output of the stack: datagrams sent, events handled; the stack's next deadline,
  // or none when the loop must end (logged).
  rt::awaitable<std::optional<Instant>> drain();
  std::expected<void, std::string> on_event(rtc::Event event);

  // The work of each of the loop's sources; false or a false result ends the loop (logged).
  rt::awaitable<void> on_control(Control command);
  bool on_frame(const capture::Frame& frame);
  // Reads one datagram into `buffer` for the stack; false when none was waiting.
  bool on_datagram(std::span<std::uint8_t> buffer, const rtc::SocketAddr& local);
  void on_tick();
  rt::awaitable<void> on_popup_timer();
  rt::awaitable<void> on_focus_timer();
  void on_stack_timeout();
  rt::awaitable<bool> on_housekeeping();

  // Whether a frame goes on the video track: once the phone is connected and its track known,
  // only the current capture's frames, and after a capture change only from its first key
  // frame on (until then the encoder is asked for one).
  bool admit(const capture::Frame& frame);
  std::expected<void, std::string> write(const capture::Frame& frame);
  void announce_clipboard(std::uint64_t count);
  rt::awaitable<SwitchOutcome> switch_to(protocol::TargetChoice choice,
                                         std::optional<window::Rect> new_region);
  rt::awaitable<void> show_region(std::optional<window::Rect> r);
  rt::awaitable<void> follow_popups();
  rt::awaitable<void> follow_focus();
  rt::awaitable<void> follow_moves();
  // The hung-encoder check of the housekeeping.
  rt::awaitable<void> check_encoder(Instant now);
  // Writes a text message on the "input" channel once the phone is connected; false when
  // nothing was written.
  bool tell_phone(const std::string& message);
  // One message on "input": logged by kind and handed to the injector with the target.
  void on_input(const rtc::Bytes& bytes);
};

// The encoder's target for a bandwidth estimate in bit/s: 85 % of it, within kMinBitrate and
// kMaxBitrate.
std::uint64_t target_bitrate(double estimate);
// The 90 kHz media time of a frame captured at `captured` in a session started at `started`.
std::uint64_t media_time(Instant captured, Instant started);
// The capture's size in pixels for a size in points and the main display's pixels per point:
// at most 1920 on the long side, both even.
std::pair<std::uint32_t, std::uint32_t> capture_size(double width, double height, double scale);
// Whether two rectangles differ by more than 2 points in any of x, y, width and height.
bool differs(const window::Rect& a, const window::Rect& b);
// The smallest rectangle holding the frame and every popup.
window::Rect cover(const window::Rect& frame, const std::vector<window::Popup>& popups);

// What a capture of the source shows: the window alone, or a region of a display (in points
// from that display's corner).
struct Filter {
  platform::CaptureSource source;
  std::optional<capture::Rect> region;
};
// A display shows itself, cropped to the region when one is given. A window with a region
// shows the first display that holds the whole region, cropped to it; the window alone when
// no display does or the displays cannot be read, and when no region is given. Blocks on the
// window system.
std::expected<Filter, std::string> filter(const window::Source& source,
                                          const std::optional<window::Rect>& region,
                                          const window::Desk& desk = window::system_desk());

// Chooses the target of a switch (the screen wins over a window) and raises a window. Blocks.
std::expected<window::Resolved, std::string> pick(const protocol::TargetChoice& choice);
// The H.264 level (level_idc) of a capture of a rectangle this size in points: the lowest that
// holds its pixels at the capture's rate and kMaxBitrate; none when no level does.
std::optional<std::uint8_t> capture_level(const window::Rect& size);
// Starts a capture of the source (a region of the display it lies on when given) and its
// encoder thread, encoding in `profile` at the capture's own level. Blocks on the display
// server: run it on the blocking pool.
std::expected<capture::Capture, std::string> open_capture(const std::optional<window::Rect>& region,
                                                          const window::Source& source,
                                                          const window::Target& target,
                                                          std::shared_ptr<stats::Stats> stats,
                                                          rt::Sender<capture::Frame> frames,
                                                          platform::H264ProfileLevel profile);

}  // namespace session
