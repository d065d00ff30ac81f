// The H.264 level a stream must name, from its picture size, picture rate and top bitrate: each
// case sits where one limit of Table A-1 decides.
#include "rtc/h264_level.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
  std::string name;
  std::uint32_t width, height, fps;
  std::uint64_t bitrate;
  std::optional<std::uint8_t> level;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class rtc_h264_level : public testing::TestWithParam<Case> {};

TEST_P(rtc_h264_level, lowest_level_that_holds_the_stream) {
  const auto& c = GetParam();
  EXPECT_EQ(rtc::h264::level_for(c.width, c.height, c.fps, c.bitrate), c.level);
}

INSTANTIATE_TEST_SUITE_P(
    sizes, rtc_h264_level,
    testing::Values(Case{"qcif_at_15_fits_level_1", 176, 144, 15, 64'000, 10},
                    Case{"qvga_at_30_decided_by_its_bitrate", 320, 240, 30, 1'000'000, 20},
                    Case{"top_bitrate_needs_3_1_whatever_the_size", 320, 240, 30, 12'000'000, 31},
                    Case{"vga_at_60_by_macroblock_rate", 640, 480, 60, 1'500'000, 31},
                    Case{"hd_at_30", 1280, 720, 30, 12'000'000, 31},
                    // 81 x 45 macroblocks: a column of pixels past 1280 costs a whole macroblock.
                    Case{"two_pixels_wider_than_hd_at_30", 1282, 720, 30, 12'000'000, 32},
                    Case{"hd_at_60", 1280, 720, 60, 12'000'000, 32},
                    Case{"full_hd_at_30", 1920, 1080, 30, 12'000'000, 40},
                    Case{"full_hd_at_60", 1920, 1080, 60, 12'000'000, 42},
                    Case{"wuxga_at_60_by_picture_size", 1920, 1200, 60, 12'000'000, 50},
                    Case{"square_1920_at_60", 1920, 1920, 60, 12'000'000, 51},
                    // 120 macroblocks in all, but a row that long needs 8 x MaxFS >= 120².
                    Case{"thin_strip_by_its_width", 1920, 16, 60, 1'000'000, 31},
                    Case{"uhd_at_60", 3840, 2160, 60, 12'000'000, 52},
                    Case{"beyond_every_level", 7680, 4320, 60, 12'000'000, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
