#include "mcp.hpp"

#include "rt/out.hpp"

namespace mcp {

// Not built yet: say so instead of pretending to work.
rt::awaitable<void> serve() {
  rt::err_line("plovrane mcp: not available in this build yet");
  rt::exit_now(1);
  co_return;
}

}  // namespace mcp
