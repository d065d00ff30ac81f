// The H.264 sessions of this machine: no hardware encoder is driven here, and the software
// session is libx264, fed through libyuv's SIMD colour conversion and scaling.
#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <thread>

#include "bands.hpp"
#include "platform/h264.hpp"

extern "C" {
#include <x264.h>
}

namespace platform {

namespace {

constexpr int kLengthSize = 4;
// Slices per picture, one per thread: enough cores for a 1080p picture to be encoded within a
// few milliseconds, few enough to leave cores to the rest of a shared machine. The colour
// conversion of pictures from kBandedRows rows up is split the same way.
constexpr unsigned kMaxThreads = 4;
constexpr int kBandedRows = 480;

unsigned thread_count() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

int kbit(std::int32_t bitrate) {
  return std::max(1, bitrate / 1000);
}

// The rate settings of a bitrate: an average with a VBV buffer of one frame, so that no
// frame may take longer than one frame interval to send at that rate.
void set_rate(x264_param_t& p, std::int32_t bitrate, std::uint32_t fps) {
  const int k = kbit(bitrate);
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = k;
  p.rc.i_vbv_max_bitrate = k;
  p.rc.i_vbv_buffer_size = std::max(1, k / static_cast<int>(std::max(1u, fps)));
}

struct X264Session final : H264Session {
  x264_t* enc = nullptr;
  x264_param_t param{};
  x264_picture_t pic{};
  std::vector<std::vector<std::uint8_t>> parameter_sets;
  // The source at its own size, when it differs from the session's and must be scaled.
  std::vector<std::uint8_t> unscaled;
  std::unique_ptr<x11::Bands> bands;

  ~X264Session() override {
    if (enc != nullptr) x264_encoder_close(enc);
    x264_picture_clean(&pic);
  }

  std::expected<void, std::string> convert(const Picture& src) {
    const int w = param.i_width, h = param.i_height;
    auto& img = pic.img;
    if (src.width == static_cast<std::uint32_t>(w) && src.height == static_cast<std::uint32_t>(h)) {
      // Bands of an even number of rows, so that each covers whole rows of the chroma planes.
      const auto convert_band = [&](unsigned band, unsigned bands_total) {
        const int rows = (h / static_cast<int>(bands_total)) & ~1;
        const int y0 = static_cast<int>(band) * rows;
        const int y1 = band + 1 == bands_total ? h : y0 + rows;
        libyuv::ARGBToI420(src.data + static_cast<std::size_t>(y0) * src.stride,
                           static_cast<int>(src.stride), img.plane[0] + y0 * img.i_stride[0],
                           img.i_stride[0], img.plane[1] + y0 / 2 * img.i_stride[1],
                           img.i_stride[1], img.plane[2] + y0 / 2 * img.i_stride[2],
                           img.i_stride[2], w, y1 - y0);
      };
      if (bands && h >= kBandedRows)
        bands->run(convert_band);
      else
        convert_band(0, 1);
      return {};
    }
    // A window that grew or shrank since the session was made: fit it to the session's
    // size until the session moves to a capture of the new size.
    const int sw = static_cast<int>(src.width), sh = static_cast<int>(src.height);
    const int cw = (sw + 1) / 2, ch = (sh + 1) / 2;
    unscaled.resize(static_cast<std::size_t>(sw) * sh + 2 * static_cast<std::size_t>(cw) * ch);
    std::uint8_t* y = unscaled.data();
    std::uint8_t* u = y + static_cast<std::size_t>(sw) * sh;
    std::uint8_t* v = u + static_cast<std::size_t>(cw) * ch;
    libyuv::ARGBToI420(src.data, static_cast<int>(src.stride), y, sw, u, cw, v, cw, sw, sh);
    if (libyuv::I420Scale(y, sw, u, cw, v, cw, sw, sh, img.plane[0], img.i_stride[0], img.plane[1],
                          img.i_stride[1], img.plane[2], img.i_stride[2], w, h,
                          libyuv::kFilterBilinear) != 0)
      return std::unexpected("cannot scale the picture");
    return {};
  }

  std::expected<H264Output, std::string> encode(const Picture& picture, std::int64_t pts_ns,
                                                bool force_keyframe) override {
    if (picture.data == nullptr || picture.width == 0 || picture.height == 0)
      return std::unexpected("empty picture");
    if (auto c = convert(picture); !c) return std::unexpected(c.error());
    pic.i_pts = pts_ns;
    pic.i_type = force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(enc, &nals, &count, &pic, &out);
    if (size < 0) return std::unexpected("x264_encoder_encode failed");
    H264Output result;
    result.length_size = kLengthSize;
    result.parameter_sets = parameter_sets;
    // With b_annexb off every payload starts with its 4-byte length; the payloads of one call
    // lie back to back.
    if (size > 0) result.data.assign(nals[0].p_payload, nals[0].p_payload + size);
    return result;
  }

  std::expected<void, std::string> set_bitrate(std::int32_t bitrate) override {
    x264_param_t p = param;
    set_rate(p, bitrate, param.i_fps_num);
    if (x264_encoder_reconfig(enc, &p) < 0)
      return std::unexpected("x264 refused the rate settings");
    param = p;
    return {};
  }
};

}  // namespace

std::expected<H264SessionPtr, std::string> h264_hardware_session(const H264Settings&) {
  return std::unexpected(std::string("no hardware H.264 encoder on this machine"));
}

std::expected<H264SessionPtr, std::string> h264_software_session(const H264Settings& s) {
  if (s.width == 0 || s.height == 0 || s.width % 2 != 0 || s.height % 2 != 0)
    return std::unexpected("x264 needs an even, non-zero size, not " + std::to_string(s.width) +
                           "x" + std::to_string(s.height));
  if (s.bitrate <= 0) return std::unexpected("x264 needs a positive bitrate");
  const H264ProfileLevel& want = s.profile;
  const auto high_syntax = [](std::uint8_t idc) { return idc == 100; };
  if (!high_syntax(want.profile_idc) && want.profile_idc != 66 && want.profile_idc != 77 &&
      want.profile_idc != 88)
    return std::unexpected("x264 sends profile_idc 66, 77, 88 or 100, not " +
                           std::to_string(want.profile_idc));
  const std::string tools = want.profile_idc == 100                                    ? "high"
                            : want.profile_idc == 77 && (want.constraints & 0x80) == 0 ? "main"
                                                                                       : "baseline";
  auto session = std::make_unique<X264Session>();
  x264_param_t& p = session->param;
  // The fastest analysis, for a picture within a few milliseconds of its damage, with the
  // coding tools that cost little at a live stream's bitrates kept on as far as the profile
  // has them: CABAC, the deblocking filter and the 8x8 transform.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") != 0)
    return std::unexpected(std::string("x264 lacks its presets"));
  p.b_cabac = 1;
  p.b_deblocking_filter = 1;
  p.analyse.b_transform_8x8 = 1;
  p.i_log_level = X264_LOG_NONE;
  p.i_width = static_cast<int>(s.width);
  p.i_height = static_cast<int>(s.height);
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = std::max(1u, s.fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1'000'000'000;
  p.i_keyint_max = static_cast<int>(p.i_fps_num * 60);
  p.i_bframe = 0;
  p.b_sliced_threads = 1;
  p.i_threads = static_cast<int>(thread_count());
  p.b_repeat_headers = 0;  // the parameter sets travel with each key frame, from the headers
  p.b_annexb = 0;
  set_rate(p, s.bitrate, p.i_fps_num);
  if (want.level_idc != 0) p.i_level_idc = want.level_idc;
  if (x264_param_apply_profile(&p, tools.c_str()) != 0)
    return std::unexpected("x264 refuses the " + tools + " profile");
  if (s.height >= kBandedRows && thread_count() > 1)
    session->bands = std::make_unique<x11::Bands>(thread_count() - 1);
  session->enc = x264_encoder_open(&p);
  if (session->enc == nullptr) return std::unexpected(std::string("x264_encoder_open failed"));
  if (x264_picture_alloc(&session->pic, X264_CSP_I420, p.i_width, p.i_height) != 0)
    return std::unexpected(std::string("cannot allocate the x264 picture"));

  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(session->enc, &nals, &count) < 0)
    return std::unexpected(std::string("x264_encoder_headers failed"));
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
    if (nals[i].i_payload <= kLengthSize) continue;
    session->parameter_sets.emplace_back(nals[i].p_payload + kLengthSize,
                                         nals[i].p_payload + nals[i].i_payload);
  }
  // x264 writes the sequence set before the picture set; keep that order whatever it does.
  std::stable_sort(session->parameter_sets.begin(), session->parameter_sets.end(),
                   [](const auto& a, const auto& b) { return (a[0] & 0x1f) < (b[0] & 0x1f); });
  // x264 names the profile of the tools it used and no constraint flag beyond set0 and set1;
  // the stream must name what the phone was told. Baseline, Main and Extended share one
  // sequence set syntax and High has its own, so only the flags and the name within a syntax
  // change. The bytes after the NAL header are profile_idc, the flags and level_idc, none of
  // them zero but the flags, so no emulation prevention byte lies among them.
  for (auto& ps : session->parameter_sets) {
    if ((ps[0] & 0x1f) != NAL_SPS || ps.size() < 4) continue;
    if (high_syntax(ps[1]) != high_syntax(want.profile_idc))
      return std::unexpected("x264 wrote profile_idc " + std::to_string(ps[1]) + " for " +
                             std::to_string(want.profile_idc));
    ps[1] = want.profile_idc;
    ps[2] = want.constraints;
  }
  return session;
}

}  // namespace platform
