#include "rt/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace rt {

namespace {

std::error_code os_error(int e) {
  return {e, std::generic_category()};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends both sit above the standard streams, so that placing one of them on a
// standard stream of the child can never overwrite the other (a daemon started with a
// standard stream closed gets low numbers from pipe2).
std::expected<std::array<int, 2>, std::error_code> high_pipe() {
  std::array<int, 2> p{-1, -1};
  if (::pipe2(p.data(), O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  for (int& fd : p) {
    if (fd > STDERR_FILENO) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int e = errno;
    close_fd(fd);
    if (moved < 0) {
      close_fd(p[0]);
      close_fd(p[1]);
      return std::unexpected(os_error(e));
    }
    fd = moved;
  }
  return p;
}

struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct Attributes {
  posix_spawnattr_t a;
  Attributes() { posix_spawnattr_init(&a); }
  ~Attributes() { posix_spawnattr_destroy(&a); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// Our end and the child's end of one stream's pipe; both -1 when it is not piped.
struct Ends {
  int ours = -1;
  int theirs = -1;
};

}  // namespace

std::expected<Launched, std::error_code> launch(const std::vector<std::string>& argv,
                                                const LaunchOptions& options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(os_error(ENOENT));

  constexpr std::array<int, 3> kStreams{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const std::array<Stdio, 3> wanted{options.in, options.out, options.err};
  std::array<Ends, 3> ends;
  auto close_all = [&] {
    for (auto& e : ends) {
      close_fd(e.ours);
      close_fd(e.theirs);
    }
  };

  FileActions actions;
  for (std::size_t i = 0; i < kStreams.size(); ++i) {
    int fd = kStreams[i];
    if (wanted[i] == Stdio::null) {
      posix_spawn_file_actions_addopen(&actions.a, fd, "/dev/null",
                                       fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      continue;
    }
    auto p = high_pipe();
    if (!p) {
      close_all();
      return std::unexpected(p.error());
    }
    // The child reads its standard input from the pipe and writes the others into one.
    bool reads = fd == STDIN_FILENO;
    ends[i] = {reads ? (*p)[1] : (*p)[0], reads ? (*p)[0] : (*p)[1]};
    posix_spawn_file_actions_adddup2(&actions.a, ends[i].theirs, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions.a, STDERR_FILENO + 1);

  Attributes attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.a, &none);
  // Handlers are reset by exec anyway; this undoes the ignored ones.
  posix_spawnattr_setsigdefault(&attr.a, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    posix_spawnattr_setpgroup(&attr.a, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr.a, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions.a, &attr.a, args.data(), environ);
  for (auto& e : ends) close_fd(e.theirs);
  if (rc != 0) {
    close_all();
    return std::unexpected(os_error(rc));
  }
  return Launched{pid, ends[0].ours, ends[1].ours, ends[2].ours};
}

}  // namespace rt
