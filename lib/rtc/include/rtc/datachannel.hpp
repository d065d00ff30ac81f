// Data-channel establishment (DCEP, RFC 8832) and the payload identifiers that WebRTC data
// channels put on SCTP messages (RFC 8831). Pure encoding and decoding; the association in
// sctp.hpp decides what to do with each message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "rtc/common.hpp"

namespace rtc {

// SCTP payload protocol identifiers (RFC 8831 section 8, RFC 8832 section 8.1).
namespace ppid {
inline constexpr std::uint32_t dcep = 50;
inline constexpr std::uint32_t text = 51;
inline constexpr std::uint32_t binary = 53;
inline constexpr std::uint32_t text_empty = 56;
inline constexpr std::uint32_t binary_empty = 57;
}  // namespace ppid

enum class Reliability : std::uint8_t {
  reliable,
  // Partial reliability: the parameter is the number of retransmissions.
  max_retransmits,
  // Partial reliability: the parameter is a lifetime in milliseconds.
  max_lifetime,
};

struct DcepOpen {
  bool ordered = true;
  Reliability reliability = Reliability::reliable;
  std::uint32_t reliability_param = 0;
  std::uint16_t priority = 0;
  std::string label;
  std::string protocol;
  bool operator==(const DcepOpen&) const = default;
};

struct DcepAck {
  bool operator==(const DcepAck&) const = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Refuses anything that is not exactly one well-formed OPEN or ACK.
std::expected<DcepMessage, std::string> parse_dcep(ByteView bytes);

// Fails only when the label or protocol does not fit a 16-bit length.
std::expected<Bytes, std::string> encode_dcep_open(const DcepOpen& open);
Bytes encode_dcep_ack();

}  // namespace rtc
