// Three small stateless helpers that several parts share: boolean feature flags from the
// flags file, a one-line description of the active network link, and the marking of the
// live session's media socket.
#pragma once

#include <string>
#include <string_view>

namespace net {

// The flag from `flags` in the state folder, read again at every call: the first line whose
// trimmed key before its first "=" is `name` decides, on for a trimmed value of exactly "1"
// or "true". A missing or unreadable file, text that is not UTF-8, or no such line gives
// `default_value`. Never fails, never logs.
bool flag(std::string_view name, bool default_value);

// "default route via {interface} ({hardware port}); AWDL {active|off}", "?" for what cannot
// be found. Blocks on the file system: run it on the blocking pool.
std::string describe_link();

// Marks the socket's traffic as interactive video; a failure is logged and otherwise ignored.
void mark_interactive_video(int fd);

}  // namespace net
