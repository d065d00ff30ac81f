// One focused-field probe (focus::read) against real applications over AT-SPI 2: the GTK 3
// test application with its password entry focused, asked by its process id and as the
// focused application (pid 0), and Chromium with renderer accessibility showing a page whose
// password field has the focus. Everything runs on a private desktop (Xvfb, a session bus, the
// accessibility bus) that the program starts and ends itself. The peer loop probes every
// 300 ms and a probe's calls each give up after 0.25 s; prints median, p99 and the slowest of
// --rounds probes per case. Not part of the test run; nothing here passes or fails.
//
// Build and run (Release; -DPLOVRANE_BENCH=ON adds this target):
//
//   cmake -S . -B /tmp/bench-build -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DPLOVRANE_SANITIZE=OFF -DPLOVRANE_BENCH=ON
//   ninja -C /tmp/bench-build focus_read_bench
//   /tmp/bench-build/bench/focus_read_bench [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "a11y_desktop.hpp"
#include "live/focus.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void measure(const char* name, std::int32_t pid, int rounds) {
  for (int i = 0; i < 20; ++i) focus::read(pid);  // warm: the direct connection to the app
  std::vector<double> ms;
  std::optional<focus::Field> field;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto got = focus::read(pid);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (i == 0) field = got.field;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  std::printf("%-34s %s  median %6.2f ms  p99 %6.2f ms  max %6.2f ms  (%d probes)\n", name,
              field == focus::Field::Password ? "password" : "NO FIELD", at(0.5), at(0.99),
              ms.back(), rounds);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 500;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

  A11yDesktop desktop;
  std::string why;
  if (!desktop.start(why)) {
    std::fprintf(stderr, "no desktop: %s\n", why.c_str());
    desktop.stop();
    return 1;
  }

  LineChild gtk;
  if (gtk.start({"/usr/bin/python3", GTK_FIELDS_APP}) && gtk.expect("ready", 20s)) {
    gtk.say("focus password");
    gtk.expect("focused password", 5s);
    measure("GTK 3 entry, by pid", gtk.pid, rounds);
    measure("GTK 3 entry, focused app (pid 0)", 0, rounds);
  } else {
    std::printf("GTK test application did not start\n");
  }
  gtk.stop();

  PageServer pages;
  Chromium chromium;
  if (Chromium::installed() &&
      pages.start(desktop.runtime / "site",
                  {{"login.html",
                    "<!doctype html><title>Sign in</title><form><input name=user>"
                    "<input type=password autofocus></form>"}})) {
    desktop.switch_accessibility_on();
    chromium.open(desktop.runtime / "profile", {pages.base + "login.html"});
    bool up = false;
    for (int i = 0; i < 150 && !up; ++i) {
      up = focus::read(chromium.pid).field.has_value();
      if (!up) std::this_thread::sleep_for(200ms);
    }
    if (up)
      measure("Chromium page, by pid", chromium.pid, rounds);
    else
      std::printf("Chromium's field never had the focus\n");
  } else {
    std::printf("Chromium or the page server is missing\n");
  }
  chromium.stop();
  pages.stop();
  desktop.stop();
  return 0;
}
