// RTP packets: ours are parsed again to answer NACKs and to stamp extensions; a viewer's would be
// parsed the same way, so the parser takes any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

#include "check.hpp"
#include "rtc/bytes.hpp"
#include "rtc/rtp.hpp"

namespace {

using fuzz::require;
using rtc::Bytes;
namespace rtp = rtc::rtp;

bool equal(rtc::ByteView a, rtc::ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const rtc::ByteView in(data, size);
  auto packet = rtp::parse_packet(in);
  if (!packet) return 0;
  const rtp::Header& h = packet->header;

  // What write_packet accepts must read back as written.
  if (auto written = rtp::write_packet(h, packet->payload)) {
    auto again = rtp::parse_packet(*written);
    require(again.has_value(), "a written packet does not parse");
    require(again->header == h, "a written packet reads back another header");
    require(equal(again->payload, packet->payload), "a written packet reads back another payload");
  }

  // Stamping an element with the value it already has finds it and changes nothing. Only the
  // first element of an id is reachable that way. parse_packet has checked that the extension
  // header lies within the packet.
  const std::size_t profile_at = rtp::kFixedHeaderSize + 4 * std::size_t{data[0] & 0x0fu};
  if ((data[0] & 0x10) && rtc::get16(in, profile_at) == 0xbede) {
    std::set<std::uint8_t> seen;
    for (const auto& e : h.extensions) {
      if (!seen.insert(e.id).second) continue;
      Bytes copy(in.begin(), in.end());
      require(rtp::set_extension(copy, e.id, e.data), "an element parse_packet read is not found");
      require(copy == Bytes(in.begin(), in.end()), "restamping an element changed the packet");
    }
  }

  if (auto rtx = rtp::make_rtx(in, 97, 0x5eed, 7)) {
    auto again = rtp::parse_packet(*rtx);
    require(again.has_value(), "an RTX packet does not parse");
    require(again->payload.size() == packet->payload.size() + 2 &&
                rtc::get16(again->payload, 0) == h.sequence &&
                equal(again->payload.subspan(2), packet->payload),
            "an RTX packet does not carry the original");
    require(again->header.timestamp == h.timestamp && again->header.marker == h.marker &&
                again->header.extensions == h.extensions,
            "an RTX packet lost the original's timestamp, marker or extensions");
  }
  return 0;
}
