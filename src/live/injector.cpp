#include "live/injector.hpp"

#include <system_error>
#include <thread>

#include "live/clipboard.hpp"
#include "live/window_ops.hpp"
#include "rt/out.hpp"

namespace session {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kCheckEvery = milliseconds(500);
constexpr auto kRaiseEvery = milliseconds(2000);
constexpr auto kFrontWait = milliseconds(600);
constexpr auto kFrontPoll = milliseconds(40);
constexpr auto kPasswordWait = milliseconds(600);
constexpr auto kPasswordPoll = milliseconds(60);

using protocol::InputMessage;

std::size_t text_bytes(const InputMessage& m) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, InputMessage::Login>)
          return v.user.size() + v.s.size();
        else if constexpr (requires { v.s; })
          return v.s.size();
        else
          return 0;
      },
      m.v);
}

// Characters of the text a message would type or paste.
std::size_t text_chars(const InputMessage& m) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, InputMessage::Login>)
          return clipboard::char_count(v.user) + clipboard::char_count(v.s);
        else if constexpr (requires { v.s; })
          return clipboard::char_count(v.s);
        else
          return 0;
      },
      m.v);
}

void report_dropped(InjectorSender::Backlog& backlog) {
  if (auto n = backlog.dropped.exchange(0); n > 0)
    rt::log("[input] dropped {} input messages: more were waiting than the backlog holds", n);
}

bool guarded(const InputMessage& m) {
  if (auto* p = std::get_if<InputMessage::Pointer>(&m.v))
    return p->phase == protocol::PointerPhase::Down;
  return !std::holds_alternative<InputMessage::Scroll>(m.v);
}

std::string debug(const std::optional<focus::Field>& f) {
  if (!f) return "None";
  return fmt::format("Some({})", protocol::log_name(*f));
}

std::expected<void, std::string> type(input::Injector& inj, std::string_view s,
                                      const window::Rect& frame) {
  return inj.apply(InputMessage{InputMessage::Text{std::string(s)}}, frame);
}

// Why a login stopped half way: typing stops when the session ends.
constexpr std::string_view kCutOff = "the session ended";

// The password, typed; true only when all of it went out.
std::expected<bool, std::string> type_password(input::Injector& inj, std::string_view password,
                                               const window::Rect& frame) {
  const auto untyped = inj.untyped;
  if (auto r = type(inj, password, frame); !r) return std::unexpected(r.error());
  if (inj.untyped != untyped) return std::unexpected(std::string(kCutOff));
  return true;
}

void carry_out(InputMessage m, const window::Target& t, input::Injector& inj, FocusGuard& guard,
               const rt::Sender<Control>& control, FocusCell& cell,
               const window::Overlays& overlays, const InjectorEnv& env) {
  if (guarded(m)) guard.ensure_front(t, env.desk);
  if (auto* fill = std::get_if<InputMessage::Fill>(&m.v)) {
    auto f = focused_field(t, cell, overlays, env);
    if (!f || *f != fill->field) {
      rt::log("[input] fill refused: wanted {}, focus is on {}", protocol::log_name(fill->field),
              debug(f));
      auto notice = fill->field == focus::Field::Password ? kPasswordNotice : kTextNotice;
      control.send(Control{Control::Notice{std::string(notice)}});
      return;
    }
  }
  if (auto* login = std::get_if<InputMessage::Login>(&m.v)) {
    auto typed = type_login(inj, t, cell, overlays, login->user, login->s, env);
    if (typed) {
      rt::log("[input] login filled (password {})", *typed ? "too" : "kept for the next step");
      control.send(Control{Control::Filled{*typed}});
    } else if (typed.error() == kCutOff) {
      // The phone that sent it is gone with the session; there is nobody left to tell.
      rt::log("[input] login cut off: {}", typed.error());
    } else {
      rt::log("[input] login refused: {}", typed.error());
      control.send(Control{Control::Notice{std::string(kLoginNotice)}});
    }
    return;
  }
  if (auto r = inj.apply(std::move(m), t.frame); !r)
    rt::log("[session] input failed: {}", r.error());
}

}  // namespace

InjectorSender::InjectorSender(rt::Sender<InputItem> tx, std::shared_ptr<Backlog> backlog)
    : tx_(std::move(tx)),
      backlog_(std::move(backlog)),
      end_(std::make_shared<EndOnLastCopy>(backlog_)) {}

bool InjectorSender::send(protocol::InputMessage m, window::Target t) const {
  std::size_t bytes = text_bytes(m);
  if (backlog_->messages.load() >= kMaxWaiting ||
      backlog_->bytes.load() + bytes > kMaxWaitingBytes) {
    backlog_->dropped += 1;
    return false;
  }
  backlog_->messages += 1;
  backlog_->bytes += bytes;
  backlog_->unfinished += 1;
  if (tx_.send({std::move(m), std::move(t)})) return true;
  backlog_->messages -= 1;
  backlog_->bytes -= bytes;
  backlog_->unfinished -= 1;
  return false;
}

void FocusGuard::ensure_front(const window::Target& t, const window::Desk& desk) {
  if (t.id == 0) return;
  auto now = steady_clock::now();
  if (last_check && now - *last_check < kCheckEvery) return;
  last_check = now;
  auto order = window::window_order(desk);
  if (!order.empty() && order.front() == t.id) return;
  if (last_raise && now - *last_raise < kRaiseEvery) return;
  last_raise = now;
  if (auto r = window::raise(t, desk); !r) {
    rt::log("[session] could not bring the window back: {}", r.error());
    return;
  }
  auto t0 = steady_clock::now();
  for (;;) {
    auto o = window::window_order(desk);
    if (!o.empty() && o.front() == t.id) return;
    if (steady_clock::now() - t0 >= kFrontWait) return;
    std::this_thread::sleep_for(kFrontPoll);
  }
}

std::optional<focus::Field> focused_field(const window::Target& t, FocusCell& cell,
                                          const window::Overlays& overlays,
                                          const InjectorEnv& env) {
  if (auto f = env.read_focus(t.pid).field) return f;
  if (window::popups(t, overlays, env.desk).empty()) return std::nullopt;
  std::lock_guard g(cell.mu);
  if (!cell.focus) return std::nullopt;
  return cell.focus->field;
}

std::expected<bool, std::string> type_login(input::Injector& inj, const window::Target& t,
                                            FocusCell& cell, const window::Overlays& overlays,
                                            std::string_view user, std::string_view password,
                                            const InjectorEnv& env) {
  auto f = focused_field(t, cell, overlays, env);
  if (!f) return std::unexpected(std::string("no field has focus"));
  if (*f == focus::Field::Password) return type_password(inj, password, t.frame);
  // From the user name on, the session may end at any step before the password: the password
  // is then untyped, as one cut off in its own typing.
  auto cut_off = [&] {
    inj.untyped += clipboard::char_count(password);
    return std::unexpected(std::string(kCutOff));
  };
  const auto ended = [&] { return inj.ended && inj.ended->load(); };
  if (auto r = type(inj, user, t.frame); !r) return std::unexpected(r.error());
  if (ended()) return cut_off();
  if (auto r = inj.apply(InputMessage{InputMessage::KeyPress{protocol::Key::Tab, {}}}, t.frame); !r)
    return std::unexpected(r.error());
  auto t0 = steady_clock::now();
  for (;;) {
    if (ended()) return cut_off();
    if (steady_clock::now() - t0 >= kPasswordWait) return false;
    std::this_thread::sleep_for(kPasswordPoll);
    if (env.read_focus(t.pid).field == focus::Field::Password)
      return type_password(inj, password, t.frame);
  }
}

void injector_thread(rt::Receiver<InputItem> rx, std::shared_ptr<InjectorSender::Backlog> backlog,
                     rt::Sender<Control> control, std::shared_ptr<FocusCell> focus,
                     std::shared_ptr<const window::Overlays> overlays, InjectorEnv env) {
  input::Injector inj;
  inj.dev = env.dev;
  inj.ended = backlog->ended;
  FocusGuard guard;
  std::size_t left = 0;  // messages dropped at the end
  while (auto item = rx.recv_blocking()) {
    backlog->messages -= 1;
    backlog->bytes -= text_bytes(item->first);
    if (backlog->ended->load()) {
      ++left;
      inj.untyped += text_chars(item->first);
    } else {
      carry_out(std::move(item->first), item->second, inj, guard, control, *focus, *overlays, env);
    }
    // Caught up: a burst that overran the backlog is over.
    if (--backlog->unfinished == 0) report_dropped(*backlog);
  }
  report_dropped(*backlog);
  if (left > 0 || inj.untyped > 0)
    rt::log("[input] session ended: dropped {} waiting input messages and {} characters of text",
            left, inj.untyped);
}

InjectorSender spawn_injector(rt::Sender<Control> control, std::shared_ptr<FocusCell> focus,
                              std::shared_ptr<const window::Overlays> overlays, InjectorEnv env) {
  auto [tx, rx] = rt::unbounded<InputItem>();
  auto backlog = std::make_shared<InjectorSender::Backlog>();
  std::thread(injector_thread, std::move(rx), backlog, std::move(control), std::move(focus),
              std::move(overlays), std::move(env))
      .detach();
  return InjectorSender(std::move(tx), std::move(backlog));
}

}  // namespace session
