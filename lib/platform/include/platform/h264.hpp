// H.264 compression sessions, the one seam of the encoder, so that its failure handling can
// be driven by a scripted engine. A session takes captured pictures (converting and scaling
// them to its own size) and gives length-prefixed NAL units with the parameter sets they need.
// A session is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/picture.hpp"

namespace platform {

// What a stream's sequence parameter sets name, as the phone was told in the answer. The
// encoder keeps to the profile's coding tools: High's under profile_idc 100, Main's under 77
// without constraint_set0, Constrained Baseline's under any other.
struct H264ProfileLevel {
  std::uint8_t profile_idc = 100;  // 66 Baseline, 77 Main, 88 Extended, 100 High
  std::uint8_t constraints = 0;    // constraint_set0_flag in the top bit ... set5 in bit 2
  std::uint8_t level_idc = 0;      // 0: the encoder's own choice
};

struct H264Settings {
  std::uint32_t width = 0;  // even
  std::uint32_t height = 0;
  std::uint32_t fps = 60;
  std::int32_t bitrate = 0;  // average, bit/s
  H264ProfileLevel profile{};
};

// What one encode call gave. Empty `data` means the encoder gave no output for the picture.
struct H264Output {
  std::vector<std::uint8_t> data;  // NAL units, each behind its big-endian length
  int length_size = 4;             // bytes of each length field
  // Sequence then picture parameter sets, without length fields or start codes; empty when
  // the encoder has none to give.
  std::vector<std::vector<std::uint8_t>> parameter_sets;
};

struct H264Session {
  virtual ~H264Session() = default;
  // Encodes one picture at `pts_ns` (nanoseconds, increasing), as an IDR picture when
  // `force_keyframe`. Blocks until the output is there.
  virtual std::expected<H264Output, std::string> encode(const Picture& picture, std::int64_t pts_ns,
                                                        bool force_keyframe) = 0;
  // Changes the average bitrate of the running session.
  virtual std::expected<void, std::string> set_bitrate(std::int32_t bitrate) = 0;
};

using H264SessionPtr = std::unique_ptr<H264Session>;

// This machine's sessions: the hardware one when the machine offers a hardware H.264 encoder,
// else an error saying why not; the software one is libx264 (the settings' profile and level,
// no B-frames, zero-latency rate control with a VBV of one frame, a key frame at least every
// fps * 60 frames, slices encoded on several cores at once).
std::expected<H264SessionPtr, std::string> h264_hardware_session(const H264Settings& settings);
std::expected<H264SessionPtr, std::string> h264_software_session(const H264Settings& settings);

}  // namespace platform
