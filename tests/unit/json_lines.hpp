// The JSON lines a test helper process writes on its standard output, read with a deadline.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct JsonLines {
  // What a line may take to come: a Python client on a machine busy with the other tests can
  // lag by seconds, and only a line that never comes costs the whole wait.
  static constexpr std::chrono::milliseconds kPatience{10'000};

  int fd = -1;
  std::string buf;

  // None once the deadline passes or the writer is gone; a line that is no JSON reads as a
  // discarded value.
  std::optional<nlohmann::json> next(std::chrono::milliseconds within = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        auto line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return nlohmann::json::parse(line, nullptr, false);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf.append(b, static_cast<std::size_t>(n));
    }
  }
  // The next event of this kind, skipping others.
  std::optional<nlohmann::json> next_of(const std::string& ev,
                                        std::chrono::milliseconds within = kPatience) {
    while (auto j = next(within))
      if ((*j)["ev"] == ev) return j;
    return std::nullopt;
  }
  // Everything that arrives until the writer has been quiet for a while.
  std::vector<nlohmann::json> drain(
      std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<nlohmann::json> out;
    while (auto j = next(quiet)) out.push_back(*j);
    return out;
  }
};
