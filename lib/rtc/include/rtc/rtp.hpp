// RTP packets (RFC 3550) with one-byte header extensions (RFC 8285), retransmission packets
// (RFC 4588) and the bounded history that answers NACKs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/common.hpp"

namespace rtc::rtp {

inline constexpr std::size_t kFixedHeaderSize = 12;

// One element of a one-byte header extension block: id 1 to 14, 1 to 16 bytes of data.
struct Extension {
  std::uint8_t id = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};

struct Header {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;
  // Only the one-byte form is written; parsing also reads the two-byte form (RFC 8285 §4.3).
  std::vector<Extension> extensions;
  // Octets of padding after the payload (RFC 3550 §5.1), the last of them holding the count.
  std::uint8_t padding = 0;
  bool operator==(const Header&) const = default;
};

struct Packet {
  Header header;
  ByteView payload;
};

std::expected<Bytes, std::string> write_packet(const Header& header, ByteView payload);
std::expected<Packet, std::string> parse_packet(ByteView packet);

// Overwrites, in place, the data of the one-byte extension element `id` of a written packet
// when its length equals value's. Lets the transport layer stamp values decided at sending
// time (transport-wide sequence numbers) into packets built earlier with a placeholder.
bool set_extension(std::span<std::uint8_t> packet, std::uint8_t id, ByteView value);

// An RTX packet (RFC 4588 §4) carrying `original`: its payload is the original sequence
// number followed by the original payload; timestamp, marker and extensions are kept.
std::expected<Bytes, std::string> make_rtx(ByteView original, std::uint8_t rtx_payload_type,
                                           std::uint32_t rtx_ssrc, std::uint16_t rtx_sequence);

// Packets sent recently, for retransmission. Bounded by count and by media-time age so that
// neither a high packet rate nor a long stream grows it.
struct SendHistory {
  struct Entry {
    std::uint16_t sequence = 0;
    std::uint64_t media_time = 0;
    Bytes packet;
    std::optional<Instant> last_resent;
  };

  std::size_t max_packets = 1024;
  std::uint64_t max_age = 90'000;  // 90 kHz ticks
  std::deque<Entry> entries;

  // Sequence numbers are expected to follow each other; a gap starts the history afresh.
  void store(std::uint16_t sequence, std::uint64_t media_time, Bytes packet);
  Entry* find(std::uint16_t sequence);
};

}  // namespace rtc::rtp
