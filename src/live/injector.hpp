// The session's injector thread: it carries out the phone's input one message after the
// other, away from the peer's event loop, bringing the target window to the front before a
// press, typing, a paste, a fill, a login or a key; it decides "fill" (only into a field of
// the kind the phone asked for) and "login" (user name, Tab, password) from the focused field,
// and reports refusals and login outcomes to the phone through the session's control channel.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "live/control.hpp"
#include "live/focus.hpp"
#include "live/input.hpp"
#include "live/messages.hpp"
#include "live/window.hpp"
#include "live/window_track.hpp"
#include "rt/channel.hpp"

namespace session {

// The focus the peer task last reported to the phone; emptied when "input" opens.
struct FocusCell {
  std::mutex mu;
  std::optional<focus::Focus> focus;
};

using InputItem = std::pair<protocol::InputMessage, window::Target>;

// What the thread works on: the machine's own desktop, devices and focus probe unless a test
// hands in scripted ones.
struct InjectorEnv {
  window::Desk desk = window::system_desk();
  input::Devices dev = input::system_devices();
  std::function<focus::Focus(std::int32_t pid)> read_focus = [](std::int32_t pid) {
    return focus::read(pid);
  };
};

// Messages and text bytes that may wait for the injector at once. The phone types and
// points far below this; a flood beyond it is dropped rather than held in memory.
inline constexpr std::size_t kMaxWaiting = 4096;
inline constexpr std::size_t kMaxWaitingBytes = 16 * 1024 * 1024;

// The peer's end of the input channel. Sending never blocks. When the last copy goes (the
// session has ended), the thread stops typing and drops what still waits: nobody is
// watching what it would do.
class InjectorSender {
 public:
  struct Backlog {
    std::atomic<std::size_t> messages{0};
    std::atomic<std::size_t> bytes{0};
    // Sent and not yet carried out or dropped, the message in hand included.
    std::atomic<std::size_t> unfinished{0};
    // Refused for a full backlog since the thread last caught up; it reports them then.
    std::atomic<std::size_t> dropped{0};
    // Set when the last copy of the sender goes; the thread's injector watches it while typing.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  InjectorSender(rt::Sender<InputItem> tx, std::shared_ptr<Backlog> backlog);
  // False when the thread is gone or the backlog is full; the message is dropped.
  bool send(protocol::InputMessage m, window::Target t) const;
  // Whether everything sent so far has been carried out (or dropped).
  bool caught_up() const { return backlog_->unfinished.load() == 0; }

 private:
  struct EndOnLastCopy {
    std::shared_ptr<Backlog> backlog;
    explicit EndOnLastCopy(std::shared_ptr<Backlog> b) : backlog(std::move(b)) {}
    EndOnLastCopy(const EndOnLastCopy&) = delete;
    EndOnLastCopy& operator=(const EndOnLastCopy&) = delete;
    ~EndOnLastCopy() { backlog->ended->store(true); }
  };
  rt::Sender<InputItem> tx_;
  std::shared_ptr<Backlog> backlog_;
  // Last, so that it goes first: the thread sees the end before the channel closes.
  std::shared_ptr<EndOnLastCopy> end_;
};

struct FocusGuard {
  std::optional<std::chrono::steady_clock::time_point> last_check;
  std::optional<std::chrono::steady_clock::time_point> last_raise;
  void ensure_front(const window::Target& t, const window::Desk& desk = window::system_desk());
};

// Starts the (unnamed) injector thread; it ends once every sender is gone, dropping what
// still waits in the channel.
InjectorSender spawn_injector(rt::Sender<Control> control, std::shared_ptr<FocusCell> focus,
                              std::shared_ptr<const window::Overlays> overlays,
                              InjectorEnv env = {});

void injector_thread(rt::Receiver<InputItem> rx, std::shared_ptr<InjectorSender::Backlog> backlog,
                     rt::Sender<Control> control, std::shared_ptr<FocusCell> focus,
                     std::shared_ptr<const window::Overlays> overlays, InjectorEnv env);

std::optional<focus::Field> focused_field(const window::Target& t, FocusCell& cell,
                                          const window::Overlays& overlays, const InjectorEnv& env);

// Whether the password was typed (false: only the user name and Tab went out).
std::expected<bool, std::string> type_login(input::Injector& inj, const window::Target& t,
                                            FocusCell& cell, const window::Overlays& overlays,
                                            std::string_view user, std::string_view password,
                                            const InjectorEnv& env);

inline constexpr std::string_view kPasswordNotice =
    "Not typed: the field with focus on the shed isn't a password field. Tap the password field "
    "first.";
inline constexpr std::string_view kTextNotice =
    "Not typed: no text field has focus on the shed. Tap the username field first.";
inline constexpr std::string_view kLoginNotice =
    "Not typed: no username or password field has focus on the shed. Tap the field first.";

}  // namespace session
