// Damage -> captured -> converted -> encoded on a real X server (Xvfb), against a GStreamer
// `ximagesrc ! videoconvert ! x264enc tune=zerolatency` pipeline capturing the same window in
// the same run. Prints figures; never fails on them. Meant for a Release build:
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVRANE_BENCH=ON
//   cmake --build build-bench --target capture_encode_bench
//   build-bench/bench/capture_encode_bench [seconds per phase, default 5]
//
// For each size (1280x720, 1920x1080) and a window of that size whose content scrolls:
//   1. latency: the window is redrawn once, and the session's own stamps give the time from
//      the damage notification to the grab and from the grab to the end of the encode call
//      (converted and encoded); the time from the client's redraw request to the frame on
//      the session's frame channel is shown beside it; one frame in flight, one redraw per
//      1/60 s; median, p95 and p99;
//   2. sustained: another process redraws the window at 60 Hz; frames encoded per second and
//      the CPU cores this process used (the drawing process and the X server not counted;
//      the X server's share is printed apart);
//   3. the GStreamer pipeline on the same window under the same 60 Hz redraws: frames per
//      second (access-unit delimiters in its output), the CPU cores it used, and its own time
//      from grab to encoded buffer as GStreamer's latency tracer reports it (its capture runs
//      on a fixed timer, so a redraw waits up to a frame interval more before it is grabbed).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "live/capture.hpp"
#include "xvfb_server.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFrame = std::chrono::nanoseconds(1'000'000'000 / 60);

// A window whose content scrolls by a few pixels each redraw: a server-side texture copied at
// a moving offset, so the drawing costs the client nothing and the encoder real work.
struct Scroller {
  Display* dpy = nullptr;
  Window window = 0;
  Pixmap texture = 0;
  GC gc = nullptr;
  unsigned w = 0, h = 0;
  unsigned step = 0;

  Scroller(Window win, unsigned width, unsigned height) : window(win), w(width), h(height) {
    dpy = XOpenDisplay(nullptr);
    gc = XCreateGC(dpy, window, 0, nullptr);
    texture = XCreatePixmap(dpy, window, w * 2, h, 24);
    // Text-like content: rows of small blocks of varying colour on white.
    XSetForeground(dpy, gc, 0xffffff);
    XFillRectangle(dpy, texture, gc, 0, 0, w * 2, h);
    unsigned long seed = 12345;
    for (unsigned y = 4; y + 12 < h; y += 18)
      for (unsigned x = 4; x + 10 < w * 2; x += 9) {
        seed = seed * 1103515245 + 12345;
        if ((seed >> 16) % 5 == 0) continue;
        XSetForeground(dpy, gc, (seed >> 8) & 0x7f7f7f);
        XFillRectangle(dpy, texture, gc, static_cast<int>(x), static_cast<int>(y), 7, 11);
      }
    XSync(dpy, False);
  }
  ~Scroller() {
    XFreePixmap(dpy, texture);
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  }
  void redraw() {
    step = (step + 3) % w;
    XCopyArea(dpy, texture, window, gc, static_cast<int>(step), 0, w, h, 0, 0);
    XSync(dpy, False);
  }
};

double cpu_seconds_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A process that redraws the window at 60 Hz until killed.
pid_t spawn_redrawer(Window window, unsigned w, unsigned h) {
  pid_t pid = fork();
  if (pid == 0) {
    Scroller s(window, w, h);
    auto next = Clock::now();
    for (;;) {
      s.redraw();
      next += kFrame;
      std::this_thread::sleep_until(next);
    }
  }
  return pid;
}

void stop(pid_t pid, int sig) {
  kill(pid, sig);
  waitpid(pid, nullptr, 0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::optional<capture::Frame> next_frame(rt::Receiver<capture::Frame>& rx, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (auto f = rx.try_recv()) return f;
    std::this_thread::sleep_for(50us);
  }
  return std::nullopt;
}

void run_size(const XvfbServer& xvfb, unsigned w, unsigned h, int seconds) {
  std::printf("\n== %ux%u window, content scrolling ==\n", w, h);
  Display* dpy = XOpenDisplay(nullptr);
  Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, 0, 0xffffff);
  XMapRaised(dpy, window);
  XSync(dpy, False);

  auto stats = std::make_shared<stats::Stats>();
  auto [tx, rx] = rt::unbounded<capture::Frame>();
  auto cap =
      capture::start(platform::CaptureWindow{window},
                     capture::Params{std::nullopt, w, h, 60, 1'500'000}, stats, std::move(tx));
  if (!cap) {
    std::printf("capture failed: %s\n", cap.error().c_str());
    return;
  }
  // The first picture, a key frame of what is there now.
  next_frame(rx, 2s);

  {
    Scroller s(window, w, h);
    // One frame in flight, so the session's own counters grow by exactly that frame's
    // figures: damage notification -> grab, and grab -> end of its encode call.
    std::vector<double> damage_ms, grab_ms, encode_ms, request_ms;
    const int frames = seconds * 60;
    auto next = Clock::now();
    stats::take_report(*stats);
    for (int i = 0; i < frames; ++i) {
      const auto c0 = stats->capture_us.load(), e0 = stats->encode_us.load();
      const auto f0 = stats->frames.load();
      const auto requested = Clock::now();
      s.redraw();
      auto f = next_frame(rx, 1s);
      if (f && stats->frames.load() == f0 + 1) {
        const double grab = static_cast<double>(stats->capture_us.load() - c0) / 1000.0;
        const double encode = static_cast<double>(stats->encode_us.load() - e0) / 1000.0;
        damage_ms.push_back(grab + encode);
        grab_ms.push_back(grab);
        encode_ms.push_back(encode);
        request_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - requested).count());
      }
      next += kFrame;
      std::this_thread::sleep_until(next);
    }
    auto line = [](const char* what, const std::vector<double>& v) {
      std::printf("ours   %-26s median %6.2f  p95 %6.2f  p99 %6.2f\n", what, percentile(v, 0.5),
                  percentile(v, 0.95), percentile(v, 0.99));
    };
    std::printf("ours   %zu of %d redraws measured, one at a time, 60 a second (ms):\n",
                damage_ms.size(), frames);
    line("damage -> encoded", damage_ms);
    line("  damage -> grabbed", grab_ms);
    line("  grabbed -> encoded", encode_ms);
    line("redraw request -> encoded", request_ms);
  }

  // Sustained, the redraws from another process.
  while (rx.try_recv()) {
  }
  stats::take_report(*stats);
  pid_t drawer = spawn_redrawer(window, w, h);
  std::this_thread::sleep_for(500ms);
  while (rx.try_recv()) {
  }
  const double cpu0 = cpu_seconds_self(), x0 = cpu_seconds_of(xvfb.pid);
  const auto t0 = Clock::now();
  std::uint64_t received = 0;
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    if (rx.try_recv())
      ++received;
    else
      std::this_thread::sleep_for(1ms);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds_self() - cpu0, xcpu = cpu_seconds_of(xvfb.pid) - x0;
  stop(drawer, SIGKILL);
  std::printf("ours   sustained: %.1f fps, %.2f CPU cores (X server %.2f), mailbox drops %llu\n",
              static_cast<double>(received) / wall, cpu / wall, xcpu / wall,
              static_cast<unsigned long long>(stats->mbox_drop.load()));
  { auto dropped = std::move(*cap); }

  // The GStreamer reference on the same window and the same redraws.
  const std::string out = "/tmp/plovrane-bench-gst-" + std::to_string(getpid()) + ".h264";
  const std::string xid = "xid=" + std::to_string(window);
  const std::string sink = "location=" + out;
  const std::string trace_path = "/tmp/plovrane-bench-gst-" + std::to_string(getpid()) + ".log";
  drawer = spawn_redrawer(window, w, h);
  pid_t gst = fork();
  if (gst == 0) {
    int null = ::open("/dev/null", O_RDWR);
    int trace = ::open(trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 1);
    ::dup2(trace, 2);
    // The latency tracer logs, for every buffer, the time from the source's push to the sink.
    setenv("GST_TRACERS", "latency", 1);
    setenv("GST_DEBUG", "GST_TRACER:7", 1);
    setenv("GST_DEBUG_NO_COLOR", "1", 1);
    execlp("gst-launch-1.0", "gst-launch-1.0", "-e", "ximagesrc", xid.c_str(), "show-pointer=false",
           "!", "video/x-raw,framerate=60/1", "!", "videoconvert", "!", "x264enc",
           "tune=zerolatency", "!", "filesink", sink.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(1500ms);  // start-up, not measured
  const double g0 = cpu_seconds_of(gst), gx0 = cpu_seconds_of(xvfb.pid);
  std::uintmax_t size0 = 0;
  auto count_aud = [&]() {
    std::ifstream f(out, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::uint64_t n = 0;
    for (std::size_t i = 0; i + 4 < data.size(); ++i)
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 9) ++n;
    return n;
  };
  size0 = count_aud();
  const auto g_t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double gwall = std::chrono::duration<double>(Clock::now() - g_t0).count();
  const double gcpu = cpu_seconds_of(gst) - g0, gxcpu = cpu_seconds_of(xvfb.pid) - gx0;
  const auto gframes = count_aud() - size0;
  stop(gst, SIGINT);
  stop(drawer, SIGKILL);
  std::remove(out.c_str());
  std::vector<double> gst_ms;
  {
    std::ifstream log(trace_path);
    std::string line;
    const std::string key = "time=(guint64)";
    while (std::getline(log, line)) {
      auto at = line.find(key);
      if (at != std::string::npos &&
          line.find("sink-element=(string)filesink") != std::string::npos)
        gst_ms.push_back(std::stod(line.substr(at + key.size())) / 1e6);
    }
  }
  std::remove(trace_path.c_str());
  std::printf("gst    sustained: %.1f fps, %.2f CPU cores (X server %.2f)\n",
              static_cast<double>(gframes) / gwall, gcpu / gwall, gxcpu / gwall);
  std::printf(
      "gst    grab->encoded ms (latency tracer): median %.2f  p95 %.2f  p99 %.2f  (%zu frames);\n"
      "       its capture timer adds 0 to %.1f ms before the grab\n",
      percentile(gst_ms, 0.5), percentile(gst_ms, 0.95), percentile(gst_ms, 0.99), gst_ms.size(),
      1000.0 / 60);
  if (gcpu > 0) std::printf("ratio  our CPU / gst CPU: %.2f\n", (cpu / wall) / (gcpu / gwall));

  XDestroyWindow(dpy, window);
  XCloseDisplay(dpy);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  XvfbServer xvfb;
  xvfb.screen = "1920x1080x24";
  if (!XvfbServer::installed() || !xvfb.start()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  std::printf("cores on this machine: %u; x264 threads are capped at 4\n",
              std::thread::hardware_concurrency());
  run_size(xvfb, 1280, 720, seconds);
  run_size(xvfb, 1920, 1080, seconds);
  xvfb.stop();
  return 0;
}
