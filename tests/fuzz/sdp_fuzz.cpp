// The viewer's offer comes from a web page we do not control; once parsed, it also drives the
// answer we build, so both are fuzzed together.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "rtc/sdp.hpp"

namespace {

using fuzz::require;

rtc::AnswerParams params() {
  rtc::AnswerParams p;
  p.ice = {"fuzz", "abcdefghijklmnopqrstuvwx"};
  p.fingerprint = {"sha-256", rtc::Bytes(32, 0xab)};
  p.session_id = 42;
  p.ssrc = 1111;
  p.rtx_ssrc = 2222;
  p.cname = "cname";
  p.stream_id = "stream";
  p.track_id = "track";
  p.candidates = {"candidate:1 1 udp 2130706431 192.0.2.1 50000 typ host"};
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const rtc::AnswerParams ours = params();
  auto offer = rtc::parse_offer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!offer) return 0;
  auto answer = rtc::answer(*offer, ours);
  if (!answer) return 0;
  // Whatever the offer held, the answer must be SDP that holds together, one section for each
  // offered: the viewer's browser reads it with a parser at least as strict as ours.
  auto reread = rtc::parse_offer(answer->sdp);
  require(reread.has_value(), "our answer is not SDP we can read");
  require(reread->media.size() == offer->media.size(), "our answer has another section count");
  for (std::size_t i = 0; i < offer->media.size(); ++i)
    require(reread->media[i].mid == offer->media[i].mid, "our answer changed a section's mid");
  return 0;
}
