#include "rtc/datachannel.hpp"
#include "rtc/bytes.hpp"

#include <fmt/format.h>

#include <limits>

namespace rtc {
namespace {

constexpr std::uint8_t kOpen = 0x03;
constexpr std::uint8_t kAck = 0x02;
constexpr std::size_t kOpenHeader = 12;

// Channel types (RFC 8832 section 5.1): the high bit marks unordered delivery.
constexpr std::uint8_t kUnorderedBit = 0x80;
constexpr std::uint8_t kReliable = 0x00;
constexpr std::uint8_t kRexmit = 0x01;
constexpr std::uint8_t kTimed = 0x02;

std::expected<DcepMessage, std::string> parse_open(ByteView b) {
  if (b.size() < kOpenHeader) {
    return std::unexpected(fmt::format("DCEP open too short: {} bytes", b.size()));
  }
  DcepOpen open;
  const std::uint8_t type = b[1];
  open.ordered = (type & kUnorderedBit) == 0;
  switch (type & ~kUnorderedBit) {
    case kReliable:
      open.reliability = Reliability::reliable;
      break;
    case kRexmit:
      open.reliability = Reliability::max_retransmits;
      break;
    case kTimed:
      open.reliability = Reliability::max_lifetime;
      break;
    default:
      return std::unexpected(fmt::format("DCEP open with unknown channel type {:#04x}", type));
  }
  open.priority = get16(b, 2);
  // Reliable channels ignore the parameter (RFC 8832 section 5.1).
  open.reliability_param = open.reliability == Reliability::reliable ? 0 : get32(b, 4);
  const std::size_t label_len = get16(b, 8);
  const std::size_t protocol_len = get16(b, 10);
  if (kOpenHeader + label_len + protocol_len != b.size()) {
    return std::unexpected(
        fmt::format("DCEP open lengths {}+{} do not match its {} bytes of strings", label_len,
                    protocol_len, b.size() - kOpenHeader));
  }
  const auto* strings = reinterpret_cast<const char*>(b.data() + kOpenHeader);
  open.label.assign(strings, label_len);
  open.protocol.assign(strings + label_len, protocol_len);
  return open;
}

}  // namespace

std::expected<DcepMessage, std::string> parse_dcep(ByteView bytes) {
  if (bytes.empty()) return std::unexpected(std::string("empty DCEP message"));
  switch (bytes[0]) {
    case kOpen:
      return parse_open(bytes);
    case kAck:
      if (bytes.size() != 1) {
        return std::unexpected(fmt::format("DCEP ack of {} bytes", bytes.size()));
      }
      return DcepAck{};
    default:
      return std::unexpected(fmt::format("unknown DCEP message type {:#04x}", bytes[0]));
  }
}

std::expected<Bytes, std::string> encode_dcep_open(const DcepOpen& open) {
  constexpr auto max = std::numeric_limits<std::uint16_t>::max();
  if (open.label.size() > max || open.protocol.size() > max) {
    return std::unexpected(std::string("data channel label or protocol longer than 65535 bytes"));
  }
  std::uint8_t type = kReliable;
  if (open.reliability == Reliability::max_retransmits) type = kRexmit;
  if (open.reliability == Reliability::max_lifetime) type = kTimed;
  if (!open.ordered) type |= kUnorderedBit;
  Bytes out{kOpen, type};
  put16(out, open.priority);
  put32(out, open.reliability == Reliability::reliable ? 0 : open.reliability_param);
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

Bytes encode_dcep_ack() {
  return Bytes{kAck};
}

}  // namespace rtc
