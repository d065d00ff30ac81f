#include "rtc/rtp.hpp"
#include "rtc/bytes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace rtc::rtp {

namespace {

constexpr std::uint16_t kOneByteProfile = 0xbede;
constexpr std::uint16_t kTwoByteProfileMask = 0xfff0;
constexpr std::uint16_t kTwoByteProfile = 0x1000;

// Where the extension block's elements lie: [begin, end) of the packet, and its profile.
struct ExtensionBlock {
  std::uint16_t profile = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::expected<std::pair<std::optional<ExtensionBlock>, std::size_t>, std::string> locate(
    ByteView p) {
  if (p.size() < kFixedHeaderSize) return std::unexpected("RTP packet shorter than its header");
  if ((p[0] >> 6) != 2) return std::unexpected("RTP version is not 2");
  std::size_t offset = kFixedHeaderSize + 4 * std::size_t{p[0] & 0x0fu};
  if (offset > p.size()) return std::unexpected("RTP CSRC list runs past the packet");
  std::optional<ExtensionBlock> block;
  if (p[0] & 0x10) {
    if (offset + 4 > p.size()) return std::unexpected("RTP extension header runs past the packet");
    const std::size_t words = get16(p, offset + 2);
    const std::size_t begin = offset + 4;
    if (begin + 4 * words > p.size()) return std::unexpected("RTP extension runs past the packet");
    block = ExtensionBlock{get16(p, offset), begin, begin + 4 * words};
    offset = block->end;
  }
  return std::pair{block, offset};
}

}  // namespace

std::expected<Bytes, std::string> write_packet(const Header& h, ByteView payload) {
  if (h.payload_type > 127) return std::unexpected("payload type above 127");
  if (h.csrcs.size() > 15) return std::unexpected("more than 15 CSRCs");
  Bytes out;
  out.reserve(kFixedHeaderSize + 4 * h.csrcs.size() + 4 + 17 * h.extensions.size() +
              payload.size());
  out.push_back(static_cast<std::uint8_t>(0x80 | (h.padding == 0 ? 0 : 0x20) |
                                          (h.extensions.empty() ? 0 : 0x10) | h.csrcs.size()));
  out.push_back(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | h.payload_type));
  put16(out, h.sequence);
  put32(out, h.timestamp);
  put32(out, h.ssrc);
  for (auto c : h.csrcs) put32(out, c);
  if (!h.extensions.empty()) {
    put16(out, kOneByteProfile);
    const std::size_t length_at = out.size();
    put16(out, 0);
    const std::size_t begin = out.size();
    for (const auto& e : h.extensions) {
      // Id 15 is reserved and 0 is padding (RFC 8285 §4.2).
      if (e.id < 1 || e.id > 14) return std::unexpected(fmt::format("extension id {}", e.id));
      if (e.data.empty() || e.data.size() > 16) {
        return std::unexpected(fmt::format("extension {} of {} bytes", e.id, e.data.size()));
      }
      out.push_back(static_cast<std::uint8_t>((e.id << 4) | (e.data.size() - 1)));
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
    while ((out.size() - begin) % 4 != 0) out.push_back(0);
    const std::size_t words = (out.size() - begin) / 4;
    out[length_at] = static_cast<std::uint8_t>(words >> 8);
    out[length_at + 1] = static_cast<std::uint8_t>(words);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  if (h.padding != 0) {
    out.insert(out.end(), h.padding - 1, 0);
    out.push_back(h.padding);
  }
  return out;
}

std::expected<Packet, std::string> parse_packet(ByteView p) {
  auto located = locate(p);
  if (!located) return std::unexpected(located.error());
  auto [block, offset] = *located;
  Packet out;
  Header& h = out.header;
  h.marker = p[1] & 0x80;
  h.payload_type = p[1] & 0x7f;
  h.sequence = get16(p, 2);
  h.timestamp = get32(p, 4);
  h.ssrc = get32(p, 8);
  for (std::size_t i = 0; i < (p[0] & 0x0fu); ++i) h.csrcs.push_back(get32(p, 12 + 4 * i));
  if (block) {
    const bool one_byte = block->profile == kOneByteProfile;
    const bool two_byte = (block->profile & kTwoByteProfileMask) == kTwoByteProfile;
    std::size_t i = block->begin;
    while ((one_byte || two_byte) && i < block->end) {
      if (p[i] == 0) {
        ++i;
        continue;
      }
      std::uint8_t id = 0;
      std::size_t len = 0;
      if (one_byte) {
        id = p[i] >> 4;
        // Id 15 ends the block: what follows is not to be read (RFC 8285 §4.2).
        if (id == 15) break;
        len = (p[i] & 0x0fu) + 1;
        i += 1;
      } else {
        if (i + 2 > block->end) return std::unexpected("RTP extension element cut short");
        id = p[i];
        len = p[i + 1];
        i += 2;
      }
      if (i + len > block->end) return std::unexpected("RTP extension element cut short");
      h.extensions.push_back({id, Bytes(p.begin() + static_cast<std::ptrdiff_t>(i),
                                        p.begin() + static_cast<std::ptrdiff_t>(i + len))});
      i += len;
    }
  }
  std::size_t end = p.size();
  if (p[0] & 0x20) {
    const std::size_t padding = p[p.size() - 1];
    if (padding == 0 || offset + padding > end) return std::unexpected("RTP padding is invalid");
    end -= padding;
    h.padding = static_cast<std::uint8_t>(padding);
  }
  out.payload = p.subspan(offset, end - offset);
  return out;
}

bool set_extension(std::span<std::uint8_t> packet, std::uint8_t id, ByteView value) {
  auto located = locate(packet);
  if (!located || !located->first || located->first->profile != kOneByteProfile) return false;
  const auto block = *located->first;
  for (std::size_t i = block.begin; i < block.end;) {
    if (packet[i] == 0) {
      ++i;
      continue;
    }
    const std::uint8_t element = packet[i] >> 4;
    if (element == 15) return false;
    const std::size_t len = (packet[i] & 0x0fu) + 1;
    if (i + 1 + len > block.end) return false;
    if (element == id) {
      if (len != value.size()) return false;
      std::copy(value.begin(), value.end(), packet.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return true;
    }
    i += 1 + len;
  }
  return false;
}

std::expected<Bytes, std::string> make_rtx(ByteView original, std::uint8_t rtx_payload_type,
                                           std::uint32_t rtx_ssrc, std::uint16_t rtx_sequence) {
  auto parsed = parse_packet(original);
  if (!parsed) return std::unexpected(parsed.error());
  Header h = parsed->header;
  const std::uint16_t osn = h.sequence;
  h.payload_type = rtx_payload_type;
  h.ssrc = rtx_ssrc;
  h.sequence = rtx_sequence;
  Bytes payload;
  payload.reserve(parsed->payload.size() + 2);
  put16(payload, osn);
  payload.insert(payload.end(), parsed->payload.begin(), parsed->payload.end());
  return write_packet(h, payload);
}

void SendHistory::store(std::uint16_t sequence, std::uint64_t media_time, Bytes packet) {
  if (!entries.empty() && static_cast<std::uint16_t>(entries.back().sequence + 1) != sequence) {
    entries.clear();
  }
  entries.push_back({sequence, media_time, std::move(packet), std::nullopt});
  // find() tells entries apart by 16-bit sequence distance, so half the number space at most.
  while (entries.size() > std::min<std::size_t>(max_packets, 0x8000)) entries.pop_front();
  while (!entries.empty() && media_time > entries.front().media_time &&
         media_time - entries.front().media_time > max_age) {
    entries.pop_front();
  }
}

SendHistory::Entry* SendHistory::find(std::uint16_t sequence) {
  if (entries.empty()) return nullptr;
  const std::size_t index = static_cast<std::uint16_t>(sequence - entries.front().sequence);
  if (index >= entries.size()) return nullptr;
  return &entries[index];
}

}  // namespace rtc::rtp
