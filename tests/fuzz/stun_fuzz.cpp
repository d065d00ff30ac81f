// STUN messages arrive from anyone who can reach our UDP port, before any credential is checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "rtc/bytes.hpp"
#include "rtc/stun.hpp"

namespace {

using fuzz::require;
using rtc::Bytes;
using rtc::ByteView;
namespace stun = rtc::stun;

constexpr std::string_view kKey = "VOkJxbRl1RmTxUk/WvJxBt";

// Whatever parse() reads, the Builder must be able to write back so that parse() reads it the
// same and the integrity we seal it with holds.
void rebuild(const stun::Message& m) {
  stun::Builder b(m.cls, m.method, m.transaction);
  if (m.username) b.username(*m.username);
  if (m.software) b.software(*m.software);
  if (m.xor_mapped_address) b.xor_mapped_address(*m.xor_mapped_address);
  if (m.priority) b.priority(*m.priority);
  if (m.use_candidate) b.use_candidate();
  if (m.ice_controlled) b.ice_controlled(*m.ice_controlled);
  if (m.ice_controlling) b.ice_controlling(*m.ice_controlling);
  if (m.error) b.error_code(m.error->code, m.error->reason);
  b.integrity(kKey).fingerprint();

  auto again = stun::parse(b.bytes);
  require(again.has_value(), "a rebuilt message does not parse");
  require(again->cls == m.cls && again->method == m.method && again->transaction == m.transaction,
          "a rebuilt message changed its header");
  require(again->username == m.username && again->software == m.software &&
              again->xor_mapped_address == m.xor_mapped_address && again->priority == m.priority &&
              again->use_candidate == m.use_candidate &&
              again->ice_controlled == m.ice_controlled &&
              again->ice_controlling == m.ice_controlling,
          "a rebuilt message changed an attribute");
  require(again->error.has_value() == m.error.has_value() &&
              (!m.error ||
               (again->error->code == m.error->code && again->error->reason == m.error->reason)),
          "a rebuilt message changed its ERROR-CODE");
  require(again->has_fingerprint, "a rebuilt message lost its FINGERPRINT");
  require(stun::verify_integrity(b.bytes, *again, kKey), "a rebuilt message fails its integrity");
}

void check(ByteView bytes) {
  (void)rtc::is_stun(bytes);
  auto m = stun::parse(bytes);
  if (!m) return;
  (void)stun::verify_integrity(bytes, *m, kKey);
  (void)stun::verify_integrity(bytes, *m, "");
  rebuild(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  check(bytes);
  // A fuzzer cannot forge a CRC-32, so an input ending in a FINGERPRINT attribute is also tried
  // with the right checksum: what lies past that check gets explored too.
  if (size >= stun::header_size + 8 && rtc::get16(bytes, size - 8) == stun::attr::fingerprint &&
      rtc::get16(bytes, size - 6) == 4) {
    Bytes sealed(bytes.begin(), bytes.end());
    const std::uint32_t crc = stun::crc32(bytes.first(size - 8)) ^ 0x5354554e;
    for (int i = 0; i < 4; ++i)
      sealed[size - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    check(sealed);
  }
  return 0;
}
