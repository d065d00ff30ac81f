// Big-endian reads and writes, the byte order of every protocol on the wire here. Reads do no
// bounds check: callers check the length first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtc/common.hpp"

namespace rtc {

inline std::uint16_t get16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get32(ByteView b, std::size_t at) {
  return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}
inline std::uint64_t get64(ByteView b, std::size_t at) {
  return (std::uint64_t{get32(b, at)} << 32) | get32(b, at + 4);
}

// The low 8, 16, 24 or 32 bits of v.
inline void put8(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put16(Bytes& b, std::uint32_t v) {
  put8(b, v >> 8);
  put8(b, v);
}
inline void put24(Bytes& b, std::uint32_t v) {
  put8(b, v >> 16);
  put16(b, v);
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
inline void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v >> 32));
  put32(b, static_cast<std::uint32_t>(v));
}

}  // namespace rtc
