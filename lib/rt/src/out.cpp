#include "rt/out.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace rt {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void write_locked(int fd, std::string_view text) {
  std::lock_guard g(lock());
  write_all(fd, text);
}

void line_locked(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_locked(fd, line);
}

}  // namespace

void write_out(std::string_view text) {
  write_locked(STDOUT_FILENO, text);
}
void write_err(std::string_view text) {
  write_locked(STDERR_FILENO, text);
}
void out_line(std::string_view text) {
  line_locked(STDOUT_FILENO, text);
}
void err_line(std::string_view text) {
  line_locked(STDERR_FILENO, text);
}

void exit_now(int code) {
  std::_Exit(code);
}

}  // namespace rt
