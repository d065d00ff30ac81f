// H.264 packetization checked by a receiver's view: a depacketizer written from RFC 6184 puts
// the NAL units back together, and they must match what went in, parameter sets included.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

#include <gtest/gtest.h>

#include "rtc/h264.hpp"

namespace {

using rtc::Bytes;
using rtc::ByteView;
namespace h264 = rtc::h264;

// RFC 6184 receiver for modes 0 and 1: single NAL unit packets, STAP-A, FU-A.
std::expected<std::vector<Bytes>, std::string> depacketize(const std::vector<Bytes>& payloads) {
  std::vector<Bytes> nals;
  std::optional<Bytes> fu;
  for (const auto& p : payloads) {
    if (p.empty()) return std::unexpected("empty payload");
    const int type = p[0] & 0x1f;
    if (type != 28 && fu) return std::unexpected("FU-A interrupted");
    if (type >= 1 && type <= 23) {
      nals.push_back(p);
    } else if (type == 24) {
      std::size_t i = 1;
      if (p.size() == 1) return std::unexpected("empty STAP-A");
      while (i < p.size()) {
        if (i + 2 > p.size()) return std::unexpected("STAP-A size cut");
        const std::size_t n = (p[i] << 8) | p[i + 1];
        i += 2;
        if (n == 0 || i + n > p.size()) return std::unexpected("STAP-A unit overruns");
        nals.emplace_back(p.begin() + i, p.begin() + i + n);
        i += n;
      }
    } else if (type == 28) {
      if (p.size() < 3) return std::unexpected("FU-A without data");
      const bool start = p[1] & 0x80;
      const bool end = p[1] & 0x40;
      if (start == fu.has_value()) return std::unexpected("FU-A start bit out of place");
      if (start && end) return std::unexpected("FU-A both start and end");
      if (start) fu = Bytes{static_cast<std::uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f))};
      fu->insert(fu->end(), p.begin() + 2, p.end());
      if (end) {
        nals.push_back(std::move(*fu));
        fu.reset();
      }
    } else {
      return std::unexpected("unexpected payload type " + std::to_string(type));
    }
  }
  if (fu) return std::unexpected("FU-A without end");
  return nals;
}

Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes b(size);
  b[0] = header;
  for (std::size_t i = 1; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

const Bytes kSps = nal(0x67, 12);
const Bytes kPps = nal(0x68, 5);
const Bytes kSpsNew = nal(0x67, 14);
const Bytes kSei = nal(0x06, 20);
const Bytes kSlice = nal(0x41, 300);  // non-IDR slice
const Bytes kIdrSmall = nal(0x65, 200);
const Bytes kIdrLarge = nal(0x65, 10'000);

Bytes annexb(const std::vector<Bytes>& nals, std::size_t start_code = 4) {
  Bytes out;
  for (const auto& n : nals) {
    if (start_code == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::vector<Bytes> copies(const std::vector<ByteView>& views) {
  std::vector<Bytes> out;
  for (auto v : views) out.emplace_back(v.begin(), v.end());
  return out;
}

TEST(rtc_h264_split, start_codes_and_trailing_zeros) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> nals;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"no start code", {0x65, 1, 2, 3}, {}},
      {"only start codes", {0, 0, 0, 1, 0, 0, 1}, {}},
      {"three-byte codes", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
      {"four-byte codes", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
      {"mixed codes", {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
      {"trailing zeros",
       {0, 0, 1, 0x65, 9, 0, 0, 0, 0, 0, 0, 1, 0x41, 3, 0, 0},
       {{0x65, 9}, {0x41, 3}}},
      {"leading garbage", {7, 7, 0, 0, 1, 0x41, 5}, {{0x41, 5}}},
      {"emulation prevention kept", {0, 0, 1, 0x41, 0, 0, 3, 1, 4}, {{0x41, 0, 0, 3, 1, 4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copies(h264::split_annexb(c.stream)), c.nals) << c.name;
  }
}

struct PacketizeCase {
  const char* name;
  std::vector<std::vector<Bytes>> before;  // access units packetized first
  std::vector<Bytes> au;
  std::size_t start_code;
  std::size_t max_payload;
  std::vector<Bytes> received;  // NAL units the receiver must end up with
  std::size_t packets;          // 0: not checked
};

TEST(rtc_h264_packetize, round_trip_through_a_receiver) {
  const std::vector<PacketizeCase> cases = {
      {"small NALs travel alone", {}, {kSei, kSlice}, 4, 1200, {kSei, kSlice}, 2},
      {"three-byte start codes", {}, {kSei, kSlice}, 3, 1200, {kSei, kSlice}, 2},
      {"NAL exactly at the budget", {}, {nal(0x41, 1200)}, 4, 1200, {nal(0x41, 1200)}, 1},
      {"NAL one above the budget", {}, {nal(0x41, 1201)}, 4, 1200, {nal(0x41, 1201)}, 2},
      {"large IDR in FU-A fragments",
       {},
       {kSps, kPps, kIdrLarge},
       4,
       1200,
       {kSps, kPps, kIdrLarge},
       1 + (10'000 - 1 + 1197) / 1198},
      {"parameter sets carried", {}, {kSps, kPps, kIdrSmall}, 3, 1200, {kSps, kPps, kIdrSmall}, 2},
      {"parameter sets repeated before a bare IDR",
       {{kSps, kPps, kIdrSmall}, {kSlice}},
       {kSei, kIdrSmall},
       4,
       1200,
       {kSei, kSps, kPps, kIdrSmall},
       3},
      {"only the missing PPS repeated",
       {{kSps, kPps, kIdrSmall}},
       {kSpsNew, kIdrSmall},
       4,
       1200,
       {kSpsNew, kPps, kIdrSmall},
       2},
      {"newest SPS repeated",
       {{kSps, kPps, kIdrSmall}, {kSpsNew, kPps, kIdrSmall}},
       {kIdrSmall},
       4,
       1200,
       {kSpsNew, kPps, kIdrSmall},
       2},
      {"IDR with no parameter sets ever seen", {}, {kIdrSmall}, 4, 1200, {kIdrSmall}, 1},
      {"non-IDR gets no parameter sets", {{kSps, kPps, kIdrSmall}}, {kSlice}, 4, 1200, {kSlice}, 1},
      {"parameter sets too big to aggregate", {}, {kSps, kPps}, 4, 16, {kSps, kPps}, 2},
      {"tiny budget", {}, {kSlice}, 4, 3, {kSlice}, 299},
  };
  for (const auto& c : cases) {
    h264::Packetizer p;
    p.max_payload = c.max_payload;
    for (const auto& au : c.before) ASSERT_TRUE(p.packetize(annexb(au)).has_value()) << c.name;
    auto payloads = p.packetize(annexb(c.au, c.start_code));
    ASSERT_TRUE(payloads.has_value()) << c.name << ": " << payloads.error();
    for (const auto& pl : *payloads) EXPECT_LE(pl.size(), c.max_payload) << c.name;
    if (c.packets != 0) {
      EXPECT_EQ(payloads->size(), c.packets) << c.name;
    }
    auto received = depacketize(*payloads);
    ASSERT_TRUE(received.has_value()) << c.name << ": " << received.error();
    EXPECT_EQ(*received, c.received) << c.name;
  }
}

TEST(rtc_h264_packetize, refusals) {
  struct Case {
    const char* name;
    Bytes au;
    std::size_t max_payload;
  };
  const std::vector<Case> cases = {
      {"empty input", {}, 1200},
      {"no start code", kSlice, 1200},
      {"zeros only", Bytes(64, 0), 1200},
      {"forbidden bit", annexb({nal(0xc1, 10)}), 1200},
      {"type 0", annexb({nal(0x00 | 0x40, 10)}), 1200},
      {"STAP-A type inside Annex B", annexb({nal(0x78, 10)}), 1200},
      {"FU-A type inside Annex B", annexb({nal(0x7c, 10)}), 1200},
      {"budget below an FU-A", annexb({kSlice}), 2},
  };
  for (const auto& c : cases) {
    h264::Packetizer p;
    p.max_payload = c.max_payload;
    EXPECT_FALSE(p.packetize(c.au).has_value()) << c.name;
  }
}

TEST(rtc_h264_packetize, keyframe_detection) {
  EXPECT_TRUE(h264::is_keyframe(annexb({kSps, kPps, kIdrSmall})));
  EXPECT_TRUE(h264::is_keyframe(annexb({kIdrSmall}, 3)));
  EXPECT_FALSE(h264::is_keyframe(annexb({kSei, kSlice})));
  EXPECT_FALSE(h264::is_keyframe({}));
}

// Real encoder output: x264 in Annex B form, headers only on the first frame, a forced IDR
// later. The expected NAL units come from x264's own NAL list, not from our splitter.
class X264Stream {
 public:
  X264Stream(int width, int height) : width_(width), height_(height) {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = 30;
    param.i_fps_den = 1;
    param.b_annexb = 1;
    param.b_repeat_headers = 0;
    param.i_keyint_max = 1000;
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = 18;
    param.i_log_level = X264_LOG_NONE;
    param.i_threads = 1;
    encoder_ = x264_encoder_open(&param);
    if (encoder_ != nullptr) x264_picture_alloc(&picture_, X264_CSP_I420, width, height);
  }
  ~X264Stream() {
    if (encoder_ != nullptr) {
      x264_picture_clean(&picture_);
      x264_encoder_close(encoder_);
    }
  }
  X264Stream(const X264Stream&) = delete;
  X264Stream& operator=(const X264Stream&) = delete;

  bool ok() const { return encoder_ != nullptr; }

  // One access unit: its Annex B bytes and its NAL units without start codes.
  struct Unit {
    Bytes annexb;
    std::vector<Bytes> nals;
  };

  Unit headers() {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_encoder_headers(encoder_, &nals, &count);
    return collect(nals, count);
  }

  Unit frame(int index, bool force_idr) {
    // A moving noisy pattern so that frames are large enough to need fragments.
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane == 0 ? width_ : width_ / 2;
      const int h = plane == 0 ? height_ : height_ / 2;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const unsigned v = (x * 31 + y * 17 + index * 13) ^ ((x * y + index) * 2654435761u >> 7);
          picture_.img.plane[plane][y * picture_.img.i_stride[plane] + x] =
              static_cast<std::uint8_t>(v);
        }
      }
    }
    picture_.i_pts = index;
    picture_.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_encoder_encode(encoder_, &nals, &count, &picture_, &out);
    return collect(nals, count);
  }

 private:
  static Unit collect(x264_nal_t* nals, int count) {
    Unit u;
    for (int i = 0; i < count; ++i) {
      const std::uint8_t* p = nals[i].p_payload;
      u.annexb.insert(u.annexb.end(), p, p + nals[i].i_payload);
      std::size_t skip = p[2] == 1 ? 3 : 4;
      u.nals.emplace_back(p + skip, p + nals[i].i_payload);
    }
    return u;
  }

  int width_;
  int height_;
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_{};
};

TEST(rtc_h264_x264, encoded_stream_survives_packetization) {
  X264Stream stream(320, 240);
  ASSERT_TRUE(stream.ok());
  const X264Stream::Unit headers = stream.headers();
  Bytes sps;
  Bytes pps;
  for (const auto& n : headers.nals) {
    if ((n[0] & 0x1f) == 7) sps = n;
    if ((n[0] & 0x1f) == 8) pps = n;
  }
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());

  for (std::size_t budget : {std::size_t{1200}, std::size_t{300}}) {
    h264::Packetizer p;
    p.max_payload = budget;
    std::size_t fragments = 0;
    for (int i = 0; i < 6; ++i) {
      const bool idr = i == 0 || i == 4;
      X264Stream::Unit unit = stream.frame(i, idr);
      ASSERT_FALSE(unit.nals.empty()) << "frame " << i;
      std::vector<Bytes> expected = unit.nals;
      if (i == 0) {
        // The first access unit carries the headers itself, as a capture start does.
        Bytes with_headers = headers.annexb;
        with_headers.insert(with_headers.end(), unit.annexb.begin(), unit.annexb.end());
        unit.annexb = with_headers;
        expected.insert(expected.begin(), headers.nals.begin(), headers.nals.end());
      }
      auto idr_at = std::find_if(expected.begin(), expected.end(),
                                 [](const Bytes& n) { return (n[0] & 0x1f) == 5; });
      EXPECT_EQ(idr_at != expected.end(), idr) << "frame " << i;
      if (i == 4) {
        // A forced IDR without headers gets the stream's parameter sets in front.
        ASSERT_NE(idr_at, expected.end());
        expected.insert(idr_at, {sps, pps});
      }
      auto payloads = p.packetize(unit.annexb);
      ASSERT_TRUE(payloads.has_value()) << payloads.error();
      for (const auto& pl : *payloads) {
        EXPECT_LE(pl.size(), budget);
        if ((pl[0] & 0x1f) == 28) ++fragments;
      }
      auto received = depacketize(*payloads);
      ASSERT_TRUE(received.has_value()) << received.error();
      EXPECT_EQ(*received, expected) << "frame " << i << " budget " << budget;
    }
    EXPECT_GT(fragments, 0u) << "budget " << budget;
  }
}

}  // namespace
