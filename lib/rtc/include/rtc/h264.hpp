// H.264 over RTP (RFC 6184), packetization mode 1: an Annex B access unit in, RTP payloads
// out. Receivers decode from the first IDR they get, so an IDR never leaves without the
// parameter sets it depends on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "rtc/common.hpp"

namespace rtc::h264 {

inline constexpr std::uint8_t kNalIdr = 5;
inline constexpr std::uint8_t kNalSps = 7;
inline constexpr std::uint8_t kNalPps = 8;
inline constexpr std::uint8_t kNalStapA = 24;
inline constexpr std::uint8_t kNalFuA = 28;

// nal_unit_type of a NAL unit; 0 for an empty one.
std::uint8_t nal_type(ByteView nal);

// The NAL units of an Annex B stream without their start codes (3 or 4 bytes) and without
// trailing zero bytes. Bytes before the first start code belong to no NAL unit and are dropped.
std::vector<ByteView> split_annexb(ByteView stream);

// Whether the access unit holds an IDR slice.
bool is_keyframe(ByteView access_unit);

struct Packetizer {
  // Largest RTP payload to produce; the RTP header and its extensions come on top.
  std::size_t max_payload = 1200;
  // The last parameter sets seen, repeated ahead of an IDR whose access unit lacks them.
  Bytes sps;
  Bytes pps;

  // RTP payloads of one access unit, in sending order; the caller sets the marker on the last.
  // Refuses empty access units and NAL unit types that would read as RTP aggregation or
  // fragmentation units on the receiving side.
  std::expected<std::vector<Bytes>, std::string> packetize(ByteView access_unit);
};

}  // namespace rtc::h264
