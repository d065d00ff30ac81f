// Standard output and error for log lines: each call writes its whole text with one write
// under a process-wide lock, so two threads never interleave a line, and nothing is buffered
// (a pipe sees every line as soon as it is complete). Write failures are dropped.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace rt {

// Writes text exactly as given.
void write_out(std::string_view text);
void write_err(std::string_view text);

// Writes text and a newline as one line.
void out_line(std::string_view text);
void err_line(std::string_view text);

template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
  out_line(fmt::format(f, std::forward<Args>(args)...));
}

// Ends the process at once with the code, without running destructors; output written
// through this module is already out.
[[noreturn]] void exit_now(int code);

}  // namespace rt
