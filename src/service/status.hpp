// What the local API tells clients on this computer about the daemon: the status body and the
// pairing link for the phone.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace status {

inline constexpr std::string_view kVersion = "0.2.0";

// Percent-encodes every byte but the unreserved ones (letters, digits, "-", ".", "_", "~"),
// with upper-case hex.
std::string encode(std::string_view text);

// The computer's display name, looked up once per process ("Duzi" when it has none).
const std::string& display_name();

// "plovrane://pair?v=1&host={}&ip={}&name={}&owner={}" with encoded host, name and owner.
std::string pairing_link(std::string_view host, std::string_view ip, std::string_view name,
                         std::string_view owner);

}  // namespace status

namespace api {
struct App;
}

namespace status {

// Screen recording then accessibility, as this process sees them. Talks to the display.
nlohmann::ordered_json permissions();

// The status body, compact, keys in field order.
std::string status_json(api::App& app);

// The pairing link, or the reason there is none (Tailscale down).
std::expected<std::string, std::string> pairing(api::App& app);

}  // namespace status
