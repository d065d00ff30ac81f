#include "rtc/stun.hpp"
#include "rtc/bytes.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace rtc {

namespace {

using stun::Class;
using stun::TransactionId;

void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

constexpr std::uint32_t fingerprint_xor = 0x5354554e;
constexpr std::size_t max_username = 512;  // RFC 5389 15.3
constexpr std::size_t max_reason = 763;    // RFC 5389 15.6
constexpr std::size_t max_software = 763;  // RFC 5389 15.10

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, ByteView data) {
  // OpenSSL refuses a null key pointer even with zero length.
  static constexpr std::uint8_t empty = 0;
  const void* key_data = key.empty() ? &empty : static_cast<const void*>(key.data());
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key_data, static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// The address is masked with the cookie (and, for IPv6, the transaction id) so that NATs that
// rewrite addresses in payloads leave it alone.
std::array<std::uint8_t, 16> xor_mask(const TransactionId& tid) {
  std::array<std::uint8_t, 16> mask{};
  mask[0] = 0x21;
  mask[1] = 0x12;
  mask[2] = 0xA4;
  mask[3] = 0x42;
  std::copy(tid.begin(), tid.end(), mask.begin() + 4);
  return mask;
}

std::expected<SocketAddr, std::string> decode_xor_address(ByteView v, const TransactionId& tid) {
  if (v.size() < 4) return std::unexpected("XOR-MAPPED-ADDRESS too short");
  const auto mask = xor_mask(tid);
  SocketAddr out;
  out.port = static_cast<std::uint16_t>(get16(v, 2) ^ 0x2112);
  if (v[1] == 0x01) {
    if (v.size() != 8) return std::unexpected("XOR-MAPPED-ADDRESS IPv4 of wrong length");
    boost::asio::ip::address_v4::bytes_type a{};
    for (std::size_t i = 0; i < 4; ++i) a[i] = v[4 + i] ^ mask[i];
    out.ip = boost::asio::ip::address_v4(a);
  } else if (v[1] == 0x02) {
    if (v.size() != 20) return std::unexpected("XOR-MAPPED-ADDRESS IPv6 of wrong length");
    boost::asio::ip::address_v6::bytes_type a{};
    for (std::size_t i = 0; i < 16; ++i) a[i] = v[4 + i] ^ mask[i];
    out.ip = boost::asio::ip::address_v6(a);
  } else {
    return std::unexpected("XOR-MAPPED-ADDRESS of unknown family");
  }
  return out;
}

std::uint16_t message_type(Class cls, std::uint16_t method) {
  const auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>(((method & 0xF80) << 2) | ((method & 0x070) << 1) |
                                    (method & 0x00F) | ((c & 2) << 7) | ((c & 1) << 4));
}

bool is_comprehension_required(std::uint16_t type) {
  return type < 0x8000;
}

}  // namespace

bool is_stun(ByteView bytes) {
  return bytes.size() >= stun::header_size && bytes[0] < 4 && get32(bytes, 4) == stun::magic_cookie;
}

namespace stun {

std::uint32_t crc32(ByteView bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (auto byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::expected<Message, std::string> parse(ByteView b) {
  if (b.size() < header_size) return std::unexpected("shorter than a STUN header");
  if ((b[0] & 0xC0) != 0) return std::unexpected("first two bits not zero");
  if (get32(b, 4) != magic_cookie) return std::unexpected("no magic cookie");
  const std::size_t length = get16(b, 2);
  if (length % 4 != 0) return std::unexpected("length not a multiple of four");
  if (header_size + length != b.size()) return std::unexpected("length does not match datagram");

  Message m;
  const auto type = get16(b, 0);
  m.method =
      static_cast<std::uint16_t>(((type & 0x3E00) >> 2) | ((type & 0x00E0) >> 1) | (type & 0x000F));
  m.cls = static_cast<Class>(((type & 0x0100) >> 7) | ((type & 0x0010) >> 4));
  std::copy(b.begin() + 8, b.begin() + 20, m.transaction.begin());

  std::size_t pos = header_size;
  while (pos < b.size()) {
    if (m.has_fingerprint) return std::unexpected("attribute after FINGERPRINT");
    if (b.size() - pos < 4) return std::unexpected("truncated attribute header");
    const auto t = get16(b, pos);
    const std::size_t len = get16(b, pos + 2);
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    if (b.size() - pos - 4 < padded) return std::unexpected("attribute overruns the message");
    const ByteView v = b.subspan(pos + 4, len);
    const std::size_t at = pos;
    pos += 4 + padded;

    if (t == attr::fingerprint) {
      if (len != 4) return std::unexpected("FINGERPRINT of wrong length");
      if (pos != b.size()) return std::unexpected("FINGERPRINT not last");
      if ((crc32(b.first(at)) ^ fingerprint_xor) != get32(v, 0))
        return std::unexpected("FINGERPRINT mismatch");
      m.has_fingerprint = true;
      continue;
    }
    if (m.integrity_offset) continue;

    switch (t) {
      case attr::message_integrity:
        if (len != 20) return std::unexpected("MESSAGE-INTEGRITY of wrong length");
        m.integrity_offset = at;
        break;
      case attr::username:
        if (len > max_username) return std::unexpected("USERNAME too long");
        if (!m.username) m.username.emplace(v.begin(), v.end());
        break;
      case attr::software:
        if (len > max_software) return std::unexpected("SOFTWARE too long");
        if (!m.software) m.software.emplace(v.begin(), v.end());
        break;
      case attr::xor_mapped_address: {
        auto address = decode_xor_address(v, m.transaction);
        if (!address) return std::unexpected(address.error());
        if (!m.xor_mapped_address) m.xor_mapped_address = *address;
        break;
      }
      case attr::priority:
        if (len != 4) return std::unexpected("PRIORITY of wrong length");
        if (!m.priority) m.priority = get32(v, 0);
        break;
      case attr::use_candidate:
        if (len != 0) return std::unexpected("USE-CANDIDATE with a value");
        m.use_candidate = true;
        break;
      case attr::ice_controlled:
        if (len != 8) return std::unexpected("ICE-CONTROLLED of wrong length");
        if (!m.ice_controlled) m.ice_controlled = get64(v, 0);
        break;
      case attr::ice_controlling:
        if (len != 8) return std::unexpected("ICE-CONTROLLING of wrong length");
        if (!m.ice_controlling) m.ice_controlling = get64(v, 0);
        break;
      case attr::error_code: {
        if (len < 4) return std::unexpected("ERROR-CODE too short");
        if (len - 4 > max_reason) return std::unexpected("ERROR-CODE reason too long");
        const int cls = v[2] & 0x07;
        const int number = v[3];
        if (cls < 3 || cls > 6 || number > 99) return std::unexpected("ERROR-CODE out of range");
        if (!m.error) m.error = ErrorCode{cls * 100 + number, std::string(v.begin() + 4, v.end())};
        break;
      }
      case attr::mapped_address:
      case attr::unknown_attributes:
        break;
      default:
        if (is_comprehension_required(t)) m.unknown_required.push_back(t);
        break;
    }
  }
  if (m.cls == Class::error && !m.error)
    return std::unexpected("error response without ERROR-CODE");
  return m;
}

bool verify_integrity(ByteView bytes, const Message& message, std::string_view key) {
  if (!message.integrity_offset) return false;
  const std::size_t at = *message.integrity_offset;
  if (at < header_size || at + 24 > bytes.size()) return false;
  // The HMAC was computed with the length field covering the message up to and including
  // MESSAGE-INTEGRITY, as if nothing followed it.
  Bytes covered(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  set16(covered, 2, static_cast<std::uint16_t>(at + 24 - header_size));
  const auto expected = hmac_sha1(key, covered);
  const ByteView actual = bytes.subspan(at + 4, 20);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 20; ++i) diff |= static_cast<std::uint8_t>(expected[i] ^ actual[i]);
  return diff == 0;
}

Builder::Builder(Class cls, std::uint16_t method, const TransactionId& transaction) {
  bytes.reserve(128);
  put16(bytes, message_type(cls, method));
  put16(bytes, 0);
  put32(bytes, magic_cookie);
  bytes.insert(bytes.end(), transaction.begin(), transaction.end());
}

Builder& Builder::add(std::uint16_t type, ByteView value, std::uint8_t padding) {
  put16(bytes, type);
  put16(bytes, static_cast<std::uint16_t>(value.size()));
  bytes.insert(bytes.end(), value.begin(), value.end());
  while (bytes.size() % 4 != 0) bytes.push_back(padding);
  set16(bytes, 2, static_cast<std::uint16_t>(bytes.size() - header_size));
  return *this;
}

Builder& Builder::add(std::uint16_t type, std::string_view value, std::uint8_t padding) {
  return add(type, ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()),
             padding);
}

Builder& Builder::username(std::string_view value) {
  return add(attr::username, value);
}

Builder& Builder::software(std::string_view value, std::uint8_t padding) {
  return add(attr::software, value, padding);
}

Builder& Builder::xor_mapped_address(const SocketAddr& address) {
  TransactionId tid{};
  std::copy(bytes.begin() + 8, bytes.begin() + 20, tid.begin());
  const auto mask = xor_mask(tid);
  Bytes v;
  v.push_back(0);
  v.push_back(address.ip.is_v4() ? 0x01 : 0x02);
  put16(v, static_cast<std::uint16_t>(address.port ^ 0x2112));
  if (address.ip.is_v4()) {
    const auto a = address.ip.to_v4().to_bytes();
    for (std::size_t i = 0; i < a.size(); ++i) v.push_back(a[i] ^ mask[i]);
  } else {
    const auto a = address.ip.to_v6().to_bytes();
    for (std::size_t i = 0; i < a.size(); ++i) v.push_back(a[i] ^ mask[i]);
  }
  return add(attr::xor_mapped_address, v);
}

Builder& Builder::priority(std::uint32_t value) {
  Bytes v;
  put32(v, value);
  return add(attr::priority, v);
}

Builder& Builder::use_candidate() {
  return add(attr::use_candidate, ByteView{});
}

Builder& Builder::ice_controlled(std::uint64_t tie_breaker) {
  Bytes v;
  put64(v, tie_breaker);
  return add(attr::ice_controlled, v);
}

Builder& Builder::ice_controlling(std::uint64_t tie_breaker) {
  Bytes v;
  put64(v, tie_breaker);
  return add(attr::ice_controlling, v);
}

Builder& Builder::error_code(int code, std::string_view reason) {
  Bytes v{0, 0, static_cast<std::uint8_t>((code / 100) & 0x07),
          static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.begin() + std::min(reason.size(), max_reason));
  return add(attr::error_code, v);
}

Builder& Builder::unknown_attributes(const std::vector<std::uint16_t>& types) {
  Bytes v;
  for (auto t : types) put16(v, t);
  return add(attr::unknown_attributes, v);
}

Builder& Builder::integrity(std::string_view key) {
  set16(bytes, 2, static_cast<std::uint16_t>(bytes.size() + 24 - header_size));
  const auto mac = hmac_sha1(key, bytes);
  return add(attr::message_integrity, mac);
}

Builder& Builder::fingerprint() {
  set16(bytes, 2, static_cast<std::uint16_t>(bytes.size() + 8 - header_size));
  Bytes v;
  put32(v, crc32(bytes) ^ fingerprint_xor);
  return add(attr::fingerprint, v);
}

}  // namespace stun
}  // namespace rtc
