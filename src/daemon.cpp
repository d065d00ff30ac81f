#include "daemon.hpp"

#include "rt/out.hpp"

namespace plovrane {

rt::awaitable<void> daemon() {
  rt::err_line("plovrane daemon: not available in this build yet");
  rt::exit_now(1);
  co_return;
}

void write_pid_file() {}

}  // namespace plovrane
