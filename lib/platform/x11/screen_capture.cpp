// Screen streams on X11. Each stream has a display connection and a thread of its own; the
// thread sleeps in ppoll until the server reports damage to the captured area (or the stream
// is dropped), then grabs about fps times a second at most into a buffer of a small pool, so a
// steady stream allocates nothing per picture. A window alone is grabbed from its composite
// pixmap (redirected automatically, so it still shows on screen as before); a display or a
// region of it from the root window. Shared memory spares the copy of every picture through
// the socket where the server offers it; without it the grab goes through the socket.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/screen_capture.hpp"
#include "quiet_display.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// At most this many pictures exist at once: one being grabbed, one in the encoder's mailbox,
// the one being encoded and the last one, which the encoder keeps to encode again.
constexpr std::size_t kPoolLimit = 6;

// One pooled picture buffer with the XImage the server writes into.
struct Slot {
  Picture picture;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  int depth = 0;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (image == nullptr) return;
    if (shared) {
      shmdt(shm.shmaddr);
    } else {
      std::free(image->data);
    }
    // The image's data and shared-memory record are ours, not Xlib's.
    image->data = nullptr;
    image->obdata = nullptr;
    XDestroyImage(image);
  }
};

// Buffers stay with the pool; a buffer is free again once the pool holds its only reference,
// so handing one out costs no allocation.
struct Pool {
  std::vector<std::shared_ptr<Slot>> slots;

  // None when every buffer is held (`full`) or a new one cannot be made.
  std::shared_ptr<Slot> take(Display* dpy, Visual* visual, int depth, std::uint32_t w,
                             std::uint32_t h, bool use_shm, bool& full) {
    full = false;
    // Buffers of another size (a window that was resized) go as soon as they are free.
    std::erase_if(slots, [&](const std::shared_ptr<Slot>& s) {
      return s.use_count() == 1 && (s->picture.width != w || s->picture.height != h ||
                                    s->depth != depth || s->shared != use_shm);
    });
    for (auto& s : slots) {
      if (s.use_count() == 1) {
        // Pairs with the release of the last other reference: its reads of the pixels are
        // done before the server writes new ones.
        std::atomic_thread_fence(std::memory_order_acquire);
        return s;
      }
    }
    if (slots.size() >= kPoolLimit) {
      full = true;
      return nullptr;
    }
    auto s = make(dpy, visual, depth, w, h, use_shm);
    if (s) slots.push_back(s);
    return s;
  }

  static std::shared_ptr<Slot> make(Display* dpy, Visual* visual, int depth, std::uint32_t w,
                                    std::uint32_t h, bool use_shm) {
    auto s = std::make_shared<Slot>();
    s->depth = depth;
    if (use_shm) {
      s->image = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                 &s->shm, w, h);
      if (s->image == nullptr) return nullptr;
      const auto bytes = static_cast<std::size_t>(s->image->bytes_per_line) * h;
      s->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      if (s->shm.shmid < 0) return nullptr;
      s->shm.shmaddr = static_cast<char*>(shmat(s->shm.shmid, nullptr, 0));
      // Marked for removal at once: the segment goes when both sides have detached, even if
      // this process dies.
      shmctl(s->shm.shmid, IPC_RMID, nullptr);
      if (s->shm.shmaddr == reinterpret_cast<char*>(-1)) {
        s->shm.shmaddr = nullptr;
        return nullptr;
      }
      s->shared = true;
      s->image->data = s->shm.shmaddr;
      s->shm.readOnly = False;
      if (!XShmAttach(dpy, &s->shm)) return nullptr;
      XSync(dpy, False);
    } else {
      const std::size_t stride = static_cast<std::size_t>(w) * 4;
      char* data = static_cast<char*>(std::malloc(stride * h));
      if (data == nullptr) return nullptr;
      s->image = XCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, 0, data, w, h, 32,
                              static_cast<int>(stride));
      if (s->image == nullptr) {
        std::free(data);
        return nullptr;
      }
    }
    s->picture = Picture{reinterpret_cast<const std::uint8_t*>(s->image->data), w, h,
                         static_cast<std::uint32_t>(s->image->bytes_per_line)};
    return s;
  }
};

// A new source or region for the running stream, and its outcome once the thread took it.
struct Retarget {
  CaptureSource source;
  std::optional<CaptureRegion> region;
  std::optional<std::expected<void, std::string>> result;
};

// What the handle and the thread share.
struct Control {
  std::atomic<bool> stop{false};
  int wake_fd = -1;
  std::mutex mu;  // guards retarget and ended
  std::condition_variable done;
  std::shared_ptr<Retarget> retarget;
  bool ended = false;  // the thread has left its loop

  ~Control() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
};

struct Stream final : ScreenStream {
  std::shared_ptr<Control> control;
  ~Stream() override {
    control->stop.store(true);
    control->wake();
  }

  std::expected<void, std::string> update(const CaptureSource& source,
                                          const std::optional<CaptureRegion>& region) override {
    auto job = std::make_shared<Retarget>(Retarget{source, region, std::nullopt});
    std::unique_lock lock(control->mu);
    if (control->ended) return std::unexpected(std::string("the capture has ended"));
    control->retarget = job;
    control->wake();
    control->done.wait(lock, [&] { return job->result.has_value() || control->ended; });
    if (!job->result) return std::unexpected(std::string("the capture has ended"));
    return *job->result;
  }
};

// Everything the stream's thread works with; set up by start_screen_stream, then owned by
// the thread alone.
struct Grabber {
  std::unique_ptr<x11::QuietDisplay> conn;
  std::shared_ptr<Control> control;
  GrabHandler handler;
  Clock::duration interval;

  bool is_window = false;
  Window window = 0;  // the window alone, or the root
  Visual* visual = nullptr;
  int depth = 24;
  int border = 0;
  // The captured area: the window's size, or the display area on the root.
  int x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool viewable = false;
  Pixmap pixmap = 0;

  bool use_shm = false;
  bool has_damage = false;
  int damage_event = 0;
  Damage damage = 0;
  XserverRegion parts = 0;
  Pool pool;

  bool damaged = false;  // the area changed since the last grab
  std::optional<Clock::time_point> damaged_at;
  bool ended = false;

  // The frame rate limit, as a bucket of grabs that refills a little faster than fps and
  // holds at most kGrabBurst. A plain minimum interval of 1/fps, or a bucket refilled at
  // exactly fps, locks on to content redrawn at the frame rate: once one redraw was grabbed
  // late, every later one waits as long, up to a whole interval, because the limit has no
  // spare capacity to catch up with. The spare fifth lets the delay melt away within a few
  // frames; content that changes without pause is grabbed at most 1.2 * fps times a second,
  // and no two grabs come closer than 0.4 of an interval.
  static constexpr double kGrabBurst = 1.5;
  static constexpr double kRefillRate = 1.2;  // in grabs per frame interval
  double grabs_allowed = kGrabBurst;
  Clock::time_point refilled = Clock::now();

  // When the next grab may happen, from now.
  Clock::time_point next_allowed(Clock::time_point now) {
    const double intervals = std::chrono::duration<double>(now - refilled).count() /
                             std::chrono::duration<double>(interval).count();
    grabs_allowed = std::min(kGrabBurst, grabs_allowed + intervals * kRefillRate);
    refilled = now;
    if (grabs_allowed >= 1.0) return now;
    return now + std::chrono::duration_cast<Clock::duration>((1.0 - grabs_allowed) / kRefillRate *
                                                             interval);
  }

  Display* dpy() const { return conn->dpy; }

  void name_pixmap() {
    if (pixmap != 0) XFreePixmap(dpy(), pixmap);
    pixmap = viewable ? XCompositeNameWindowPixmap(dpy(), window) : 0;
  }

  void mark_damaged(Clock::time_point at) {
    if (!damaged) damaged_at = at;
    damaged = true;
  }

  void handle(const XEvent& ev, Clock::time_point at) {
    if (has_damage && ev.type == damage_event + XDamageNotify) {
      mark_damaged(at);
      return;
    }
    if (!is_window) return;
    switch (ev.type) {
      case ConfigureNotify: {
        const auto& c = ev.xconfigure;
        if (c.window != window) break;
        const auto w = static_cast<std::uint32_t>(c.width),
                   h = static_cast<std::uint32_t>(c.height);
        if (w != width || h != height || c.border_width != border) {
          width = w;
          height = h;
          border = c.border_width;
          name_pixmap();
          mark_damaged(at);
        }
        break;
      }
      case MapNotify:
        if (ev.xmap.window != window) break;
        viewable = true;
        name_pixmap();
        mark_damaged(at);
        break;
      case UnmapNotify:
        if (ev.xunmap.window != window) break;
        viewable = false;
        name_pixmap();
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.window == window) ended = true;
        break;
      default:
        break;
    }
  }

  // Whether the damage since the last grab touches the captured area; clears it either way,
  // so that damage from now on is reported again.
  bool take_damage() {
    if (!has_damage) return true;
    if (is_window) {
      XDamageSubtract(dpy(), damage, None, None);
      return true;
    }
    XDamageSubtract(dpy(), damage, None, parts);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy(), parts, &count);
    bool touches = false;
    for (int i = 0; i < count && !touches; ++i) {
      const auto& r = rects[i];
      touches = r.x < x + static_cast<int>(width) && x < r.x + r.width &&
                r.y < y + static_cast<int>(height) && y < r.y + r.height;
    }
    if (rects != nullptr) XFree(rects);
    return touches;
  }

  void grab() {
    const auto damage_time = damaged_at;
    damaged = false;
    damaged_at.reset();
    if (!take_damage()) return;
    if (is_window && pixmap == 0) return;
    if (width == 0 || height == 0) return;
    bool full = false;
    auto slot = pool.take(dpy(), visual, depth, width, height, use_shm, full);
    if (!slot && !full && use_shm) {
      // A server that cannot attach our segments (another machine's, say) gets its pictures
      // through the socket.
      use_shm = false;
      slot = pool.take(dpy(), visual, depth, width, height, use_shm, full);
    }
    if (!slot) {
      // Every buffer is still held downstream: try again one frame interval later rather
      // than spin.
      mark_damaged(damage_time.value_or(Clock::now()));
      grabs_allowed -= 1.0;
      return;
    }
    const Drawable from = is_window ? pixmap : window;
    const int gx = is_window ? border : x, gy = is_window ? border : y;
    bool ok = false;
    if (slot->shared) {
      ok = XShmGetImage(dpy(), from, slot->image, gx, gy, AllPlanes) != 0;
      if (!ok && !is_window) use_shm = false;  // try the socket from the next grab on
    } else {
      ok = XGetSubImage(dpy(), from, gx, gy, width, height, AllPlanes, ZPixmap, slot->image, 0,
                        0) != nullptr;
    }
    const auto grabbed = Clock::now();
    grabs_allowed -= 1.0;
    if (!ok) return;
    handler(
        Grab{PictureRef(slot, &slot->picture), has_damage ? damage_time : std::nullopt, grabbed});
  }

  // Stops watching the current source.
  void release_aim() {
    if (pixmap != 0) XFreePixmap(dpy(), pixmap);
    pixmap = 0;
    if (damage != 0) XDamageDestroy(dpy(), damage);
    damage = 0;
    if (is_window) {
      XSelectInput(dpy(), window, NoEventMask);
      XCompositeUnredirectWindow(dpy(), window, CompositeRedirectAutomatic);
    }
    is_window = false;
    damaged = false;
    damaged_at.reset();
  }

  // Points the stream at a source: looks it up, watches it for changes and damage, and marks
  // it damaged, so that the first picture shows what is there now.
  std::expected<void, std::string> aim(const CaptureSource& source,
                                       const std::optional<CaptureRegion>& region) {
    int event_base = 0, error_base = 0;
    if (const auto* w = std::get_if<CaptureWindow>(&source)) {
      int cmajor = 0, cminor = 2;
      if (!XCompositeQueryExtension(dpy(), &event_base, &error_base) ||
          !XCompositeQueryVersion(dpy(), &cmajor, &cminor) || (cmajor == 0 && cminor < 2))
        return std::unexpected(std::string(
            "the X server has no Composite extension, which capturing a window alone needs"));
      const auto win = static_cast<Window>(w->id);
      XWindowAttributes attr;
      if (win == 0 || XGetWindowAttributes(dpy(), win, &attr) == 0)
        return std::unexpected(std::string("that window is gone"));
      if (attr.depth != 24 && attr.depth != 32)
        return std::unexpected("cannot capture a " + std::to_string(attr.depth) + "-bit window");
      release_aim();
      // Events first, then a fresh look, so that no change in between goes unseen.
      XSelectInput(dpy(), win, StructureNotifyMask);
      if (XGetWindowAttributes(dpy(), win, &attr) == 0)
        return std::unexpected(std::string("that window is gone"));
      is_window = true;
      window = win;
      visual = attr.visual;
      depth = attr.depth;
      border = attr.border_width;
      x = y = 0;
      width = static_cast<std::uint32_t>(attr.width);
      height = static_cast<std::uint32_t>(attr.height);
      viewable = attr.map_state == IsViewable;
      XCompositeRedirectWindow(dpy(), window, CompositeRedirectAutomatic);
      name_pixmap();
    } else {
      const auto& d = std::get<CaptureDisplay>(source);
      const Window root = DefaultRootWindow(dpy());
      XWindowAttributes attr;
      XGetWindowAttributes(dpy(), root, &attr);
      if (attr.depth != 24 && attr.depth != 32)
        return std::unexpected("cannot capture a " + std::to_string(attr.depth) + "-bit screen");
      // The display's area on the root, cropped to the region (points are pixels here), and
      // never beyond the root window.
      double x0 = d.x, y0 = d.y, x1 = d.x + static_cast<double>(d.width),
             y1 = d.y + static_cast<double>(d.height);
      if (region) {
        x0 = std::max(x0, d.x + std::floor(region->x));
        y0 = std::max(y0, d.y + std::floor(region->y));
        x1 = std::min(x1, d.x + std::ceil(region->x + region->width));
        y1 = std::min(y1, d.y + std::ceil(region->y + region->height));
      }
      x0 = std::max(x0, 0.0);
      y0 = std::max(y0, 0.0);
      x1 = std::min(x1, static_cast<double>(attr.width));
      y1 = std::min(y1, static_cast<double>(attr.height));
      if (!(x1 > x0 && y1 > y0))
        return std::unexpected(std::string("the capture area lies outside the screen"));
      release_aim();
      window = root;
      visual = attr.visual;
      depth = attr.depth;
      border = 0;
      x = static_cast<int>(x0);
      y = static_cast<int>(y0);
      width = static_cast<std::uint32_t>(x1 - x0);
      height = static_cast<std::uint32_t>(y1 - y0);
    }
    if (has_damage) {
      damage = XDamageCreate(dpy(), window, XDamageReportNonEmpty);
      if (parts == 0) parts = XFixesCreateRegion(dpy(), nullptr, 0);
    }
    mark_damaged(Clock::now());
    XSync(dpy(), False);
    if (conn->broken) return std::unexpected(std::string("the X server went away"));
    return {};
  }

  void take_retarget() {
    std::shared_ptr<Retarget> job;
    {
      std::lock_guard lock(control->mu);
      job = std::exchange(control->retarget, nullptr);
    }
    if (!job) return;
    auto result = aim(job->source, job->region);
    std::lock_guard lock(control->mu);
    job->result = std::move(result);
    control->done.notify_all();
  }

  void run() {
    // Linux keeps 15 characters of a thread's name and refuses a longer one outright.
    pthread_setname_np(pthread_self(), "plovrane-captur");
    pollfd fds[2] = {{ConnectionNumber(dpy()), POLLIN, 0}, {control->wake_fd, POLLIN, 0}};
    while (!control->stop.load() && !ended && !conn->broken) {
      while (XPending(dpy()) > 0 && !conn->broken) {
        XEvent ev;
        XNextEvent(dpy(), &ev);
        handle(ev, Clock::now());
      }
      if (conn->broken || ended || control->stop.load()) break;
      take_retarget();
      // Without damage reports every frame interval counts as a change.
      if (!has_damage) mark_damaged(Clock::now());

      const auto now = Clock::now();
      const auto due = next_allowed(now);
      if (damaged && now >= due) {
        grab();
        continue;
      }
      timespec wait{};
      timespec* timeout = nullptr;
      if (damaged) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
        wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timeout = &wait;
      }
      if (::ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        [[maybe_unused]] auto r = ::read(control->wake_fd, &n, sizeof n);
      }
    }
    // Buffers still held downstream outlive the connection; their segments were attached to
    // it and go with it on the server's side.
    if (!conn->broken) {
      if (pixmap != 0) XFreePixmap(dpy(), pixmap);
      if (damage != 0) XDamageDestroy(dpy(), damage);
      if (parts != 0) XFixesDestroyRegion(dpy(), parts);
    }
    pool.slots.clear();
    std::lock_guard lock(control->mu);
    control->ended = true;
    control->done.notify_all();
  }
};

}  // namespace

std::expected<std::unique_ptr<ScreenStream>, std::string> start_screen_stream(
    const CaptureSource& source, const std::optional<CaptureRegion>& region, std::uint32_t fps,
    GrabHandler handler) {
  auto g = std::make_unique<Grabber>();
  g->conn = x11::open_quiet_display();
  if (!g->conn) return std::unexpected(std::string("cannot open the X display (is DISPLAY set?)"));
  Display* dpy = g->dpy();
  g->handler = std::move(handler);
  g->interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / std::max(1u, fps)));

  int event_base = 0, error_base = 0;
  g->has_damage = XDamageQueryExtension(dpy, &event_base, &error_base) != 0 &&
                  XFixesQueryExtension(dpy, &event_base, &error_base) != 0;
  if (g->has_damage) {
    XDamageQueryExtension(dpy, &g->damage_event, &error_base);
    int major = 0, minor = 0;
    XFixesQueryVersion(dpy, &major, &minor);
    XDamageQueryVersion(dpy, &major, &minor);
  }
  int major = 0, minor = 0;
  Bool pixmaps = False;
  g->use_shm = XShmQueryVersion(dpy, &major, &minor, &pixmaps) != 0;
  if (auto aimed = g->aim(source, region); !aimed) return std::unexpected(aimed.error());

  auto control = std::make_shared<Control>();
  control->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (control->wake_fd < 0) return std::unexpected(std::string("cannot make an eventfd"));
  g->control = control;
  try {
    std::thread([g = std::shared_ptr<Grabber>(std::move(g))] { g->run(); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto stream = std::make_unique<Stream>();
  stream->control = std::move(control);
  return stream;
}

}  // namespace platform
