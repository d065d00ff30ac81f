// x264 set up the way the live session's encoder runs, for the programs that stand in for it
// (the interop harness and the send-path benchmark): real-time presets, Annex B with the
// parameter sets before every key frame, one thread, an average bitrate with a VBV of half a
// second.
#pragma once

#include <cstdint>

extern "C" {
#include <x264.h>
}

// Fills `param` for a width x height stream at `fps` and `kbps`; false when x264 refuses.
inline bool session_x264_params(x264_param_t& param, int width, int height, int fps, int kbps) {
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") != 0) return false;
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = static_cast<std::uint32_t>(fps);
  param.i_fps_den = 1;
  param.i_keyint_max = fps * 2;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_threads = 1;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = kbps;
  // Reconfiguring the rate later only takes with a VBV set up from the start.
  param.rc.i_vbv_max_bitrate = kbps;
  param.rc.i_vbv_buffer_size = kbps / 2;
  return x264_param_apply_profile(&param, "baseline") == 0;
}
