#include "platform/network.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

namespace platform {

namespace {

constexpr unsigned kRouteUp = 0x1;  // RTF_UP
constexpr int kArpEther = 1;        // ARPHRD_ETHER
constexpr int kArpLoopback = 772;   // ARPHRD_LOOPBACK
constexpr int kTosAf41 = 0x88;      // DSCP 34 in the upper six bits
// 802.1D user priority 5 is the video class; 0 to 6 need no privilege.
constexpr int kPriorityVideo = 5;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view s, int base) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::string os_error(int e) {
  return std::system_category().message(e) + " (os error " + std::to_string(e) + ")";
}

}  // namespace

std::optional<std::string> default_route_in(std::string_view table) {
  std::optional<std::string> best;
  unsigned best_metric = std::numeric_limits<unsigned>::max();
  while (!table.empty()) {
    auto nl = table.find('\n');
    auto line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the header line and
    // anything malformed fail to parse and are passed over.
    auto f = fields(line);
    if (f.size() < 8) continue;
    auto dest = number<std::uint32_t>(f[1], 16);
    auto flags = number<unsigned>(f[3], 16);
    auto metric = number<unsigned>(f[6], 10);
    auto mask = number<std::uint32_t>(f[7], 16);
    if (!dest || !flags || !metric || !mask) continue;
    if (*dest != 0 || *mask != 0 || (*flags & kRouteUp) == 0) continue;
    if (!best || *metric < best_metric) {
      best = std::string(f[0]);
      best_metric = *metric;
    }
  }
  return best;
}

std::optional<std::string> default_route_interface() {
  auto table = read_small_file("/proc/net/route");
  if (!table) return std::nullopt;
  return default_route_in(*table);
}

std::optional<std::string> hardware_port_in(const std::filesystem::path& class_net,
                                            std::string_view interface) {
  // The name comes from a table, but it becomes a path: nothing may lead out of the folder.
  if (interface.empty() || interface == "." || interface == ".." ||
      interface.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::nullopt;
  auto dir = class_net / std::string(interface);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  if (std::filesystem::exists(dir / "wireless", ec) ||
      std::filesystem::exists(dir / "phy80211", ec))
    return "Wi-Fi";
  if (auto uevent = read_small_file(dir / "uevent")) {
    std::istringstream lines(*uevent);
    for (std::string line; std::getline(lines, line);) {
      // A Bluetooth network link is an Ethernet device to the kernel.
      if (line == "DEVTYPE=bluetooth") return "Bluetooth PAN";
    }
  }
  auto type_text = read_small_file(dir / "type");
  if (!type_text) return std::nullopt;
  while (!type_text->empty() && (type_text->back() == '\n' || type_text->back() == ' '))
    type_text->pop_back();
  auto type = number<int>(*type_text, 10);
  if (type == kArpEther) return "Ethernet";
  if (type == kArpLoopback) return "Loopback";
  return std::nullopt;
}

std::optional<std::string> hardware_port(std::string_view interface) {
  return hardware_port_in("/sys/class/net", interface);
}

bool awdl_active() {
  return false;
}

std::expected<void, std::string> mark_interactive_video(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0)
    return std::unexpected(os_error(errno));
  int tos = kTosAf41;
  int r = domain == AF_INET6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos)
                             : ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  if (r != 0) return std::unexpected(os_error(errno));
  int priority = kPriorityVideo;
  if (::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) != 0)
    return std::unexpected(os_error(errno));
  return {};
}

}  // namespace platform
