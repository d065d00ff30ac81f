// Pictures of a drawn pattern through the real encoder (libx264 behind the hardware-first
// choice, libyuv conversion and scaling, Annex B conversion), decoded by libavcodec, an
// independent decoder: the pattern must come back.
#include <gtest/gtest.h>

#include <thread>

#include "live/annexb.hpp"
#include "live/capture.hpp"

#include "h264_decoder.hpp"

namespace {

using namespace std::chrono_literals;

// Quadrants: red, green / blue, white.
Rgb pattern_at(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  const bool right = x >= w / 2, bottom = y >= h / 2;
  if (!bottom) return right ? Rgb{0, 255, 0} : Rgb{255, 0, 0};
  return right ? Rgb{255, 255, 255} : Rgb{0, 0, 255};
}

struct Drawn {
  std::vector<std::uint8_t> pixels;
  platform::PictureRef picture;
};

Drawn draw(std::uint32_t w, std::uint32_t h) {
  Drawn d;
  d.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto c = pattern_at(x, y, w, h);
      auto* p = &d.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(c.b);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.r);
      p[3] = 255;
    }
  d.picture = std::make_shared<platform::Picture>(platform::Picture{d.pixels.data(), w, h, w * 4});
  return d;
}

void expect_near(Rgb got, Rgb want, const std::string& where) {
  EXPECT_NEAR(got.r, want.r, 48) << where;
  EXPECT_NEAR(got.g, want.g, 48) << where;
  EXPECT_NEAR(got.b, want.b, 48) << where;
}

struct Case {
  std::string name;
  std::uint32_t source_w, source_h;  // the captured picture
  std::uint32_t width, height;       // the capture's output size
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RoundTrip : public testing::TestWithParam<Case> {};

TEST_P(RoundTrip, PatternSurvives) {
  const auto& c = GetParam();
  auto stats = std::make_shared<stats::Stats>();
  auto [tx, rx] = rt::unbounded<capture::Frame>();
  testing::internal::CaptureStdout();
  auto p = capture::start_pipeline(capture::Params{std::nullopt, c.width, c.height, 60, 1'500'000},
                                   stats, std::move(tx), capture::machine_engines());
  const auto log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(log,
            "[encode] hardware session failed (no hardware H.264 encoder on this machine); "
            "trying software\n");
  capture::Output out(*p, 60);
  auto drawn = draw(c.source_w, c.source_h);
  std::vector<capture::Frame> frames;
  for (int i = 0; i < 3; ++i) {
    out.deliver(drawn.picture, i * 16'666'667, 0, std::chrono::steady_clock::now());
    for (int t = 0; t < 400 && frames.size() <= static_cast<std::size_t>(i); ++t) {
      if (auto f = rx.try_recv())
        frames.push_back(std::move(*f));
      else
        std::this_thread::sleep_for(5ms);
    }
  }
  (*p)->stop = true;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_FALSE(frames[1].keyframe);

  Decoder dec;
  ASSERT_NE(dec.ctx, nullptr);
  int decoded = 0;
  for (const auto& f : frames) {
    if (!dec.decode(*f.data)) continue;
    ++decoded;
    ASSERT_EQ(dec.frame->width, static_cast<int>(c.width));
    ASSERT_EQ(dec.frame->height, static_cast<int>(c.height));
    if (c.width < 8) continue;  // too small for colours to stay apart in 4:2:0
    // Eight rows down the picture, so that every band the conversion may be split into is
    // looked at, in both halves.
    for (std::uint32_t row = 0; row < 8; ++row) {
      const std::uint32_t y = c.height * (2 * row + 1) / 16;
      for (std::uint32_t x : {c.width / 4, 3 * c.width / 4})
        expect_near(dec.at(static_cast<int>(x), static_cast<int>(y)),
                    pattern_at(x, y, c.width, c.height),
                    "at " + std::to_string(x) + "," + std::to_string(y));
    }
  }
  EXPECT_EQ(decoded, 3);
  EXPECT_EQ(stats->frames, 3u);
  EXPECT_EQ(stats->keyframes, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip,
                         testing::Values(Case{"same_size", 320, 240, 320, 240},
                                         Case{"odd_window_scaled_to_even", 301, 199, 300, 198},
                                         Case{"two_by_two", 2, 2, 2, 2},
                                         Case{"full_hd", 1920, 1080, 1920, 1080}),
                         [](const auto& info) { return info.param.name; });

TEST(SoftwareSession, ForcedKeyFrameAndLiveBitrate) {
  auto s = platform::h264_software_session({64, 48, 60, 1'500'000});
  ASSERT_TRUE(s.has_value()) << s.error();
  auto drawn = draw(64, 48);
  auto first = (*s)->encode(*drawn.picture, 0, false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->parameter_sets.size(), 2u);
  auto second = (*s)->encode(*drawn.picture, 1, false);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(
      capture::avcc_to_annexb(second->data, second->length_size, second->parameter_sets).keyframe);
  EXPECT_TRUE((*s)->set_bitrate(400'000).has_value());
  auto forced = (*s)->encode(*drawn.picture, 2, true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_TRUE(
      capture::avcc_to_annexb(forced->data, forced->length_size, forced->parameter_sets).keyframe);
}

TEST(SoftwareSession, RefusesSizesItCannotEncode) {
  EXPECT_FALSE(platform::h264_software_session({301, 200, 60, 1'500'000}).has_value());
  EXPECT_FALSE(platform::h264_software_session({0, 0, 60, 1'500'000}).has_value());
  EXPECT_FALSE(platform::h264_software_session({64, 48, 60, 0}).has_value());
}

}  // namespace
