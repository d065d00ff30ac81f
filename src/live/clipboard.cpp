#include "live/clipboard.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "rt/out.hpp"
#include "rt/text.hpp"

namespace clipboard {

namespace {

// Markers of items that must not be read. Password managers on X (KeePassXC, KDE's own)
// offer "x-kde-passwordManagerHint" with the value "secret", which Klipper and CopyQ honour;
// the nspasteboard.org types serve the same purpose where an application offers them.
constexpr std::string_view kPasswordHint = "x-kde-passwordManagerHint";
constexpr std::string_view kConcealed = "org.nspasteboard.ConcealedType";
constexpr std::string_view kTransient = "org.nspasteboard.TransientType";

// A text of more UTF-8 bytes than this has more than kMaxUnits UTF-16 units (a unit takes at
// most three bytes), so nothing beyond it is ever transferred.
constexpr std::size_t kMaxRead = 3 * kMaxUnits;

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte
    if ((c & 0xF8) == 0xF0) ++units;  // outside the Basic Multilingual Plane: a pair
  }
  return units;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool has(const std::vector<std::string>& types, std::string_view t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

}  // namespace

std::size_t char_count(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

Copied read() {
  return read(*platform::pasteboard());
}

Copied read(platform::Pasteboard& board) {
  auto types = board.types();
  if (!types || types->empty()) return {Copied::Nothing{}};
  if (has(*types, kConcealed) || has(*types, kTransient)) return {Copied::Nothing{}};
  if (has(*types, kPasswordHint)) {
    auto hint = board.read(std::string(kPasswordHint), 64);
    if (hint && rt::trim_ascii(*hint) == "secret") return {Copied::Nothing{}};
  }
  std::optional<std::string> text;
  if (has(*types, "UTF8_STRING")) text = board.read("UTF8_STRING", kMaxRead);
  if (!text && has(*types, "STRING")) {
    if (auto latin1 = board.read("STRING", kMaxRead)) text = latin1_to_utf8(*latin1);
  }
  if (!text) return {Copied::Nothing{}};
  if (text->size() > kMaxRead) return {Copied::TooLong{}};
  std::string valid = rt::lossy_utf8(*text);
  if (utf16_units(valid) > kMaxUnits) return {Copied::TooLong{}};
  std::string_view trimmed = rt::trim_unicode(valid);
  if (trimmed.empty()) return {Copied::Nothing{}};
  if (trimmed.size() > kMaxBytes) return {Copied::TooLong{}};
  return {Copied::Text{std::string(trimmed)}};
}

void watch(std::function<bool()> alive, std::function<void(std::uint64_t)> report) {
  watch(platform::pasteboard(), std::move(alive), std::move(report));
}

void watch(std::shared_ptr<platform::Pasteboard> board, std::function<bool()> alive,
           std::function<void(std::uint64_t)> report, std::chrono::milliseconds period) {
  auto body = [board = std::move(board), alive = std::move(alive), report = std::move(report),
               period] {
    ::pthread_setname_np(::pthread_self(), "clipboard-watch");
    // What was there before the session is never announced.
    std::int64_t last = board->change_count();
    while (alive()) {
      std::this_thread::sleep_for(period);
      if (OWN_WRITE.load()) continue;
      std::int64_t count = board->change_count();
      if (count == last || OWN_WRITE.load()) continue;
      if (count != OWN_COUNT.load()) {
        Copied copied = read(*board);
        if (auto* t = std::get_if<Copied::Text>(&copied.v)) report(char_count(t->text));
      }
      last = count;
    }
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    rt::log("[clipboard] could not start watcher: {}", e.what());
  }
}

}  // namespace clipboard
