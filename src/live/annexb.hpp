// H.264 access units from length-prefixed NAL units (what the encoder writes) to Annex B
// with start codes (what the RTP packetizer and every decoder of the phone read).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace capture {

struct AnnexB {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;  // an IDR slice was among the units
};

// Each unit of `data` is preceded by its big-endian length of `length_size` bytes (1, 2 or
// 4). Reading stops at the first unit whose length field or body does not fit; any other
// length size yields nothing. A key frame gets `parameter_sets` first, in their order.
AnnexB avcc_to_annexb(std::span<const std::uint8_t> data, int length_size,
                      std::span<const std::vector<std::uint8_t>> parameter_sets);

}  // namespace capture
