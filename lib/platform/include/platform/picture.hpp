// One captured picture as the screen capture hands it to the encoder: 32-bit pixels, bytes
// B, G, R and one unused byte in memory order, rows `stride` bytes apart. Pictures travel by
// counted reference and are never copied; the last reference gives the buffer back to the
// capture's pool.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

struct Picture {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

using PictureRef = std::shared_ptr<const Picture>;

}  // namespace platform
