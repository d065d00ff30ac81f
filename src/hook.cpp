#include "hook.hpp"

#include "rt/out.hpp"

namespace hook {

// Not built yet: say so instead of pretending to work.
rt::awaitable<void> run() {
  rt::err_line("plovrane hook: not available in this build yet");
  rt::exit_now(1);
  co_return;
}

}  // namespace hook
