// Child processes of an X test: a test client (tests/x/xclient.py) that makes windows on
// demand, and the window manager. Each dies with the test process at the latest.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace xtest {

using nlohmann::json;

// Standard input and output are pipes when asked for; else /dev/null.
inline pid_t spawn(const std::vector<std::string>& argv, int* to = nullptr, FILE** from = nullptr) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (from == nullptr) ::dup2(null, 1);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (to != nullptr) {
    *to = in[1];
  } else {
    ::close(in[1]);
  }
  if (from != nullptr) {
    *from = ::fdopen(out[0], "r");
  } else {
    ::close(out[0]);
  }
  return pid;
}

inline void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// One test client process: each call sends a command and reads its answer, the window id or
// 0 for a failure.
struct XClient {
  pid_t pid = -1;
  int to = -1;
  FILE* from = nullptr;

  explicit XClient(const char* script) { pid = spawn({"/usr/bin/python3", script}, &to, &from); }
  ~XClient() {
    if (to >= 0) ::close(to);
    if (from != nullptr) std::fclose(from);
    end(pid);
  }
  std::uint32_t call(const json& cmd) {
    auto line = cmd.dump() + "\n";
    if (::write(to, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 0;
    char buf[512] = {};
    if (std::fgets(buf, sizeof buf, from) == nullptr) return 0;
    unsigned long id = 0;
    if (std::sscanf(buf, "ok %lu", &id) != 1) return 0;
    return static_cast<std::uint32_t>(id);
  }
  std::uint32_t create(json cmd) {
    cmd["op"] = "create";
    return call(cmd);
  }
};

inline bool manager_running() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool ok = false;
  if (xcb_connection_has_error(c) == 0) {
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (atom != nullptr) {
      auto* r = xcb_get_property_reply(
          c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      ok = r != nullptr && xcb_get_property_value_length(r) == 4;
      std::free(r);
    }
    std::free(atom);
  }
  xcb_disconnect(c);
  return ok;
}

}  // namespace xtest
