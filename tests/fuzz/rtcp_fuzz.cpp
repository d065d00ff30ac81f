// RTCP reaches us from the viewer after SRTCP decryption, so from a peer that may be hostile;
// the sender's rate control and retransmissions act on what parse() returns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "check.hpp"
#include "rtc/rtcp.hpp"

namespace {

using fuzz::require;
namespace rtcp = rtc::rtcp;

template <typename T>
constexpr bool kWritten =
    std::is_same_v<T, rtcp::SenderReport> || std::is_same_v<T, rtcp::ReceiverReport> ||
    std::is_same_v<T, rtcp::SourceDescription> || std::is_same_v<T, rtcp::Goodbye> ||
    std::is_same_v<T, rtcp::Nack> || std::is_same_v<T, rtcp::Pli> || std::is_same_v<T, rtcp::Fir>;

// The writer packs NACK entries anew (runs into bitmasks, order and repeats not kept), so only
// the set of sequence numbers must survive.
std::vector<std::uint16_t> lost_set(std::vector<std::uint16_t> lost) {
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  return lost;
}

bool same(const rtcp::Packet& before, const rtcp::Packet& after) {
  if (before.index() != after.index()) return false;
  if (const auto* a = std::get_if<rtcp::Nack>(&before)) {
    const auto& b = std::get<rtcp::Nack>(after);
    return a->sender_ssrc == b.sender_ssrc && a->media_ssrc == b.media_ssrc &&
           lost_set(a->lost) == lost_set(b.lost);
  }
  // FIR's media source field is written as zero, so only the entries are compared.
  if (const auto* a = std::get_if<rtcp::Fir>(&before)) return *a == std::get<rtcp::Fir>(after);
  return before == after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packets = rtcp::parse(rtc::ByteView(data, size));
  if (!packets) return 0;
  require(!packets->empty(), "an accepted datagram holds no packet");

  // Every packet we also send must survive our own writer and parser unchanged.
  rtc::Bytes written;
  std::vector<const rtcp::Packet*> kept;
  for (const auto& p : *packets) {
    std::visit(
        [&](const auto& v) {
          if constexpr (kWritten<std::decay_t<decltype(v)>>) {
            rtcp::append(written, v);
            kept.push_back(&p);
          }
        },
        p);
  }
  if (kept.empty()) return 0;
  auto again = rtcp::parse(written);
  require(again.has_value(), "packets we wrote do not parse");
  require(again->size() == kept.size(), "packets we wrote parse into another count");
  for (std::size_t i = 0; i < kept.size(); ++i)
    require(same(*kept[i], (*again)[i]), "a packet we wrote reads back differently");
  return 0;
}
