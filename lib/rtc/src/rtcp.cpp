/*
 * Reads and writes RTCP compound datagrams. `parse` walks the packet headers in a datagram and
 * trims any padding from each packet. It passes each body to `read_packet`, which dispatches by
 * packet type to a reader that returns one Packet alternative or an error string. All readers
 * share the bounds-checked Reader cursor, and one error fails the whole datagram. Each `append`
 * overload calls begin_packet for a header with a zero length, writes its body, then calls finish
 * to pad and patch the length, so successive calls build one compound buffer. to_ntp and
 * round_trip handle sender-report timestamps and round-trip times.
 */
#include "rtc/rtcp.hpp"
#include "rtc/bytes.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace rtc::rtcp {

namespace {

// Feedback packets carry their format in the 5-bit count slot of the header, so NACK and PLI can
// both use 1 because packet type tells them apart.
constexpr std::uint8_t kFmtNack = 1;
constexpr std::uint8_t kFmtTransportWide = 15;
constexpr std::uint8_t kFmtPli = 1;
constexpr std::uint8_t kFmtFir = 4;
constexpr std::uint8_t kFmtApplicationLayer = 15;
constexpr std::uint8_t kSdesCname = 1;
// Six 32-bit words: SSRC, loss fraction with 24-bit cumulative loss, highest sequence, jitter,
// last SR and delay since it.
constexpr std::size_t kReportBlockSize = 24;
// Transport-wide deltas count 250 µs ticks and the reference time counts 64 ms ticks, which
// read_transport_wide turns into microseconds.
constexpr std::int64_t kDeltaUnitUs = 250;
constexpr std::int64_t kReferenceUnitUs = 64'000;
// Statuses kept of one transport-wide feedback message; well beyond what a receiver reports
// between two messages at any rate we send.
constexpr std::size_t kMaxFeedbackStatuses = 2048;

using Error = std::unexpected<std::string>;

// Bounds-checked reading of one packet's body; every reader checks `remaining` first.
struct Reader {
  ByteView b;
  std::size_t at = 0;
  std::size_t remaining() const { return b.size() - at; }
  std::uint8_t u8() { return b[at++]; }
  std::uint16_t u16() {
    auto v = static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
    at += 2;
    return v;
  }
  std::uint32_t u24() {
    std::uint32_t v = (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at + 2];
    at += 3;
    return v;
  }
  // hi is read in its own statement because the operands of | are unsequenced, so two u16 calls in
  // one expression could consume the halves in either order.
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
};

// Moves bit 23 into the sign bit and shifts back arithmetically, so 0xffffff becomes -1 while
// 0x7fffff stays 8,388,607.
std::int32_t sign_extend_24(std::uint32_t v) {
  return static_cast<std::int32_t>(v << 8) >> 8;
}

ReportBlock read_block(Reader& r) {
  ReportBlock block;
  block.ssrc = r.u32();
  block.fraction_lost = r.u8();
  block.cumulative_lost = sign_extend_24(r.u24());
  block.highest_sequence = r.u32();
  block.jitter = r.u32();
  block.last_sr = r.u32();
  block.delay_since_last_sr = r.u32();
  return block;
}

std::expected<std::vector<ReportBlock>, std::string> read_blocks(Reader& r, std::size_t count) {
  if (r.remaining() < count * kReportBlockSize) return Error("report blocks run past the packet");
  std::vector<ReportBlock> blocks;
  blocks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) blocks.push_back(read_block(r));
  return blocks;
}

std::expected<Packet, std::string> read_sdes(Reader& r, std::size_t count) {
  SourceDescription sdes;
  for (std::size_t c = 0; c < count; ++c) {
    if (r.remaining() < 4) return Error("SDES chunk cut short");
    // Padding is measured from the SSRC, so SSRC 4 + item header 2 + a 4-byte name + end octet 1 =
    // 11 bytes needs one null octet.
    const std::size_t chunk_start = r.at;
    SdesChunk chunk{r.u32(), {}};
    for (;;) {
      if (r.remaining() < 1) return Error("SDES items without an end");
      const std::uint8_t type = r.u8();
      if (type == 0) break;
      if (r.remaining() < 1) return Error("SDES item cut short");
      const std::size_t len = r.u8();
      if (r.remaining() < len) return Error("SDES item runs past the packet");
      // Only CNAME is kept; other items are skipped by their length, and a second CNAME replaces
      // the first.
      if (type == kSdesCname) chunk.cname.assign(r.b.begin() + r.at, r.b.begin() + r.at + len);
      r.at += len;
    }
    // Null octets pad each chunk to a 32-bit boundary.
    const std::size_t used = r.at - chunk_start;
    const std::size_t pad = (4 - used % 4) % 4;
    if (r.remaining() < pad) return Error("SDES chunk padding cut short");
    r.at += pad;
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

std::expected<Packet, std::string> read_bye(Reader& r, std::size_t count) {
  Goodbye bye;
  if (r.remaining() < 4 * count) return Error("BYE sources run past the packet");
  for (std::size_t i = 0; i < count; ++i) bye.ssrcs.push_back(r.u32());
  // Bytes after the sources form an optional reason: a length octet, then that many bytes.
  if (r.remaining() > 0) {
    const std::size_t len = r.u8();
    if (r.remaining() < len) return Error("BYE reason runs past the packet");
    bye.reason.assign(r.b.begin() + r.at, r.b.begin() + r.at + len);
  }
  return bye;
}

std::expected<Packet, std::string> read_transport_wide(Reader& r, std::uint32_t sender,
                                                       std::uint32_t media) {
  if (r.remaining() < 8) return Error("transport-wide feedback cut short");
  TransportWideFeedback fb;
  fb.sender_ssrc = sender;
  fb.media_ssrc = media;
  fb.base_sequence = r.u16();
  // count is the number of packet statuses; base_sequence + i names each packet, wrapping at
  // 65536.
  const std::size_t count = r.u16();
  fb.reference_time = sign_extend_24(r.u24());
  fb.feedback_count = r.u8();
  // Only the first statuses are kept: run-length chunks let a few bytes claim 65,535 packets,
  // and a message about more than a sender remembers is no use anyway. The rest of the chunks
  // are still read, so a message cut short is refused all the same.
  const std::size_t kept = std::min(count, kMaxFeedbackStatuses);
  // Symbols: 0 not received, 1 small delta, 2 large or negative delta, 3 reserved.
  std::vector<std::uint8_t> symbols;
  symbols.reserve(kept);
  // Each insertion is clipped to the room left below kept, so once kept symbols are stored, later
  // runs add nothing while `read` still advances.
  const auto add = [&](std::uint8_t symbol, std::size_t n) {
    symbols.insert(symbols.end(), std::min(n, kept - symbols.size()), symbol);
  };
  for (std::size_t read = 0; read < count;) {
    if (r.remaining() < 2) return Error("transport-wide feedback chunks cut short");
    const std::uint16_t chunk = r.u16();
    const std::size_t left = count - read;
    // Run-length chunk: symbol in bits 14–13, run in the low 13 bits, so 0x2005 is five packets
    // with symbol 1. A zero run consumes the chunk and adds nothing.
    if ((chunk & 0x8000) == 0) {
      const std::size_t run = std::min<std::size_t>(chunk & 0x1fff, left);
      add(static_cast<std::uint8_t>((chunk >> 13) & 0x3), run);
      read += run;
    } else if ((chunk & 0x4000) == 0) {
      for (int i = 13; i >= 0 && read < count; --i, ++read) {
        add(static_cast<std::uint8_t>((chunk >> i) & 0x1), 1);
      }
    } else {
      for (int i = 12; i >= 0 && read < count; i -= 2, ++read) {
        add(static_cast<std::uint8_t>((chunk >> i) & 0x3), 1);
      }
    }
  }
  // Deltas accumulate from the reference time: reference 10 gives 640,000 µs, and a small delta
  // byte of 4 then places the packet at 641,000 µs.
  std::int64_t arrival = std::int64_t{fb.reference_time} * kReferenceUnitUs;
  fb.packets.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    PacketArrival p{static_cast<std::uint16_t>(fb.base_sequence + i), std::nullopt};
    switch (symbols[i]) {
      // A lost packet keeps arrival_us empty and leaves the running clock where it was.
      case 0:
        break;
      case 1:
        if (r.remaining() < 1) return Error("transport-wide feedback deltas cut short");
        arrival += r.u8() * kDeltaUnitUs;
        p.arrival_us = arrival;
        break;
      case 2:
        if (r.remaining() < 2) return Error("transport-wide feedback deltas cut short");
        // Large deltas are signed, so arrival times may step backwards.
        arrival += static_cast<std::int16_t>(r.u16()) * kDeltaUnitUs;
        p.arrival_us = arrival;
        break;
      default:
        return Error("transport-wide feedback with a reserved status symbol");
    }
    fb.packets.push_back(p);
  }
  return fb;
}

std::expected<Packet, std::string> read_feedback(Reader& r, std::uint8_t type, std::uint8_t fmt) {
  if (r.remaining() < 8) return Error("feedback message without its SSRCs");
  const std::uint32_t sender = r.u32();
  const std::uint32_t media = r.u32();
  if (type == kTransportFeedback && fmt == kFmtNack) {
    // Each NACK FCI is a 16-bit packet ID and a 16-bit mask; an empty or partial FCI is refused.
    if (r.remaining() == 0 || r.remaining() % 4 != 0)
      return Error("NACK without whole FCI entries");
    Nack nack{sender, media, {}};
    while (r.remaining() >= 4) {
      const std::uint16_t pid = r.u16();
      const std::uint16_t blp = r.u16();
      nack.lost.push_back(pid);
      // Bit n marks pid+n+1 lost: pid 100 with blp 0x0005 yields 100, 101 and 103; the cast wraps,
      // so pid 65535 with bit 0 gives 0.
      for (int bit = 0; bit < 16; ++bit) {
        if (blp & (1u << bit)) nack.lost.push_back(static_cast<std::uint16_t>(pid + bit + 1));
      }
    }
    return nack;
  }
  if (type == kTransportFeedback && fmt == kFmtTransportWide) {
    return read_transport_wide(r, sender, media);
  }
  if (type == kPayloadFeedback && fmt == kFmtPli) return Pli{sender, media};
  if (type == kPayloadFeedback && fmt == kFmtFir) {
    // Each 8-byte entry is an SSRC, a command sequence number and three reserved bytes skipped
    // below; the media SSRC read above is dropped.
    if (r.remaining() == 0 || r.remaining() % 8 != 0) return Error("FIR without whole FCI entries");
    Fir fir{sender, {}};
    while (r.remaining() >= 8) {
      FirEntry e;
      e.ssrc = r.u32();
      e.sequence = r.u8();
      r.at += 3;
      fir.entries.push_back(e);
    }
    return fir;
  }
  // Application-layer feedback counts as REMB only if 8 bytes remain and start with "REMB";
  // otherwise it falls through to Skipped.
  if (type == kPayloadFeedback && fmt == kFmtApplicationLayer && r.remaining() >= 8 &&
      std::equal(r.b.begin() + r.at, r.b.begin() + r.at + 4, "REMB")) {
    r.at += 4;
    Remb remb{sender, 0, {}};
    const std::size_t n = r.u8();
    const std::uint32_t exp_mantissa = r.u24();
    // A 6-bit exponent sits over an 18-bit mantissa: exponent 2, mantissa 1000 gives 4000. Above
    // 45 the shift could push mantissa bits past 64, so the bitrate saturates.
    const unsigned exponent = exp_mantissa >> 18;
    const std::uint64_t mantissa = exp_mantissa & 0x3ffff;
    remb.bitrate = mantissa == 0        ? 0
                   : exponent > 63 - 18 ? std::numeric_limits<std::uint64_t>::max()
                                        : mantissa << exponent;
    if (r.remaining() < 4 * n) return Error("REMB sources run past the packet");
    for (std::size_t i = 0; i < n; ++i) remb.ssrcs.push_back(r.u32());
    return remb;
  }
  // Any other type and format pair is kept as Skipped rather than refused.
  return Skipped{type, fmt};
}

// Taking Reader by value gives each packet a fresh cursor over its own body; count means report
// count, source count or format depending on type.
std::expected<Packet, std::string> read_packet(std::uint8_t type, std::uint8_t count, Reader r) {
  switch (type) {
    case kSenderReport: {
      // SSRC, 64-bit NTP time, RTP time and packet and octet counts fill 24 bytes before the
      // report blocks.
      if (r.remaining() < 24) return Error("sender report cut short");
      SenderReport sr;
      sr.ssrc = r.u32();
      const std::uint64_t hi = r.u32();
      sr.ntp_time = (hi << 32) | r.u32();
      sr.rtp_time = r.u32();
      sr.packet_count = r.u32();
      sr.octet_count = r.u32();
      auto blocks = read_blocks(r, count);
      if (!blocks) return std::unexpected(blocks.error());
      sr.reports = std::move(*blocks);
      return sr;
    }
    case kReceiverReport: {
      if (r.remaining() < 4) return Error("receiver report cut short");
      ReceiverReport rr;
      rr.ssrc = r.u32();
      auto blocks = read_blocks(r, count);
      if (!blocks) return std::unexpected(blocks.error());
      rr.reports = std::move(*blocks);
      return rr;
    }
    case kSourceDescription:
      return read_sdes(r, count);
    case kGoodbye:
      return read_bye(r, count);
    case kTransportFeedback:
    case kPayloadFeedback:
      return read_feedback(r, type, count);
    default:
      // Unknown types become Skipped so the rest of the compound datagram still parses.
      return Skipped{type, count};
  }
}

// Writes the common header with a placeholder length; `finish` fills it in.
std::size_t begin_packet(Bytes& out, std::size_t count, std::uint8_t type) {
  const std::size_t start = out.size();
  // 0x80 is version 2 without the padding bit; callers keep count at or below 31 so it fits the
  // 5-bit field.
  put8(out, 0x80 | static_cast<std::uint8_t>(count));
  put8(out, type);
  put16(out, 0);
  return start;
}

// Pads with null octets to a word boundary and stores the word count minus one: 32 bytes gives 7.
// The padding bit stays clear, so pad octets count as body.
void finish(Bytes& out, std::size_t start) {
  while ((out.size() - start) % 4 != 0) put8(out, 0);
  const std::size_t words = (out.size() - start) / 4 - 1;
  out[start + 2] = static_cast<std::uint8_t>(words >> 8);
  out[start + 3] = static_cast<std::uint8_t>(words);
}

void put_blocks(Bytes& out, const std::vector<ReportBlock>& blocks, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = blocks[i];
    put32(out, b.ssrc);
    put8(out, b.fraction_lost);
    // Clamps to the signed 24-bit range before masking: -1 becomes 0xffffff, -10,000,000 becomes
    // 0x800000.
    put24(out, static_cast<std::uint32_t>(std::clamp(b.cumulative_lost, -0x800000, 0x7fffff)) &
                   0xffffff);
    put32(out, b.highest_sequence);
    put32(out, b.jitter);
    put32(out, b.last_sr);
    put32(out, b.delay_since_last_sr);
  }
}

}  // namespace

// Packets come back in datagram order; one bad packet fails the datagram with no partial list.
std::expected<std::vector<Packet>, std::string> parse(ByteView datagram) {
  if (datagram.empty()) return Error("empty RTCP datagram");
  std::vector<Packet> packets;
  std::size_t at = 0;
  while (at < datagram.size()) {
    const std::size_t left = datagram.size() - at;
    if (left < 4) return Error(fmt::format("RTCP header cut short at byte {}", at));
    const std::uint8_t first = datagram[at];
    if ((first >> 6) != 2) return Error(fmt::format("RTCP version {} at byte {}", first >> 6, at));
    // The length field counts 32-bit words minus one, header included, so 7 means 32 bytes.
    const std::size_t size = 4 * (std::size_t{datagram[at + 2]} << 8 | datagram[at + 3]) + 4;
    if (size > left) {
      return Error(
          fmt::format("RTCP packet of {} bytes at byte {} exceeds the datagram", size, at));
    }
    ByteView body = datagram.subspan(at + 4, size - 4);
    if (first & 0x20) {
      // The last byte gives the padding length including itself; zero, or more than the body, is
      // refused.
      const std::size_t padding = body.empty() ? 0 : body.back();
      if (padding == 0 || padding > body.size()) return Error("RTCP padding is invalid");
      body = body.first(body.size() - padding);
    }
    auto packet = read_packet(datagram[at + 1], first & 0x1f, Reader{body});
    if (!packet) return std::unexpected(packet.error());
    packets.push_back(std::move(*packet));
    at += size;
  }
  return packets;
}

void append(Bytes& out, const SenderReport& p) {
  // The 5-bit count field holds at most 31, so further report blocks are left out.
  const std::size_t n = std::min<std::size_t>(p.reports.size(), 31);
  const std::size_t start = begin_packet(out, n, kSenderReport);
  put32(out, p.ssrc);
  put32(out, static_cast<std::uint32_t>(p.ntp_time >> 32));
  put32(out, static_cast<std::uint32_t>(p.ntp_time));
  put32(out, p.rtp_time);
  put32(out, p.packet_count);
  put32(out, p.octet_count);
  put_blocks(out, p.reports, n);
  finish(out, start);
}

void append(Bytes& out, const ReceiverReport& p) {
  const std::size_t n = std::min<std::size_t>(p.reports.size(), 31);
  const std::size_t start = begin_packet(out, n, kReceiverReport);
  put32(out, p.ssrc);
  put_blocks(out, p.reports, n);
  finish(out, start);
}

void append(Bytes& out, const SourceDescription& p) {
  const std::size_t n = std::min<std::size_t>(p.chunks.size(), 31);
  const std::size_t start = begin_packet(out, n, kSourceDescription);
  for (std::size_t i = 0; i < n; ++i) {
    // Padding is counted per chunk, as read_sdes expects; a CNAME over 255 bytes is cut to fit its
    // length octet, and an empty one writes no item, giving SSRC, end octet and three pad octets.
    const std::size_t chunk_start = out.size();
    put32(out, p.chunks[i].ssrc);
    if (!p.chunks[i].cname.empty()) {
      const std::size_t len = std::min<std::size_t>(p.chunks[i].cname.size(), 255);
      put8(out, kSdesCname);
      put8(out, static_cast<std::uint32_t>(len));
      out.insert(out.end(), p.chunks[i].cname.begin(), p.chunks[i].cname.begin() + len);
    }
    // The end item, then null octets up to the next 32-bit boundary.
    put8(out, 0);
    while ((out.size() - chunk_start) % 4 != 0) put8(out, 0);
  }
  finish(out, start);
}

void append(Bytes& out, const Goodbye& p) {
  const std::size_t n = std::min<std::size_t>(p.ssrcs.size(), 31);
  const std::size_t start = begin_packet(out, n, kGoodbye);
  for (std::size_t i = 0; i < n; ++i) put32(out, p.ssrcs[i]);
  if (!p.reason.empty()) {
    // The reason is cut to 255 bytes, and finish adds any null octets after it.
    const std::size_t len = std::min<std::size_t>(p.reason.size(), 255);
    put8(out, static_cast<std::uint32_t>(len));
    out.insert(out.end(), p.reason.begin(), p.reason.begin() + len);
  }
  finish(out, start);
}

void append(Bytes& out, const Nack& p) {
  const std::size_t start = begin_packet(out, kFmtNack, kTransportFeedback);
  put32(out, p.sender_ssrc);
  put32(out, p.media_ssrc);
  // The first remaining ID becomes pid and following IDs 1–16 ahead set blp bits: {100, 101, 103,
  // 120} gives (100, 0x0005) and (120, 0). An ID outside that window, including a duplicate,
  // starts a new entry, so unsorted input yields more entries.
  std::size_t i = 0;
  while (i < p.lost.size()) {
    const std::uint16_t pid = p.lost[i++];
    std::uint16_t blp = 0;
    while (i < p.lost.size()) {
      // Distance is taken modulo 65536, so 65535 followed by 0 is distance 1.
      const auto distance = static_cast<std::uint16_t>(p.lost[i] - pid);
      if (distance < 1 || distance > 16) break;
      blp |= static_cast<std::uint16_t>(1u << (distance - 1));
      ++i;
    }
    put16(out, pid);
    put16(out, blp);
  }
  finish(out, start);
}

void append(Bytes& out, const Pli& p) {
  const std::size_t start = begin_packet(out, kFmtPli, kPayloadFeedback);
  put32(out, p.sender_ssrc);
  put32(out, p.media_ssrc);
  finish(out, start);
}

void append(Bytes& out, const Fir& p) {
  const std::size_t start = begin_packet(out, kFmtFir, kPayloadFeedback);
  put32(out, p.sender_ssrc);
  // RFC 5104 §4.3.1.1: the media source field is unused and set to 0.
  put32(out, 0);
  // Each entry is an SSRC, a sequence number and three zero reserved bytes, the layout
  // read_feedback reads.
  for (const auto& e : p.entries) {
    put32(out, e.ssrc);
    put8(out, e.sequence);
    put24(out, 0);
  }
  finish(out, start);
}

std::uint64_t to_ntp(WallClock t) {
  // Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
  constexpr std::uint64_t kUnixToNtp = 2'208'988'800;
  const auto since_unix =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_unix);
  const auto nanos = static_cast<std::uint64_t>((since_unix - seconds).count());
  // Scales nanoseconds to units of 1/2^32 s: 500,000,000 ns gives 0x80000000; nanos under 10^9
  // keeps the shifted value below 2^62.
  const auto fraction = (nanos << 32) / 1'000'000'000;
  return ((static_cast<std::uint64_t>(seconds.count()) + kUnixToNtp) << 32) | fraction;
}

std::optional<std::chrono::microseconds> round_trip(std::uint32_t arrival, std::uint32_t last_sr,
                                                    std::uint32_t delay_since_last_sr) {
  // A zero last_sr marks that no sender report has been received, so no round trip can be
  // measured.
  if (last_sr == 0) return std::nullopt;
  // All three values are in 1/65536-second units, as the final shift assumes. Unsigned wrap makes
  // a negative result 2^31 or more, which is refused; 0x8000 gives 500,000 µs.
  const std::uint32_t rtt = arrival - last_sr - delay_since_last_sr;
  if (rtt >= 0x80000000u) return std::nullopt;
  return std::chrono::microseconds((std::uint64_t{rtt} * 1'000'000) >> 16);
}

}  // namespace rtc::rtcp
