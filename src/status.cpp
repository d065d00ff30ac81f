#include "status.hpp"

#include <fmt/format.h>

#include "platform/host.hpp"
#include "rt/text.hpp"

namespace status {

namespace {

constexpr std::string_view kFallbackName = "Duzi";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string lookup_name() {
  auto name = platform::computer_name();
  if (!name || !rt::valid_utf8(*name)) return std::string(kFallbackName);
  auto trimmed = rt::trim_unicode(*name);
  return trimmed.empty() ? std::string(kFallbackName) : std::string(trimmed);
}

}  // namespace

std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c))
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

const std::string& display_name() {
  // A static local is initialised once; a second caller waits for the first's result.
  static const std::string name = lookup_name();
  return name;
}

std::string pairing_link(std::string_view host, std::string_view ip, std::string_view name,
                         std::string_view owner) {
  return fmt::format("plovrane://pair?v=1&host={}&ip={}&name={}&owner={}", encode(host), ip,
                     encode(name), encode(owner));
}

}  // namespace status
