// The Claude Code hook: one event on standard input raises or withdraws a request.
#pragma once

#include "rt/asio.hpp"

namespace hook {

rt::awaitable<void> run();

}  // namespace hook
