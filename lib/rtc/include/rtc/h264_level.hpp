// H.264 levels (ITU-T H.264 Annex A, Table A-1): the level a stream must name so that a
// decoder sized for it takes every picture. Named in the SDP answer's profile-level-id and
// in the stream's sequence parameter sets, so both must come from here.
#pragma once

#include <cstdint>
#include <optional>

namespace rtc::h264 {

// The lowest level_idc (10 for 1.0 ... 52 for 5.2) whose limits hold pictures of width x height
// pixels at `fps` pictures a second and a bitrate of up to `max_bitrate` bit/s. The bitrate is
// held to the Baseline and Main limits, which also hold for High. Level 1b is never chosen: its
// coding differs between profiles. None when even 5.2 is too small.
std::optional<std::uint8_t> level_for(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                      std::uint64_t max_bitrate);

}  // namespace rtc::h264
