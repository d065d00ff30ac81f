// Listing the windows of a busy desktop and resolving a request's hints against them, the
// work a session start and every window-route call do: 200 windows made by four real X
// client processes on a private Xvfb, bare or (--wm) under openbox. Prints the median and
// p99 of each operation over the runs.
//
//   window_list_bench [--wm] [--runs N] [--xclient PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "live/window.hpp"
#include "live/window_resolve.hpp"
#include "live/window_track.hpp"
#include "x_client.hpp"
#include "xvfb_server.hpp"

namespace {

struct Figures {
  double median_ms;
  double p99_ms;
};

template <class F>
Figures measure(int runs, F f) {
  std::vector<double> ms;
  ms.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
  return {at(0.5), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  bool wm = false;
  int runs = 200;
  std::string xclient = XCLIENT;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wm") == 0) wm = true;
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--xclient") == 0 && i + 1 < argc) xclient = argv[++i];
  }
  XvfbServer server;
  if (!server.start("1920x1080x24")) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  pid_t manager = -1;
  if (wm) {
    manager = xtest::spawn({"/usr/bin/openbox", "--sm-disable"});
    for (int i = 0; i < 200 && !xtest::manager_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int made = 0;
  {
    std::vector<std::unique_ptr<xtest::XClient>> clients;
    for (int c = 0; c < 4; ++c)
      clients.push_back(std::make_unique<xtest::XClient>(xclient.c_str()));
    for (int i = 0; i < 200; ++i) {
      auto& client = *clients[i % 4];
      int app = i % 4;
      // Titles, classes and sizes of a lived-in desktop: most windows capturable, some small.
      xtest::json cmd{
          {"op", "create"},
          {"title", "Document " + std::to_string(i) + " \u2014 App" + std::to_string(app)},
          {"class", {"app" + std::to_string(app), "App" + std::to_string(app)}},
          {"x", (i * 37) % 1400},
          {"y", (i * 23) % 700},
          {"w", i % 5 == 0 ? 300 : 500 + i % 300},
          {"h", i % 5 == 0 ? 200 : 400 + i % 200}};
      if (client.call(cmd) != 0) ++made;
    }
    auto listed = window::real_windows();
    if (!listed) {
      std::fprintf(stderr, "listing failed: %s\n", listed.error().c_str());
      return 1;
    }
    window::TargetQuery hints{window::TargetQuery::Hints{"app3", "document 151", {}}};
    window::TargetQuery miss{window::TargetQuery::Hints{"App3", "no such title", {}}};
    auto list = measure(runs, [] { (void)window::real_windows(); });
    auto shown = measure(runs, [] { (void)window::shown_windows(); });
    auto resolve = measure(runs, [&] { (void)window::resolve_source(hints); });
    // Its log line goes nowhere while it is timed.
    std::fflush(stdout);
    int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    auto fallback = measure(runs, [&] { (void)window::resolve_source(miss); });
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
    std::printf("desktop: %d windows made (%zu capturable), %s, %d runs each\n", made,
                listed->size(), wm ? "openbox" : "no window manager", runs);
    std::printf("%-34s median %7.2f ms   p99 %7.2f ms\n", "real_windows", list.median_ms,
                list.p99_ms);
    std::printf("%-34s median %7.2f ms   p99 %7.2f ms\n", "shown_windows", shown.median_ms,
                shown.p99_ms);
    std::printf("%-34s median %7.2f ms   p99 %7.2f ms\n", "resolve_source (title match)",
                resolve.median_ms, resolve.p99_ms);
    std::printf("%-34s median %7.2f ms   p99 %7.2f ms\n", "resolve_source (app's frontmost)",
                fallback.median_ms, fallback.p99_ms);
  }
  xtest::end(manager);
  server.stop();
  server.restore_display();
  return 0;
}
