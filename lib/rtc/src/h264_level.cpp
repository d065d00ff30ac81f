#include "rtc/h264_level.hpp"

#include <array>

namespace rtc::h264 {

namespace {

struct Limits {
  std::uint8_t level_idc;
  std::uint64_t max_mbps;  // macroblocks a second
  std::uint64_t max_fs;    // macroblocks a picture
  std::uint64_t max_br;    // kbit/s, Baseline and Main (cpbBrVclFactor 1000)
};

// Every level also holds one reference picture of its largest size (MaxDpbMbs >= MaxFS), and a
// live stream without B-frames keeps one, so the decoded picture buffer needs no check.
constexpr std::array<Limits, 16> kLevels{{
    {10, 1'485, 99, 64},
    {11, 3'000, 396, 192},
    {12, 6'000, 396, 384},
    {13, 11'880, 396, 768},
    {20, 11'880, 396, 2'000},
    {21, 19'800, 792, 4'000},
    {22, 20'250, 1'620, 4'000},
    {30, 40'500, 1'620, 10'000},
    {31, 108'000, 3'600, 14'000},
    {32, 216'000, 5'120, 20'000},
    {40, 245'760, 8'192, 20'000},
    {41, 245'760, 8'192, 50'000},
    {42, 522'240, 8'704, 50'000},
    {50, 589'824, 22'080, 135'000},
    {51, 983'040, 36'864, 240'000},
    {52, 2'073'600, 36'864, 240'000},
}};

}  // namespace

std::optional<std::uint8_t> level_for(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                      std::uint64_t max_bitrate) {
  const std::uint64_t w = (std::uint64_t{width} + 15) / 16;
  const std::uint64_t h = (std::uint64_t{height} + 15) / 16;
  const std::uint64_t fs = w * h;
  const auto fits = [&](const Limits& l) {
    // A picture may also be no wider and no taller than sqrt(8 * MaxFS) macroblocks.
    return fs <= l.max_fs && w * w <= 8 * l.max_fs && h * h <= 8 * l.max_fs &&
           fs * fps <= l.max_mbps && max_bitrate <= l.max_br * 1000;
  };
  for (const auto& l : kLevels)
    if (fits(l)) return l.level_idc;
  return std::nullopt;
}

}  // namespace rtc::h264
