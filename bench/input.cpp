// The phone's input from receipt to the X client: messages handed to a session's injector
// thread (as the peer loop hands them) and the monotonic time at which a real X client
// (tests/x/input_recorder.py) handled the event they posted, on a private Xvfb, bare or
// (--wm) under openbox. Three loads: a burst of 500 pointer moves sent at once, 200 one-letter
// text messages at a person's pace (one every 30 ms), and one text of 200 characters. Prints
// the median and p99 of receipt-to-seen, and the whole text's duration.
//
//   input_bench [--wm]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "json_lines.hpp"
#include "live/injector.hpp"
#include "x_client.hpp"
#include "xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using protocol::InputMessage;
using M = InputMessage;

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using Lines = JsonLines;

void report(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-34s no events seen\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
  std::printf("%-34s n=%zu  median %.2f ms  p99 %.2f ms\n", what, ms.size(), at(0.5), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  bool wm_wanted = argc > 1 && std::strcmp(argv[1], "--wm") == 0;
  XvfbServer server;
  if (!server.start("1280x800x24")) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  pid_t wm = -1;
  if (wm_wanted) {
    wm = xtest::spawn({"/usr/bin/openbox", "--sm-disable"});
    for (int i = 0; i < 100 && !xtest::manager_running(); ++i) std::this_thread::sleep_for(50ms);
  }
  FILE* from = nullptr;
  pid_t rec_pid = xtest::spawn({"/usr/bin/python3", RECORDER, "600", "500"}, nullptr, &from);
  Lines rec{::dup(::fileno(from)), {}};
  std::fclose(from);
  std::optional<nlohmann::json> ready;
  while ((ready = rec.next(10s)) && (*ready)["ev"] != "ready") {
  }
  if (!ready) {
    std::fprintf(stderr, "the recording client did not come up\n");
    return 1;
  }
  window::Target target{"Recorder",
                        "recorder",
                        {(*ready)["x"].get<double>(), (*ready)["y"].get<double>(), 600, 500},
                        (*ready)["id"].get<std::uint32_t>(),
                        0};
  auto [ctx, crx] = rt::unbounded<session::Control>();
  auto tx = session::spawn_injector(ctx, std::make_shared<session::FocusCell>(),
                                    std::make_shared<const window::Overlays>());
  std::printf("input, receipt to the X client seeing it (%s)\n", wm_wanted ? "openbox" : "bare");

  // A burst of 500 moves, each to its own pixel column.
  {
    std::map<int, std::int64_t> sent;  // column in the window -> receipt
    for (int i = 0; i < 500; ++i) {
      int col = 50 + i;
      sent[col] = mono_ns();
      tx.send(M{M::Pointer{protocol::PointerPhase::Move, col / 600.0, 0.5, protocol::Button::Left}},
              target);
    }
    std::vector<double> ms;
    while (auto j = rec.next(1000ms)) {
      if ((*j)["ev"] != "motion") continue;
      auto it = sent.find((*j)["x"].get<int>());
      if (it == sent.end()) continue;
      ms.push_back(double((*j)["mono"].get<std::int64_t>() - it->second) / 1e6);
      sent.erase(it);
      if (sent.empty()) break;
    }
    report("500 pointer moves in one burst", ms);
  }
  // 200 one-letter messages at 30 ms, as a person types.
  {
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      std::int64_t t0 = mono_ns();
      tx.send(M{M::Text{std::string(1, char('a' + i % 26))}}, target);
      while (auto j = rec.next(1000ms)) {
        if ((*j)["ev"] == "key" && (*j)["down"].get<bool>()) {
          ms.push_back(double((*j)["mono"].get<std::int64_t>() - t0) / 1e6);
          break;
        }
      }
      std::this_thread::sleep_for(30ms);
    }
    report("200 letters, one message each", ms);
  }
  // One text of 200 characters, a quarter of them outside the keyboard map.
  {
    std::string text;
    for (int i = 0; i < 200; ++i)
      text += i % 4 == 3 ? "\xC3\xB8" : std::string(1, char('a' + i % 26));
    std::int64_t t0 = mono_ns();
    tx.send(M{M::Text{text}}, target);
    std::vector<double> ms;
    std::int64_t last = t0;
    int seen = 0;
    while (seen < 200) {
      auto j = rec.next(2000ms);
      if (!j) break;
      if ((*j)["ev"] != "key" || !(*j)["down"].get<bool>() || !(*j)["char"].is_string()) continue;
      std::int64_t now = (*j)["mono"].get<std::int64_t>();
      ms.push_back(double(now - last) / 1e6);
      last = now;
      ++seen;
    }
    report("200-character text, gap per char", ms);
    std::printf("%-34s %d chars in %.1f ms\n", "200-character text, whole", seen,
                double(last - t0) / 1e6);
  }
  xtest::end(rec_pid);
  xtest::end(wm);
  server.stop();
  return 0;
}
