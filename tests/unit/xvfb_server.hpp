// A private X server for tests that need a real display: started on a display number it
// picks itself (-displayfd), made the DISPLAY of the test process, and stopped afterwards.
// It dies with the test process at the latest. Once stopped, DISPLAY names a display that no
// server can take until restore_display(): the number just freed would be handed to the next
// test's server at once, and a test of a vanished display would find that one instead.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct XvfbServer {
  pid_t pid = -1;
  std::string display;
  std::optional<std::string> saved_display;
  std::string screen = "320x240x24";
  std::vector<std::string> extra_args;  // e.g. "-extension", "Composite"
  std::string held_lock;  // the lock file that keeps the stopped display's stand-in free

  ~XvfbServer() {
    stop();
    if (!held_lock.empty()) ::unlink(held_lock.c_str());
  }

  static bool installed() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

  // False when it did not come up. s: WIDTHxHEIGHTxDEPTH.
  bool start(const char* s) {
    screen = s;
    return start();
  }

  // False when it did not come up.
  bool start() {
    if (const char* d = std::getenv("DISPLAY")) saved_display = d;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    auto fd_arg = std::to_string(fds[1]);
    // Made before the fork: the child of a threaded process must not allocate.
    std::vector<const char*> argv = {"Xvfb",    "-displayfd", fd_arg.c_str(), "-nolisten", "tcp",
                                     "-screen", "0",          screen.c_str()};
    for (const auto& a : extra_args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[0]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv("/usr/bin/Xvfb", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (number.empty()) return false;
    display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    return true;
  }

  // Terminated, not killed, so that it removes its socket and lock file.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::waitpid(pid, nullptr, WNOHANG) == pid;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!gone) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      pid = -1;
      hold_a_dead_display();
    }
  }

  // X servers skip a display number whose lock file names a live process (ours); -displayfd
  // hands out the lowest free numbers, so this one is far above them.
  void hold_a_dead_display() {
    for (int n = 5000 + ::getpid() % 4000; held_lock.empty() && n < 9999; ++n) {
      auto lock = "/tmp/.X" + std::to_string(n) + "-lock";
      int fd = ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0444);
      if (fd < 0) continue;
      char text[16];
      int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
      if (::write(fd, text, len) != len) {
        ::close(fd);
        ::unlink(lock.c_str());
        continue;
      }
      ::close(fd);
      held_lock = lock;
      ::setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
    }
  }

  void restore_display() {
    if (!held_lock.empty()) ::unlink(held_lock.c_str());
    held_lock.clear();
    if (saved_display)
      ::setenv("DISPLAY", saved_display->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
};
