#include "core/net.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "platform/network.hpp"
#include "rt/files.hpp"
#include "rt/out.hpp"
#include "rt/state_dir.hpp"
#include "rt/text.hpp"

namespace net {

bool flag(std::string_view name, bool default_value) {
  auto text = rt::read_regular_file(rt::state_dir() / "flags");
  if (!text || !rt::valid_utf8(*text)) return default_value;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (rt::trim_unicode(line.substr(0, eq)) != name) continue;
    auto value = rt::trim_unicode(line.substr(eq + 1));
    return value == "1" || value == "true";
  }
  return default_value;
}

std::string describe_link() {
  auto interface = platform::default_route_interface();
  std::optional<std::string> port;
  if (interface) port = platform::hardware_port(*interface);
  return fmt::format("default route via {} ({}); AWDL {}", interface.value_or("?"),
                     port.value_or("?"), platform::awdl_active() ? "active" : "off");
}

void mark_interactive_video(int fd) {
  auto r = platform::mark_interactive_video(fd);
  if (!r) rt::log("[net] could not mark socket as interactive video: {}", r.error());
}

}  // namespace net
