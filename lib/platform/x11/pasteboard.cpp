// The CLIPBOARD selection. Reads ask the owner for a conversion on a connection of their own
// (incremental transfers included) and give up after a second; the change count is the
// number of XFixes selection notifications (new owner, owner window gone, owner client gone)
// seen on one kept connection, counted when asked, after a round trip that makes every change
// the server has made so far arrive.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/pasteboard.hpp"
#include "quiet_display.hpp"

namespace platform {

namespace {

constexpr auto kAnswerTime = std::chrono::milliseconds(1000);

// Waits for the next event of this type on the window, or gives up at the deadline.
bool wait_event(Display* d, Window w, int type, XEvent& ev,
                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (XCheckTypedWindowEvent(d, w, type, &ev)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
    if (XPending(d) < 0) return false;
  }
}

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;
};

// Reads and deletes the property, 32-bit items as the 32 bits they carry.
std::optional<Property> take_property(Display* d, Window w, Atom prop, std::size_t max_bytes) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  long words = static_cast<long>(max_bytes / 4 + 2);
  if (XGetWindowProperty(d, w, prop, 0, words, True, AnyPropertyType, &type, &format, &n, &after,
                         &data) != Success)
    return std::nullopt;
  Property p{type, format, {}};
  if (data != nullptr) {
    if (format == 32) {
      const long* items = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < n; ++i) {
        auto v = static_cast<std::uint32_t>(items[i]);
        p.bytes.append(reinterpret_cast<const char*>(&v), 4);
      }
    } else {
      p.bytes.assign(reinterpret_cast<const char*>(data),
                     n * static_cast<unsigned long>(format / 8));
    }
    XFree(data);
  }
  if (after > 0) p.bytes.resize(max_bytes + 1, '\0');
  return p;
}

std::optional<Property> convert(Display* d, const std::string& target, std::size_t max_bytes) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom prop = XInternAtom(d, "PLOVRANE_SELECTION", False);
  Atom incr = XInternAtom(d, "INCR", False);
  XConvertSelection(d, clipboard, XInternAtom(d, target.c_str(), False), prop, w, CurrentTime);
  auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  std::optional<Property> out;
  XEvent ev;
  if (wait_event(d, w, SelectionNotify, ev, deadline) && ev.xselection.property != None) {
    out = take_property(d, w, prop, max_bytes);
    if (out && out->type == incr) {
      // Incremental: each chunk comes as a new value of the property; an empty one ends it.
      // The owner's own writing of INCR left a notification in the queue, and a chunk may be
      // taken at an earlier notification than its own: a property that is not there (type
      // None) is no chunk, unlike the empty one of the chunk's type that ends the transfer.
      Property whole;
      bool done = false;
      while (!done && wait_event(d, w, PropertyNotify, ev, deadline)) {
        if (ev.xproperty.atom != prop || ev.xproperty.state != PropertyNewValue) continue;
        auto chunk = take_property(d, w, prop, max_bytes);
        if (!chunk) break;
        if (chunk->type == None) continue;
        whole.type = chunk->type;
        whole.format = chunk->format;
        done = chunk->bytes.empty();
        whole.bytes += chunk->bytes;
        if (whole.bytes.size() > max_bytes) {
          whole.bytes.resize(max_bytes + 1);
          done = true;
        }
      }
      out = done ? std::optional(whole) : std::nullopt;
    }
  }
  XDestroyWindow(d, w);
  XSync(d, False);
  return out;
}

class XPasteboard final : public Pasteboard {
 public:
  std::optional<std::vector<std::string>> types() override {
    auto c = x11::open_quiet_display();
    if (!c) return std::nullopt;
    auto p = convert(c->dpy, "TARGETS", 64 * 1024);
    if (!p || p->format != 32 || p->bytes.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t i = 0; i + 4 <= p->bytes.size(); i += 4) {
      std::uint32_t a = 0;
      std::memcpy(&a, p->bytes.data() + i, 4);
      char* name = XGetAtomName(c->dpy, a);
      if (name == nullptr) continue;
      names.emplace_back(name);
      XFree(name);
    }
    return names;
  }

  std::optional<std::string> read(const std::string& type, std::size_t max_bytes) override {
    auto c = x11::open_quiet_display();
    if (!c) return std::nullopt;
    auto p = convert(c->dpy, type, max_bytes);
    if (!p || p->format != 8) return std::nullopt;
    return std::move(p->bytes);
  }

  std::int64_t change_count() override {
    std::lock_guard g(mu_);
    std::int64_t n = count_locked();
    // A lost connection (the server restarted) is opened afresh at once.
    return n >= 0 ? n : count_locked();
  }

 private:
  std::int64_t count_locked() {
    if (c_ && c_->broken) {
      c_.reset();
      ++count_;  // changes while the connection was lost cannot be told apart
    }
    if (!c_) {
      auto c = x11::open_quiet_display();
      if (!c) return -1;
      int err = 0;
      if (!XFixesQueryExtension(c->dpy, &event_base_, &err)) return -1;
      XFixesSelectSelectionInput(
          c->dpy, DefaultRootWindow(c->dpy), XInternAtom(c->dpy, "CLIPBOARD", False),
          XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
              XFixesSelectionClientCloseNotifyMask);
      c_ = std::move(c);
    }
    XSync(c_->dpy, False);
    while (!c_->broken && XPending(c_->dpy) > 0) {
      XEvent ev;
      XNextEvent(c_->dpy, &ev);
      if (ev.type == event_base_ + XFixesSelectionNotify) ++count_;
    }
    return c_->broken ? -1 : count_;
  }

  std::mutex mu_;
  std::unique_ptr<x11::QuietDisplay> c_;
  int event_base_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace

std::shared_ptr<Pasteboard> pasteboard() {
  static auto p = std::make_shared<XPasteboard>();
  return p;
}

}  // namespace platform

namespace platform {

// xclip first, xsel where only that is installed. Both fork a process that owns the selection
// and serves it until another owner takes it.
PasteboardHelpers pasteboard_helpers() {
  if (::access("/usr/bin/xclip", X_OK) == 0)
    return {{"/usr/bin/xclip", "-selection", "clipboard", "-in"},
            {"/usr/bin/xclip", "-selection", "clipboard", "-out"},
            true};
  if (::access("/usr/bin/xsel", X_OK) == 0)
    return {{"/usr/bin/xsel", "--clipboard", "--input"},
            {"/usr/bin/xsel", "--clipboard", "--output"},
            true};
  return {};
}

}  // namespace platform
