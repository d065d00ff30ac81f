// STUN messages (RFC 5389/8489) as ICE uses them: Binding requests, responses and errors with
// short-term credentials. parse() accepts any bytes from the network and refuses what does not
// hold together; Builder writes attributes in the order they are added, so MESSAGE-INTEGRITY and
// FINGERPRINT cover exactly what precedes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/common.hpp"

namespace rtc {

// First byte 0..3 (RFC 7983 demultiplexing) and the magic cookie in place.
bool is_stun(ByteView bytes);

namespace stun {

inline constexpr std::uint32_t magic_cookie = 0x2112A442;
inline constexpr std::size_t header_size = 20;

enum class Class : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };
inline constexpr std::uint16_t binding = 0x001;

namespace attr {
inline constexpr std::uint16_t mapped_address = 0x0001;
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t message_integrity = 0x0008;
inline constexpr std::uint16_t error_code = 0x0009;
inline constexpr std::uint16_t unknown_attributes = 0x000A;
inline constexpr std::uint16_t xor_mapped_address = 0x0020;
inline constexpr std::uint16_t priority = 0x0024;
inline constexpr std::uint16_t use_candidate = 0x0025;
inline constexpr std::uint16_t software = 0x8022;
inline constexpr std::uint16_t fingerprint = 0x8028;
inline constexpr std::uint16_t ice_controlled = 0x8029;
inline constexpr std::uint16_t ice_controlling = 0x802A;
}  // namespace attr

using TransactionId = std::array<std::uint8_t, 12>;

struct ErrorCode {
  int code = 0;  // 300..699
  std::string reason;
};

// A parsed message. Only the first occurrence of each attribute counts (RFC 5389 15), and
// attributes after MESSAGE-INTEGRITY other than FINGERPRINT are ignored.
struct Message {
  Class cls = Class::request;
  std::uint16_t method = binding;
  TransactionId transaction{};
  std::optional<std::string> username;
  std::optional<SocketAddr> xor_mapped_address;
  std::optional<std::uint32_t> priority;
  bool use_candidate = false;
  std::optional<std::uint64_t> ice_controlled;
  std::optional<std::uint64_t> ice_controlling;
  std::optional<ErrorCode> error;
  std::optional<std::string> software;
  // Where the MESSAGE-INTEGRITY attribute header starts in the parsed bytes; verify_integrity
  // needs it because the HMAC covers everything before it.
  std::optional<std::size_t> integrity_offset;
  bool has_fingerprint = false;                 // present and correct; a wrong one fails parse()
  std::vector<std::uint16_t> unknown_required;  // comprehension-required types not understood
};

// Refuses anything that is not one well-formed STUN message filling the whole datagram, and any
// message whose FINGERPRINT is present but wrong.
std::expected<Message, std::string> parse(ByteView bytes);

// HMAC-SHA1 check of MESSAGE-INTEGRITY with a short-term key (the ICE password). False when the
// message carries none. `bytes` must be the ones `message` was parsed from.
bool verify_integrity(ByteView bytes, const Message& message, std::string_view key);

// Appends attributes in call order; integrity() and fingerprint() seal what precedes them.
struct Builder {
  Builder(Class cls, std::uint16_t method, const TransactionId& transaction);

  // `padding` fills the value up to a multiple of four; any value is allowed on the wire.
  Builder& add(std::uint16_t type, ByteView value, std::uint8_t padding = 0);
  Builder& add(std::uint16_t type, std::string_view value, std::uint8_t padding = 0);
  Builder& username(std::string_view value);
  Builder& software(std::string_view value, std::uint8_t padding = 0);
  Builder& xor_mapped_address(const SocketAddr& address);
  Builder& priority(std::uint32_t value);
  Builder& use_candidate();
  Builder& ice_controlled(std::uint64_t tie_breaker);
  Builder& ice_controlling(std::uint64_t tie_breaker);
  Builder& error_code(int code, std::string_view reason);
  Builder& unknown_attributes(const std::vector<std::uint16_t>& types);
  Builder& integrity(std::string_view key);
  Builder& fingerprint();

  Bytes bytes;
};

std::uint32_t crc32(ByteView bytes);

}  // namespace stun
}  // namespace rtc
