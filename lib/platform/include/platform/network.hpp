// The active network link and the marking of media traffic, from this machine's own tables:
// the kernel's IPv4 routing table for the default route, the interfaces' entries in sysfs for
// the kind of hardware port, and socket options for the traffic class. Reading the tables
// blocks on the file system: run it off the io threads.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The interface that carries the IPv4 default route; with several, the one of lowest metric
// (the one the kernel uses). None without a default route or a readable table.
std::optional<std::string> default_route_interface();
// The same over the text of a routing table in the kernel's /proc/net/route format.
std::optional<std::string> default_route_in(std::string_view proc_net_route);

// The hardware port that an interface is, in the names a Mac gives them ("Wi-Fi",
// "Ethernet", "Bluetooth PAN", "Loopback"); none for an interface this machine does not
// know or whose kind has no such name (a VPN tunnel, for instance).
std::optional<std::string> hardware_port(std::string_view interface);
// The same over a folder laid out like /sys/class/net.
std::optional<std::string> hardware_port_in(const std::filesystem::path& class_net,
                                            std::string_view interface);

// Apple Wireless Direct Link, the peer-to-peer Wi-Fi that can disturb a Mac's streaming:
// this machine has none, so it is never active.
bool awdl_active();

// Marks the traffic of a UDP socket as interactive video (DSCP AF41 and the matching
// priority). The failure: the system's error message followed by " (os error N)".
std::expected<void, std::string> mark_interactive_video(int fd);

}  // namespace platform
