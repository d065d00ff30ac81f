// Scripted input and pasteboard for unit tests: every posted event is recorded with the
// instant it was posted, the held modifiers and failures are set by the test, and the
// pasteboard holds what the test puts on it (under mu).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/input.hpp"
#include "platform/pasteboard.hpp"

namespace platform::fake {

struct Posted {
  std::variant<MouseEvent, ScrollEvent, KeyEvent> e;
  std::chrono::steady_clock::time_point at;
};

struct Input final : platform::InputPoster {
  std::mutex mu;
  std::vector<Posted> posted;
  std::uint64_t held = 0;
  // Posts of this many more events succeed; the next one fails with fail_text.
  std::optional<std::size_t> fail_after;
  std::string fail_text = "keyboard event";
  std::size_t typing_runs = 0;

  std::expected<void, std::string> post(const MouseEvent& e) override { return record(e); }
  std::expected<void, std::string> post(const ScrollEvent& e) override { return record(e); }
  std::expected<void, std::string> post(const KeyEvent& e) override { return record(e); }
  std::uint64_t held_flags() override;
  void typing_done() override;

  std::vector<Posted> take();

 private:
  std::expected<void, std::string> record(std::variant<MouseEvent, ScrollEvent, KeyEvent> e);
};

struct Pasteboard final : platform::Pasteboard {
  std::mutex mu;
  std::optional<std::vector<std::string>> offered;  // the types; none: nothing owns it
  std::map<std::string, std::string> items;         // type -> bytes
  std::int64_t count = 0;

  // Puts plain text on it as an application's copy would, with extra types beside it.
  void copy(const std::string& text, std::map<std::string, std::string> extra = {});

  std::optional<std::vector<std::string>> types() override;
  std::optional<std::string> read(const std::string& type, std::size_t max_bytes) override;
  std::int64_t change_count() override;
};

}  // namespace platform::fake
