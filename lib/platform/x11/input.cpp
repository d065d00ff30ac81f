// Input through the XTest extension on one kept display connection. The injector speaks
// macOS-style events; here they become pointer motion, buttons 1 and 3, wheel buttons 4 to 7,
// and key presses by keysym. A character that no key of the keyboard map produces is typed
// on a keycode that the map leaves empty, bound to the character's keysym for the moment and
// emptied again when the typing is over.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/input.hpp"
#include "quiet_display.hpp"

namespace platform {

namespace {

// Pixels of scrolling per wheel step: about what one notch of a mouse wheel moves a page in
// GTK and Qt, so that a swipe on the phone moves the content by about its own length.
constexpr double kPixelsPerStep = 50.0;
// The most wheel steps one event posts, so that an absurd distance cannot hold the thread.
constexpr std::int64_t kMaxStepsPerEvent = 100;
// How long a borrowed keycode keeps its binding after the last character typed on it: a
// client reads the keyboard map when it handles the mapping notification, which may come
// after it has received the key press.
constexpr auto kUnbindDelay = std::chrono::milliseconds(50);

// Pointer buttons go out at least this far apart, as a mouse's would: a window manager's
// click-to-focus grab freezes the core pointer until it replays a press, but XTest's device goes
// on, and a second press reaching it before the replay makes the server drop that whole click.
constexpr auto kButtonSpacing = std::chrono::milliseconds(10);

using Err = std::unexpected<std::string>;

KeySym key_sym(std::uint16_t code) {
  switch (code) {
    case 36:
      return XK_Return;
    case 51:
      return XK_BackSpace;
    case 48:
      return XK_Tab;
    case 53:
      return XK_Escape;
    case 123:
      return XK_Left;
    case 124:
      return XK_Right;
    case 125:
      return XK_Down;
    case 126:
      return XK_Up;
    case 0:
      return XK_a;
    case 8:
      return XK_c;
    case 9:
      return XK_v;
    default:
      return NoSymbol;
  }
}

// Line feed and tab are typed as their keys; a carriage return and every other control
// character are skipped, so "\r\n" gives one line break.
KeySym char_sym(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return NoSymbol;
  if (c < 0x100) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 + c);
}

class XInput final : public InputPoster {
 public:
  std::expected<void, std::string> post(const MouseEvent& e) override {
    return on_display([&](Display* d) { return mouse(d, e); });
  }
  std::expected<void, std::string> post(const ScrollEvent& e) override {
    return on_display([&](Display* d) { return scroll(d, e); });
  }
  std::expected<void, std::string> post(const KeyEvent& e) override {
    return on_display([&](Display* d) { return key(d, e); });
  }

  std::uint64_t held_flags() override {
    std::lock_guard g(mu_);
    Display* d = connection();
    return d == nullptr ? 0 : held_locked(d);
  }

  void typing_done() override { give_back(); }

 private:
  std::expected<void, std::string> mouse(Display* d, const MouseEvent& e) {
    int x = static_cast<int>(std::lround(e.x));
    int y = static_cast<int>(std::lround(e.y));
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    if (e.type < 1 || e.type > 4) return flush(d, "mouse event");
    // The motion goes at once; the button waits out the rest of its spacing.
    XFlush(d);
    if (last_button_) std::this_thread::sleep_until(*last_button_ + kButtonSpacing);
    XTestFakeButtonEvent(d, e.button == 1 ? 3 : 1, e.type % 2 == 1, CurrentTime);
    auto r = flush(d, "mouse event");
    last_button_ = std::chrono::steady_clock::now();
    return r;
  }

  std::expected<void, std::string> scroll(Display* d, const ScrollEvent& e) {
    if (e.phase == 1) rem_x_ = rem_y_ = 0;
    wheel(d, rem_y_, e.wheel1, 4, 5);
    wheel(d, rem_x_, e.wheel2, 6, 7);
    return flush(d, "scroll event");
  }

  std::expected<void, std::string> key(Display* d, const KeyEvent& e) {
    if (e.character != 0) return type_char(d, e);
    KeySym sym = key_sym(e.code);
    KeyCode kc = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (kc == 0) return Err("keyboard event");
    if (e.down) {
      std::uint64_t held = held_locked(d);
      // Command and Control both become Control: the copy, paste and select-all chords of
      // X desktops.
      std::vector<KeySym> mods;
      if ((e.flags & (kFlagCommand | kFlagControl)) != 0 && (held & kFlagControl) == 0)
        mods.push_back(XK_Control_L);
      if ((e.flags & kFlagShift) != 0 && (held & kFlagShift) == 0) mods.push_back(XK_Shift_L);
      if ((e.flags & kFlagOption) != 0 && (held & kFlagOption) == 0) mods.push_back(XK_Alt_L);
      for (KeySym m : mods) {
        KeyCode mc = XKeysymToKeycode(d, m);
        if (mc == 0) continue;
        XTestFakeKeyEvent(d, mc, True, CurrentTime);
        chord_mods_.push_back(mc);
      }
      XTestFakeKeyEvent(d, kc, True, CurrentTime);
    } else {
      XTestFakeKeyEvent(d, kc, False, CurrentTime);
      release_chord(d);
    }
    return flush(d, "keyboard event");
  }

  void give_back() {
    std::unique_lock g(mu_);
    if (bound_.empty()) return;
    g.unlock();
    std::this_thread::sleep_for(kUnbindDelay);
    g.lock();
    Display* d = connection();
    if (d == nullptr) {
      bound_.clear();
      return;
    }
    for (const auto& [kc, sym] : bound_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, kc, 2, none, 1);
    }
    bound_.clear();
    XSync(d, False);
  }

  Display* connection() {
    if (c_ && c_->broken) {
      c_.reset();
      spare_.clear();
      bound_.clear();
      chord_mods_.clear();
    }
    if (!c_) {
      auto c = x11::open_quiet_display();
      if (!c) return nullptr;
      int ev, err, major, minor;
      if (!XTestQueryExtension(c->dpy, &ev, &err, &major, &minor)) return nullptr;
      c_ = std::move(c);
      find_spare();
    }
    return c_->dpy;
  }

  std::expected<void, std::string> flush(Display* d, const char* what) {
    XSync(d, False);
    if (c_->broken) return Err(what);
    return {};
  }

  // A connection found lost (the server went away, or was replaced) is opened afresh and the
  // event posted on the new one, once: nothing of it reached the old server.
  template <class F>
  std::expected<void, std::string> on_display(F&& f) {
    std::lock_guard g(mu_);
    for (int attempt = 0;; ++attempt) {
      Display* d = connection();
      if (d == nullptr) return Err("event source");
      auto r = f(d);
      if (!c_->broken || attempt == 1) return r;
    }
  }

  std::uint64_t held_locked(Display* d) {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
    std::uint64_t flags = 0;
    if ((mask & ShiftMask) != 0) flags |= kFlagShift;
    if ((mask & ControlMask) != 0) flags |= kFlagControl;
    if ((mask & Mod1Mask) != 0) flags |= kFlagOption;
    return flags;
  }

  void release_chord(Display* d) {
    for (auto it = chord_mods_.rbegin(); it != chord_mods_.rend(); ++it)
      XTestFakeKeyEvent(d, *it, False, CurrentTime);
    chord_mods_.clear();
  }

  void wheel(Display* d, double& rem, std::int32_t pixels, unsigned up, unsigned down) {
    rem += pixels;
    double whole = std::trunc(rem / kPixelsPerStep);
    rem -= whole * kPixelsPerStep;
    auto steps = static_cast<std::int64_t>(std::min(std::abs(whole), double(kMaxStepsPerEvent)));
    unsigned button = whole > 0 ? up : down;
    for (std::int64_t i = 0; i < steps; ++i) {
      XTestFakeButtonEvent(d, button, True, CurrentTime);
      XTestFakeButtonEvent(d, button, False, CurrentTime);
    }
  }

  // Keycodes that produce nothing in the current map, for characters the map lacks.
  void find_spare() {
    Display* d = c_->dpy;
    int lo = 0, hi = 0;
    XDisplayKeycodes(d, &lo, &hi);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    if (map == nullptr) return;
    for (int kc = hi; kc >= lo && spare_.size() < 8; --kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(kc - lo) * per + i] == NoSymbol;
      if (empty) spare_.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
  }

  std::expected<void, std::string> type_char(Display* d, const KeyEvent& e) {
    KeySym sym = char_sym(e.character);
    if (sym == NoSymbol) return {};
    if (!e.down) {
      if (typed_ != 0) XTestFakeKeyEvent(d, typed_, False, CurrentTime);
      if (typed_shift_ != 0) XTestFakeKeyEvent(d, typed_shift_, False, CurrentTime);
      typed_ = typed_shift_ = 0;
      return flush(d, "keyboard event");
    }
    KeyCode kc = XKeysymToKeycode(d, sym);
    bool shift = false;
    if (kc != 0) {
      if (XkbKeycodeToKeysym(d, kc, 0, 0) == sym) {
        shift = false;
      } else if (XkbKeycodeToKeysym(d, kc, 0, 1) == sym) {
        shift = true;
      } else {
        kc = 0;
      }
    }
    if (kc == 0) {
      for (const auto& [code, s] : bound_)
        if (s == sym) kc = code;
    }
    if (kc == 0) {
      if (spare_.empty()) return Err("keyboard event");
      kc = spare_[next_spare_++ % spare_.size()];
      KeySym syms[2] = {sym, sym};
      XChangeKeyboardMapping(d, kc, 2, syms, 1);
      XSync(d, False);
      bound_[kc] = sym;
    }
    if (shift) {
      typed_shift_ = XKeysymToKeycode(d, XK_Shift_L);
      if (typed_shift_ != 0) XTestFakeKeyEvent(d, typed_shift_, True, CurrentTime);
    }
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    typed_ = kc;
    return flush(d, "keyboard event");
  }

  std::mutex mu_;
  std::unique_ptr<x11::QuietDisplay> c_;
  double rem_x_ = 0;
  double rem_y_ = 0;
  std::vector<KeyCode> spare_;
  std::size_t next_spare_ = 0;
  std::map<KeyCode, KeySym> bound_;
  std::vector<KeyCode> chord_mods_;
  KeyCode typed_ = 0;
  KeyCode typed_shift_ = 0;
  // When the last pointer button event reached the server.
  std::optional<std::chrono::steady_clock::time_point> last_button_;
};

}  // namespace

std::shared_ptr<InputPoster> input_poster() {
  static auto p = std::make_shared<XInput>();
  return p;
}

}  // namespace platform
