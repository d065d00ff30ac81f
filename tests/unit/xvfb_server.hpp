// A private X server for tests that need a real display: started on a display number it
// picks itself (-displayfd), made the DISPLAY of the test process, and stopped afterwards.
// It dies with the test process at the latest.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
    }
  }

  void restore_display() {
    if (saved_display)
      ::setenv("DISPLAY", saved_display->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
};
