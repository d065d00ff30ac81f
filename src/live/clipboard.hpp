// The copied text on the desktop's clipboard, as the phone may pull it: read as plain text
// under two caps, never when the copying application marked the item as a secret or as
// transient; and the per-session watcher that tells the phone how many characters were
// copied. The two statics let the system's own clipboard writes (the phone's paste) pass
// without being announced as copies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/pasteboard.hpp"

namespace clipboard {

struct Copied {
  struct Text {
    std::string text;  // trimmed, at most kMaxBytes of UTF-8
    bool operator==(const Text&) const = default;
  };
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  struct TooLong {
    bool operator==(const TooLong&) const = default;
  };
  std::variant<Text, Nothing, TooLong> v;
  bool operator==(const Copied&) const = default;
};

inline constexpr std::size_t kMaxUnits = 16384;  // UTF-16 code units before trimming
inline constexpr std::size_t kMaxBytes = 4096;   // UTF-8 bytes after trimming

// True while the system itself writes the clipboard; the change count right after its latest
// own write (-1 before any). Stored in this order around each write: OWN_WRITE true, the
// write, OWN_COUNT, OWN_WRITE false.
inline std::atomic<bool> OWN_WRITE{false};
inline std::atomic<std::int64_t> OWN_COUNT{-1};

// Blocks on the clipboard's owner for at most about a second per request.
Copied read();
Copied read(platform::Pasteboard& board);

// Unicode scalar values of valid UTF-8.
std::size_t char_count(std::string_view utf8);

// Starts the "clipboard-watch" thread, detached: every period it looks at the change count
// and reports the character count of newly copied text, while alive() holds.
void watch(std::function<bool()> alive, std::function<void(std::uint64_t)> report);
void watch(std::shared_ptr<platform::Pasteboard> board, std::function<bool()> alive,
           std::function<void(std::uint64_t)> report,
           std::chrono::milliseconds period = std::chrono::milliseconds(300));

}  // namespace clipboard
