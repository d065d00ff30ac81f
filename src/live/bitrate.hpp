// The encoder's bitrates in bit/s: where every capture starts, and the bounds the bandwidth
// estimate's target is kept within.
#pragma once

#include <cstdint>

namespace session {

inline constexpr std::uint32_t kStartBitrate = 1'500'000;
inline constexpr std::uint64_t kMinBitrate = 500'000;
inline constexpr std::uint64_t kMaxBitrate = 12'000'000;

}  // namespace session
