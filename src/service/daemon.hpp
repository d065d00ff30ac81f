// The background service: start-up in its fixed order, then serving until killed.
#pragma once

#include "rt/asio.hpp"

namespace plovrane {

rt::awaitable<void> daemon();

// Creates the state folder and writes the process id to daemon.pid; failures are ignored.
void write_pid_file();

}  // namespace plovrane
