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

// What a picture parameter set says of the coding tools: entropy_coding_mode_flag (CABAC) and
// transform_8x8_mode_flag, read as H.264 7.3.2.2 lays them out.
struct Tools {
  bool cabac = false;
  bool transform_8x8 = false;
};

Tools tools_of(const std::vector<std::uint8_t>& pps) {
  std::vector<std::uint8_t> rbsp;
  for (std::size_t i = 1; i < pps.size(); ++i) {
    if (i >= 3 && pps[i] == 3 && pps[i - 1] == 0 && pps[i - 2] == 0) continue;
    rbsp.push_back(pps[i]);
  }
  std::size_t at = 0;
  const auto bit = [&] {
    const bool b = (rbsp.at(at / 8) >> (7 - at % 8)) & 1;
    ++at;
    return b;
  };
  const auto ue = [&] {
    int zeros = 0;
    while (!bit()) ++zeros;
    std::uint32_t v = 1;
    for (int i = 0; i < zeros; ++i) v = v << 1 | bit();
    return v - 1;
  };
  Tools t;
  ue();  // pic_parameter_set_id
  ue();  // seq_parameter_set_id
  t.cabac = bit();
  bit();  // bottom_field_pic_order_in_frame_present_flag
  EXPECT_EQ(ue(), 0u) << "slice groups";
  ue();                 // num_ref_idx_l0_default_active_minus1
  ue();                 // num_ref_idx_l1_default_active_minus1
  bit();                // weighted_pred_flag
  bit(), bit();         // weighted_bipred_idc
  ue(), ue(), ue();     // pic_init_qp_minus26, pic_init_qs_minus26, chroma_qp_index_offset
  bit(), bit(), bit();  // deblocking control, constrained intra, redundant_pic_cnt_present
  // The rest is there only when more than the stop bit is left.
  std::size_t last_one = rbsp.size() * 8;
  while (last_one > 0 && !((rbsp[(last_one - 1) / 8] >> (7 - (last_one - 1) % 8)) & 1)) --last_one;
  if (at + 1 < last_one) t.transform_8x8 = bit();
  return t;
}

struct ProfileCase {
  std::string name;
  platform::H264ProfileLevel profile;
  Tools tools;
};

void PrintTo(const ProfileCase& c, std::ostream* os) {
  *os << c.name;
}

class NamedProfile : public testing::TestWithParam<ProfileCase> {};

// The sequence set names exactly the profile, flags and level the phone was told of, the
// pictures keep to that profile's coding tools, and an independent decoder shows them.
TEST_P(NamedProfile, StreamNamesItAndKeepsToItsTools) {
  const auto& c = GetParam();
  auto s = platform::h264_software_session({320, 240, 60, 1'500'000, c.profile});
  ASSERT_TRUE(s.has_value()) << s.error();
  auto drawn = draw(320, 240);
  auto out = (*s)->encode(*drawn.picture, 0, true);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->parameter_sets.size(), 2u);
  const auto& sps = out->parameter_sets[0];
  ASSERT_GE(sps.size(), 4u);
  EXPECT_EQ(sps[0] & 0x1f, 7);
  EXPECT_EQ(sps[1], c.profile.profile_idc);
  EXPECT_EQ(sps[2], c.profile.constraints);
  EXPECT_EQ(sps[3], c.profile.level_idc);
  const auto tools = tools_of(out->parameter_sets[1]);
  EXPECT_EQ(tools.cabac, c.tools.cabac);
  EXPECT_EQ(tools.transform_8x8, c.tools.transform_8x8);

  Decoder dec;
  ASSERT_TRUE(
      dec.decode(capture::avcc_to_annexb(out->data, out->length_size, out->parameter_sets).bytes));
  EXPECT_EQ(dec.ctx->level, c.profile.level_idc);
  expect_near(dec.at(80, 60), pattern_at(80, 60, 320, 240), "top left");
  expect_near(dec.at(240, 180), pattern_at(240, 180, 320, 240), "bottom right");
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, NamedProfile,
    testing::Values(ProfileCase{"high_4_2", {100, 0x00, 42}, {true, true}},
                    ProfileCase{"constrained_high_3_1", {100, 0x0c, 31}, {true, true}},
                    ProfileCase{"main_3_1", {77, 0x00, 31}, {true, false}},
                    ProfileCase{"main_flagged_baseline_compatible", {77, 0x80, 31}, {false, false}},
                    ProfileCase{"constrained_baseline_3_1", {66, 0xe0, 31}, {false, false}},
                    ProfileCase{"baseline_3_2", {66, 0x00, 32}, {false, false}}),
    [](const auto& info) { return info.param.name; });

TEST(SoftwareSession, RefusesProfilesItCannotWrite) {
  auto s = platform::h264_software_session({64, 48, 60, 1'500'000, {110, 0, 31}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "x264 sends profile_idc 66, 77, 88 or 100, not 110");
}

TEST(SoftwareSession, RefusesSizesItCannotEncode) {
  EXPECT_FALSE(platform::h264_software_session({301, 200, 60, 1'500'000}).has_value());
  EXPECT_FALSE(platform::h264_software_session({0, 0, 60, 1'500'000}).has_value());
  EXPECT_FALSE(platform::h264_software_session({64, 48, 60, 0}).has_value());
}

}  // namespace
