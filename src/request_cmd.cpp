#include "request_cmd.hpp"

#include "rt/out.hpp"

namespace plovrane {

rt::awaitable<void> request(std::vector<std::string>) {
  rt::err_line("plovrane request: not available in this build yet");
  rt::exit_now(1);
  co_return;
}

}  // namespace plovrane
