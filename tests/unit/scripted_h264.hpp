// A scripted compression session standing in for a hardware encoder: each encode call takes
// the next outcome from a queue (a good picture when it is empty), records what it was
// asked, and may advance a fake clock or block until released, so that tests drive every
// failure rule of the encoder loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live/pipeline.hpp"

namespace scripted {

enum class Outcome { good, error, no_output, no_parameter_sets, ignore_force };

struct Call {
  bool forced = false;
  std::int64_t pts = 0;
  std::uint8_t first_byte = 0;  // the picture's first pixel byte
  bool software = false;
};

struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Outcome> outcomes;
  std::vector<Call> calls;
  std::vector<std::int32_t> bitrates;  // accepted bitrate changes
  bool reject_bitrate = false;
  int hardware_builds = 0;
  int software_builds = 0;
  std::deque<std::string> hardware_build_errors;  // next hardware builds fail with these
  bool software_fails = false;
  std::function<void()> during_encode;  // e.g. advance the fake clock
  bool blocked = false;                 // encode calls wait while set
  int entered = 0;                      // encode calls that have begun

  void release() {
    std::lock_guard g(mu);
    blocked = false;
    cv.notify_all();
  }
  // Waits until `n` encode calls have begun.
  bool wait_entered(int n) {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return entered >= n; });
  }
};

struct Session final : platform::H264Session {
  std::shared_ptr<Script> script;
  bool software = false;
  bool first = true;

  std::expected<platform::H264Output, std::string> encode(const platform::Picture& picture,
                                                          std::int64_t pts, bool forced) override {
    Outcome outcome = Outcome::good;
    std::function<void()> during;
    {
      std::unique_lock g(script->mu);
      ++script->entered;
      script->cv.notify_all();
      script->cv.wait(g, [&] { return !script->blocked; });
      if (!script->outcomes.empty()) {
        outcome = script->outcomes.front();
        script->outcomes.pop_front();
      }
      script->calls.push_back(
          {forced, pts, picture.data ? picture.data[0] : std::uint8_t{0}, software});
      during = script->during_encode;
    }
    if (during) during();
    if (outcome == Outcome::error) return std::unexpected(std::string("scripted failure"));
    platform::H264Output out;
    if (outcome == Outcome::no_output) return out;
    const bool key = (forced || first) && outcome != Outcome::ignore_force;
    first = false;
    out.data = {0, 0, 0, 3, static_cast<std::uint8_t>(key ? 0x65 : 0x41), 0x88, 0x80};
    if (outcome != Outcome::no_parameter_sets) out.parameter_sets = {{0x67, 0x64}, {0x68, 0xee}};
    return out;
  }

  std::expected<void, std::string> set_bitrate(std::int32_t bitrate) override {
    std::lock_guard g(script->mu);
    if (script->reject_bitrate) return std::unexpected(std::string("scripted refusal"));
    script->bitrates.push_back(bitrate);
    return {};
  }
};

inline capture::Engines engines(const std::shared_ptr<Script>& script) {
  auto build = [script](bool software) -> std::expected<platform::H264SessionPtr, std::string> {
    std::lock_guard g(script->mu);
    if (software) {
      ++script->software_builds;
      if (script->software_fails) return std::unexpected(std::string("no software either"));
    } else {
      ++script->hardware_builds;
      if (!script->hardware_build_errors.empty()) {
        auto e = script->hardware_build_errors.front();
        script->hardware_build_errors.pop_front();
        return std::unexpected(e);
      }
    }
    auto s = std::make_unique<Session>();
    s->script = script;
    s->software = software;
    return s;
  };
  return {[build](const platform::H264Settings&) { return build(false); },
          [build](const platform::H264Settings&) { return build(true); }};
}

}  // namespace scripted
