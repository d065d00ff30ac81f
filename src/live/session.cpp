#include "live/session.hpp"

namespace session {

void Sessions::stop_for(std::string_view request_id) {
  std::lock_guard g(mu);
  if (active && active->request_id == request_id) active.reset();
}

bool Sessions::occupied() {
  std::lock_guard g(mu);
  return active.has_value();
}

}  // namespace session
