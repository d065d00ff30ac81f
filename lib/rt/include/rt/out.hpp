// Standard output and error for log lines: each call writes its whole text with one write
// under a process-wide lock, so two threads never interleave a line, and nothing is buffered
// (a pipe sees every line as soon as it is complete). Write failures are dropped.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "rt/text.hpp"

namespace rt {

// Writes text exactly as given.
void write_out(std::string_view text);
void write_err(std::string_view text);

// Writes text and a newline as one line.
void out_line(std::string_view text);
void err_line(std::string_view text);

namespace detail {

template <class T>
inline constexpr bool kLogText =
    std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>;

template <class T>
using LogArg = std::conditional_t<kLogText<T>, std::string, T>;

template <class T>
decltype(auto) log_arg(T&& v) {
  if constexpr (kLogText<T>)
    return one_line(std::string_view(v));
  else
    return std::forward<T>(v);
}

}  // namespace detail

// One log record on standard output. Every text argument goes through one_line(): values from
// outside (a reason, a title, a login, a path, an answer's body) can never break the record or
// forge a line of the program's own; the format text itself is the program's and stays as is.
template <class... Args>
void log(fmt::format_string<detail::LogArg<Args>...> f, Args&&... args) {
  out_line(fmt::format(f, detail::log_arg(std::forward<Args>(args))...));
}

// Ends the process at once with the code, without running destructors; output written
// through this module is already out.
[[noreturn]] void exit_now(int code);

}  // namespace rt
