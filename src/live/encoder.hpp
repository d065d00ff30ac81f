// The encoder thread of a capture and the rules around its compression session: key frames
// on demand (the last picture encoded again when the screen is still), the average bitrate
// following the network's estimate, frame pacing at low rates, and self-repair, where a
// session that keeps failing is rebuilt and the live session moves to the software encoder
// from its second rebuild on. The loop itself is `Pipeline::run_encoder` (pipeline.hpp).
#pragma once

#include <string>

#include "live/pipeline.hpp"

namespace capture {

// A duration in its short form with its unit: "1.5s", "312.25ms", "80µs", "12ns".
std::string short_duration(Duration d);

}  // namespace capture
