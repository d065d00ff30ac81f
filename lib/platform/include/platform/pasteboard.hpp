// The general pasteboard as the clipboard module reads it: the types of what is on it, one
// type's bytes, and a change count that grows at every change. The X11 mapping (the CLIPBOARD
// selection, XFixes owner notifications) is written down in lib/platform/README.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Pasteboard {
  virtual ~Pasteboard() = default;
  // The types on offer; none when nothing is on the pasteboard or it cannot be asked.
  virtual std::optional<std::vector<std::string>> types() = 0;
  // The item's bytes in that type, at most max_bytes + 1 of them (so that a caller sees that
  // there were more); none when the owner does not give them.
  virtual std::optional<std::string> read(const std::string& type, std::size_t max_bytes) = 0;
  // Grows by at least one at every change of the pasteboard's owner or content; -1 when no
  // pasteboard can be reached.
  virtual std::int64_t change_count() = 0;
};

std::shared_ptr<Pasteboard> pasteboard();

}  // namespace platform

namespace platform {

// The helper programs that write and read the pasteboard's text (standard input to the
// pasteboard, the pasteboard to standard output); empty when this machine has none.
struct PasteboardHelpers {
  std::vector<std::string> copy;
  std::vector<std::string> paste;
  // The writer leaves a process of its own behind as the owner, which takes the pasteboard
  // shortly after the writer has ended: wait for the change count to move.
  bool owner_after_exit = false;
};
PasteboardHelpers pasteboard_helpers();

}  // namespace platform
