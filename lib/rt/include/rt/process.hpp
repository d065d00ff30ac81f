// The one way this program starts a child process. A child gets what its caller asks for on
// its three standard streams and nothing else of ours: every other descriptor (the runtime's
// sockets are not close-on-exec, and a child that outlives a listener would keep its port) is
// closed, its signal mask is empty and every signal has its default disposition (the runtime
// ignores SIGPIPE). Text meant for the child goes through its standard input alone, never its
// arguments or environment, so nothing it is handed can be read as a word of a command.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace rt {

// Where one of a child's standard streams leads.
enum class Stdio {
  null,  // /dev/null
  pipe,  // a pipe whose other end the caller gets
};

struct LaunchOptions {
  Stdio in = Stdio::null;
  Stdio out = Stdio::null;
  Stdio err = Stdio::null;
  // The child leads a process group of its own, so that a kill of the group also ends whatever
  // it started.
  bool own_group = false;
};

struct Launched {
  pid_t pid = -1;
  // The caller's ends of the piped streams (close-on-exec), -1 for a stream not piped. The
  // caller closes them and reaps the child.
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts argv[0] with the arguments argv (a name without a slash is looked up in PATH) and
// this process's environment. The error is the operating system's: the program cannot be
// found or run, or a pipe cannot be made. Does not wait for the child; blocks only as long
// as the start itself, which may touch the file system.
std::expected<Launched, std::error_code> launch(const std::vector<std::string>& argv,
                                                const LaunchOptions& options = {});

}  // namespace rt
