#include "live/input.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "live/clipboard.hpp"
#include "rt/out.hpp"
#include "rt/process.hpp"

namespace input {

namespace {

using Err = std::unexpected<std::string>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kDoubleClickTime = milliseconds(400);
constexpr double kDoubleClickDistance = 6.0;
constexpr auto kBetweenCharacters = milliseconds(4);
// A scroll distance beyond this many frames in one message is taken as this many: no swipe
// gets near it, and the residual stays a small finite number whatever the phone sends.
constexpr double kMaxScrollFrames = 10.0;
// The clipboard reader gives up after this long (an owner that never answers), and what it
// saves is bounded: a larger text is not saved, so nothing is restored.
constexpr auto kPasteReadTime = milliseconds(2000);
constexpr std::size_t kMaxSaved = 16 * 1024 * 1024;
// How long the new owner may take to show up after the copy helper has ended.
constexpr auto kOwnerWait = milliseconds(500);

double fraction(double v) {
  if (!(v >= 0)) return 0;  // NaN too
  return v > 1 ? 1 : v;
}

double distance(double v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -kMaxScrollFrames, kMaxScrollFrames);
}

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// Code points of the text; invalid sequences (never from the message reader) become U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      ok = ok && (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    i += ok ? n : 1;
  }
  return out;
}

std::expected<void, std::string> type_text(Injector& inj, std::string_view s) {
  const Devices& dev = inj.dev;
  auto chars = code_points(s);
  // Character 0 of an event means "no character" (a plain key press); U+0000 is a control
  // character like the others the keyboard skips.
  std::erase(chars, U'\0');
  std::expected<void, std::string> r;
  for (std::size_t i = 0; i < chars.size() && r; ++i) {
    if (i > 0) std::this_thread::sleep_for(kBetweenCharacters);
    if (inj.ended && inj.ended->load()) {
      inj.untyped += chars.size() - i;
      break;
    }
    // A character outside the Basic Multilingual Plane goes out whole: half of a surrogate
    // pair types nothing on X.
    r = dev.poster->post(platform::KeyEvent{0, true, 0, chars[i]});
    if (r) r = dev.poster->post(platform::KeyEvent{0, false, 0, chars[i]});
  }
  if (!chars.empty()) dev.poster->typing_done();
  return r;
}

struct Child {
  pid_t pid = -1;
  int fd = -1;  // our end of its standard input or output
};

// Starts a helper with a pipe on standard input (to_child) or standard output; its other
// standard streams go to /dev/null, since a helper that stays behind as the clipboard's owner
// must not hold the daemon's output open.
std::expected<Child, std::string> start(const std::vector<std::string>& argv, bool to_child) {
  rt::LaunchOptions streams;
  (to_child ? streams.in : streams.out) = rt::Stdio::pipe;
  auto c = rt::launch(argv, streams);
  if (!c) return Err(c.error().message());
  return Child{c->pid, to_child ? c->in : c->out};
}

std::expected<void, std::string> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(errno_text(errno));
  }
  return {};
}

// The clipboard's text as the helper prints it; none when it cannot be run, takes too long
// or prints more than can be kept.
std::optional<std::string> pbpaste(const Devices& dev) {
  if (dev.helpers.paste.empty()) return std::nullopt;
  auto c = start(dev.helpers.paste, false);
  if (!c) return std::nullopt;
  std::string out;
  bool ok = true;
  auto deadline = steady_clock::now() + kPasteReadTime;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd p{c->fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ok = false;
      break;
    }
    char buf[65536];
    ssize_t n = ::read(c->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxSaved) {
      ok = false;
      break;
    }
  }
  ::close(c->fd);
  if (!ok) ::kill(c->pid, SIGKILL);
  (void)wait_child(c->pid);
  if (!ok) return std::nullopt;
  return out;
}

// The change count once the write has landed.
void store_own_count(const Devices& dev, std::int64_t before) {
  std::int64_t count = dev.board->change_count();
  if (dev.helpers.owner_after_exit && before >= 0) {
    auto deadline = steady_clock::now() + kOwnerWait;
    while (count == before && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
      count = dev.board->change_count();
    }
  }
  clipboard::OWN_COUNT.store(count);
}

}  // namespace

const Devices& system_devices() {
  static const Devices d{platform::input_poster(), platform::pasteboard(),
                         platform::pasteboard_helpers(), milliseconds(1500)};
  return d;
}

std::uint16_t key_code(protocol::Key k) {
  using protocol::Key;
  switch (k) {
    case Key::Enter:
      return 36;
    case Key::Backspace:
      return 51;
    case Key::Tab:
      return 48;
    case Key::Escape:
      return 53;
    case Key::Left:
      return 123;
    case Key::Right:
      return 124;
    case Key::Up:
      return 126;
    case Key::Down:
      return 125;
    case Key::A:
      return 0;
    case Key::C:
      return 8;
  }
  return 0;
}

std::uint64_t modifier_flag(protocol::Modifier m) {
  switch (m) {
    case protocol::Modifier::Cmd:
      return platform::kFlagCommand;
    case protocol::Modifier::Shift:
      return platform::kFlagShift;
    case protocol::Modifier::Alt:
      return platform::kFlagOption;
    case protocol::Modifier::Ctrl:
      return platform::kFlagControl;
  }
  return 0;
}

Point point_in(const window::Rect& frame, double x, double y) {
  return {frame.x + fraction(x) * frame.width, frame.y + fraction(y) * frame.height};
}

std::int64_t Injector::click_count(protocol::Button b, Point p) {
  auto now = steady_clock::now();
  std::int64_t count = 1;
  if (last_click && last_button == b && now - *last_click < kDoubleClickTime &&
      std::hypot(p.x - last_point.x, p.y - last_point.y) < kDoubleClickDistance)
    count = clicks % 3 + 1;
  last_click = now;
  last_point = p;
  last_button = b;
  clicks = count;
  return count;
}

std::expected<void, std::string> Injector::apply(protocol::InputMessage m,
                                                 const window::Rect& frame) {
  using protocol::InputMessage;
  if (auto* p = std::get_if<InputMessage::Pointer>(&m.v)) {
    Point at = point_in(frame, p->x, p->y);
    int button = p->button == protocol::Button::Right ? 1 : 0;
    platform::MouseEvent e{0, at.x, at.y, button, 0, 0};
    switch (p->phase) {
      case protocol::PointerPhase::Down: {
        e.type = button == 1 ? 3 : 1;
        // The press is recorded only once it went out, so a failed one changes nothing. X
        // clients count multiple clicks from the press times themselves; the count is kept
        // for the release.
        Injector probe = *this;
        e.clicks = probe.click_count(p->button, at);
        auto r = dev.poster->post(e);
        if (!r) return r;
        last_click = probe.last_click;
        last_point = probe.last_point;
        last_button = probe.last_button;
        clicks = probe.clicks;
        held = p->button;
        return {};
      }
      case protocol::PointerPhase::Up: {
        e.type = button == 1 ? 4 : 2;
        e.clicks = last_click ? clicks : 1;
        auto r = dev.poster->post(e);
        if (r) held.reset();
        return r;
      }
      case protocol::PointerPhase::Move:
        e.type = !held ? 5 : *held == protocol::Button::Left ? 6 : 7;
        return dev.poster->post(e);
    }
  }
  if (auto* s = std::get_if<InputMessage::Scroll>(&m.v)) {
    Point at = point_in(frame, s->x, s->y);
    using protocol::ScrollPhase;
    if (!s->phase || *s->phase == ScrollPhase::Began) {
      auto r = dev.poster->post(platform::MouseEvent{5, at.x, at.y, 0, 0, 0});
      if (!r) return r;
      if (s->phase) residual = {};
    }
    Point r{residual.x - distance(s->dx) * frame.width,
            residual.y - distance(s->dy) * frame.height};
    Point w{std::trunc(r.x), std::trunc(r.y)};
    residual = {r.x - w.x, r.y - w.y};
    platform::ScrollEvent e;
    e.wheel1 = static_cast<std::int32_t>(std::clamp(w.y, -2147483647.0, 2147483647.0));
    e.wheel2 = static_cast<std::int32_t>(std::clamp(w.x, -2147483647.0, 2147483647.0));
    if (s->phase) {
      switch (*s->phase) {
        case ScrollPhase::Began:
          e.phase = 1;
          break;
        case ScrollPhase::Changed:
          e.phase = 2;
          break;
        case ScrollPhase::Ended:
          e.phase = 4;
          break;
        case ScrollPhase::MomentumBegan:
          e.momentum = 1;
          break;
        case ScrollPhase::Momentum:
          e.momentum = 2;
          break;
        case ScrollPhase::MomentumEnded:
          e.momentum = 3;
          break;
      }
    }
    e.x = at.x;
    e.y = at.y;
    return dev.poster->post(e);
  }
  if (auto* t = std::get_if<InputMessage::Text>(&m.v)) return type_text(*this, t->s);
  if (auto* f = std::get_if<InputMessage::Fill>(&m.v)) return type_text(*this, f->s);
  if (auto* p = std::get_if<InputMessage::Paste>(&m.v)) return paste(dev, p->s);
  if (auto* k = std::get_if<InputMessage::KeyPress>(&m.v)) {
    std::uint64_t flags = 0;
    for (auto mod : k->mods) flags |= modifier_flag(mod);
    return post_chord(dev, key_code(k->k), flags);
  }
  return Err("login goes through the session");
}

std::expected<void, std::string> post_chord(const Devices& dev, std::uint16_t code,
                                            std::uint64_t flags) {
  std::uint64_t held = dev.poster->held_flags() & platform::kHeldMask;
  auto r = dev.poster->post(platform::KeyEvent{code, true, flags | held, 0});
  if (!r) return r;
  return dev.poster->post(platform::KeyEvent{code, false, held, 0});
}

std::expected<void, std::string> pbcopy(const Devices& dev, std::string_view text) {
  if (dev.helpers.copy.empty()) return Err("no clipboard helper (install xclip or xsel)");
  auto c = start(dev.helpers.copy, true);
  if (!c) return Err(c.error());
  std::expected<void, std::string> r;
  // A helper that ends early gives EPIPE here: the daemon ignores SIGPIPE.
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = ::write(c->fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = Err(errno_text(errno));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(c->fd);
  auto w = wait_child(c->pid);
  if (r && !w) r = w;
  return r;
}

std::expected<void, std::string> paste(const Devices& dev, const std::string& s) {
  std::optional<std::string> saved = pbpaste(dev);
  clipboard::OWN_WRITE.store(true);
  std::int64_t before = dev.board->change_count();
  auto written = pbcopy(dev, s);
  store_own_count(dev, written ? before : -1);
  clipboard::OWN_WRITE.store(false);
  if (!written) return written;
  auto r = post_chord(dev, kCodeV, platform::kFlagCommand);
  if (!r) return r;
  if (saved) {
    try {
      std::thread(restore_pasteboard, dev, std::move(*saved)).detach();
    } catch (const std::system_error& e) {
      rt::log("[input] could not start the clipboard restore: {}", e.what());
    }
  }
  return {};
}

void restore_pasteboard(Devices dev, std::string saved) {
  std::this_thread::sleep_for(dev.restore_after);
  clipboard::OWN_WRITE.store(true);
  std::int64_t before = dev.board->change_count();
  auto written = pbcopy(dev, saved);
  store_own_count(dev, written ? before : -1);
  clipboard::OWN_WRITE.store(false);
}

}  // namespace input
