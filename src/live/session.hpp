// The registry of the one live session and its start: a session is started through the
// registry, replaces whatever session ran before, and is reached afterwards only through the
// registry's slot (the target route, the close step, the status route).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/protocol.hpp"
#include "live/clipboard.hpp"
#include "live/control.hpp"
#include "live/start_line.hpp"
#include "live/window_watcher.hpp"
#include "rt/asio.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"

namespace session {

// What a start answers when a newer offer overtook it.
inline constexpr std::string_view kOvertaken = "replaced by a newer offer";

// Success, or the error text the phone's target call answers with.
using SwitchOutcome = std::expected<void, std::string>;

// The stop signal of one peer task: fired on purpose, or when its sender goes unfired.
struct StopState {
  std::atomic<bool> fired{false};
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopState> s) : s_(std::move(s)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept {
    if (this != &o) {
      fire();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~StopSender() { fire(); }
  // Never blocks; a peer task that already ended makes it a no-op.
  void fire() {
    if (!s_) return;
    s_->fired.store(true);
    s_->wake->notify();
    s_.reset();
  }

 private:
  std::shared_ptr<StopState> s_;
};

// The running session's handle, as the registry keeps it.
struct Active {
  std::string request_id;
  StopSender stop;
  rt::Sender<Control> control;
};

struct Sessions {
  std::mutex mu;  // guards active
  std::optional<Active> active;
  // Started by the daemon at start-up; empty where no daemon runs (the other commands).
  std::shared_ptr<window::WindowWatcher> watcher;
  StartLine line;

  // Answers the phone's offer for this request: picks and raises the target, opens the
  // capture, registers the session in place of any other and spawns its peer task. The
  // answer's SDP, or the text of the step that failed. The offer is newer than every offer
  // handed over before this call: starts run one at a time, and one that a newer offer
  // overtakes fails with kOvertaken before it opens a capture. `still_pending` tells whether
  // the request is still pending; a request closed while its session started leaves the slot
  // and the session in it alone (or, closed just as it took the slot, has that session stopped
  // at once), and the start fails with "session vanished". It is asked under `mu`, so it must
  // not call back into the registry.
  rt::awaitable<std::expected<std::string, std::string>> start(protocol::Request request,
                                                               asio::ip::address address,
                                                               std::string offer,
                                                               std::function<bool()> still_pending);
  // Stops the live session if it belongs to this request and empties the slot.
  void stop_for(std::string_view request_id);
  // Retargets this request's running session; the session's own refusal text, "session
  // ended" or "no live session for this request".
  rt::awaitable<SwitchOutcome> switch_to(std::string request_id, protocol::TargetChoice choice);
  // Whether the slot holds a session (also one whose peer has gone away by itself).
  bool occupied();
};

// The first blank-separated token of a User-Agent made of visible ASCII (and tabs); none for a
// value with any other byte.
std::optional<std::string_view> app_name(std::string_view user_agent);

// The window lists of the HTTP API as compact JSON: the capturable windows for the phone
// ([{"id","app","title"}, ...]) and every on-screen window with its raw properties. The
// failure is the list's own text. Both block on the window system: run them on the blocking
// pool.
std::expected<std::string, std::string> window_choices();
std::expected<std::string, std::string> debug_windows();

}  // namespace session
