// A private accessibility desktop for tests: an Xvfb, a D-Bus session bus whose launcher
// brings up the accessibility bus on demand (at-spi2-core), and real client programs that talk
// over lines on their standard input and output. The test process becomes the subreaper of
// everything it starts, so the launcher, the accessibility bus and the registry (which detach
// themselves) are found and ended at the end as well.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "xvfb_server.hpp"

// A child program with a line-based conversation on its standard input and output.
struct LineChild {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
  std::string buffered;

  // False when it could not be started. With quiet, its standard error goes nowhere.
  bool start(const std::vector<std::string>& argv, bool quiet = false) {
    int in[2], out[2];
    if (::pipe(in) != 0) return false;
    if (::pipe(out) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (quiet) ::dup2(::open("/dev/null", O_WRONLY), 2);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
    return true;
  }

  void say(const std::string& line) {
    std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(to, l.data(), l.size());
  }

  // The next line, or none when it did not come within the time.
  std::optional<std::string> line(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        auto l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      auto n = ::read(from, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits for a line equal to `want`, skipping others; false when it did not come.
  bool expect(const std::string& want, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!l) return false;
      if (*l == want) return true;
    }
    return false;
  }

  void stop() {
    if (to >= 0) ::close(to);
    if (from >= 0) ::close(from);
    to = from = -1;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// Ends every process whose parent is this one (what the subreaper collected included) but the
// X server, which goes last and by its own stop.
inline void end_children(pid_t keep) {
  for (int round = 0; round < 50; ++round) {
    std::vector<pid_t> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string all((std::istreambuf_iterator<char>(stat)), {});
      auto close = all.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(all.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      pid_t p = std::stoi(name);
      if (ppid == ::getpid() && p != keep) found.push_back(p);
    }
    if (found.empty()) return;
    for (auto p : found) ::kill(p, round < 20 ? SIGTERM : SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto p : found) ::waitpid(p, nullptr, WNOHANG);
  }
}

struct A11yDesktop {
  XvfbServer x;
  pid_t bus = -1;
  std::filesystem::path runtime;

  // False (with the reason in `why`) when a part did not come up.
  bool start(std::string& why) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!XvfbServer::installed() || ::access("/usr/bin/dbus-daemon", X_OK) != 0 ||
        ::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) {
      why = "Xvfb, dbus-daemon or at-spi2-core is not installed";
      return false;
    }
    if (!x.start()) {
      why = "Xvfb did not start";
      return false;
    }
    char tmpl[] = "/tmp/plovrane-a11y-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    runtime = tmpl;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The launcher keeps the accessibility switch in the desktop's settings (dconf): the
    // settings of this private desktop, never the user's.
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      auto dir = runtime / var;
      std::filesystem::create_directories(dir);
      ::setenv(var, dir.c_str(), 1);
    }
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("WAYLAND_DISPLAY");
    int fds[2];
    if (::pipe(fds) != 0) return false;
    bus = ::fork();
    if (bus == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      auto arg = "--print-address=" + std::to_string(fds[1]);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", arg.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string address;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') address += ch;
    ::close(fds[0]);
    if (address.empty()) {
      why = "the session bus did not start";
      return false;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return true;
  }

  // Turns the desktop's accessibility switch on, as on a desktop where assistive technology
  // is in use (the launcher keeps it as the toolkit-accessibility setting). Browsers read it
  // when they start and only then expose themselves at all.
  bool switch_accessibility_on() {
    return std::system(
               "dbus-send --session --print-reply=literal --dest=org.a11y.Bus "
               "/org/a11y/bus org.freedesktop.DBus.Properties.Set "
               "string:org.a11y.Status string:IsEnabled variant:boolean:true "
               ">/dev/null") == 0;
  }

  void stop() {
    if (bus > 0) {
      ::kill(bus, SIGTERM);
      ::waitpid(bus, nullptr, 0);
      bus = -1;
    }
    end_children(x.pid);
    x.stop();
    x.restore_display();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    for (const char* var :
         {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
      ::unsetenv(var);
    if (!runtime.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(runtime, ec);
    }
  }
};

// Pages served from a folder by Python's own server on a port of its choosing, addressed with
// an upper-case host name.
struct PageServer {
  LineChild server;
  std::string base;  // "http://LocalHost:PORT/"

  // False when it did not start.
  bool start(const std::filesystem::path& dir, const std::map<std::string, std::string>& pages) {
    std::filesystem::create_directories(dir);
    for (const auto& [name, html] : pages) std::ofstream(dir / name) << html;
    if (!server.start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0",
                       "--directory", dir.string()},
                      true))
      return false;
    auto line = server.line(std::chrono::seconds(10));
    if (!line) return false;
    auto at = line->find("port ");
    if (at == std::string::npos) return false;
    base = "http://LocalHost:" + std::to_string(std::stoi(line->substr(at + 5))) + "/";
    return true;
  }

  void stop() { server.stop(); }
};

// Chromium with renderer accessibility on, in a process group of its own so that its helpers
// go with it.
struct Chromium {
  pid_t pid = -1;
  std::filesystem::path profile;

  static bool installed() { return ::access("/usr/bin/chromium", X_OK) == 0; }

  void open(const std::filesystem::path& profile_dir, const std::vector<std::string>& urls) {
    profile = profile_dir;
    std::vector<std::string> argv = {"/usr/bin/chromium",
                                     "--user-data-dir=" + profile.string(),
                                     "--no-sandbox",
                                     "--no-first-run",
                                     "--disable-gpu",
                                     "--force-renderer-accessibility",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-default-apps",
                                     "--disable-extensions",
                                     "--window-size=800,600"};
    argv.insert(argv.end(), urls.begin(), urls.end());
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }

  // Helpers that outlive the browser come to the subreaper, this process, to be collected.
  void stop() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    for (int i = 0; i < 100 && ::kill(-pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(-pid, SIGKILL);
    while (::waitpid(-pid, nullptr, WNOHANG) > 0) {
    }
    pid = -1;
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
  }
};
