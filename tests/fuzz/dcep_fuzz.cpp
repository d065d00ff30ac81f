// DCEP messages come from the viewer's browser over the data channel's SCTP association.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "check.hpp"
#include "rtc/datachannel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::require;
  auto message = rtc::parse_dcep(rtc::ByteView(data, size));
  if (!message) return 0;
  if (const auto* open = std::get_if<rtc::DcepOpen>(&*message)) {
    auto encoded = rtc::encode_dcep_open(*open);
    require(encoded.has_value(), "a parsed OPEN cannot be encoded");
    auto again = rtc::parse_dcep(*encoded);
    require(again.has_value() && *again == *message, "an encoded OPEN reads back differently");
  } else {
    require(rtc::encode_dcep_ack() == rtc::Bytes(data, data + size), "an ACK reads differently");
  }
  return 0;
}
