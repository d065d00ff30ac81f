// RTCP (RFC 3550) with the feedback messages a video sender acts on: generic NACK and PLI
// (RFC 4585), FIR (RFC 5104), transport-wide congestion control feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01) and REMB. Compound and reduced-size
// (RFC 5506) packets are both read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/common.hpp"

namespace rtc::rtcp {

using WallClock = std::chrono::system_clock::time_point;

inline constexpr std::uint8_t kSenderReport = 200;
inline constexpr std::uint8_t kReceiverReport = 201;
inline constexpr std::uint8_t kSourceDescription = 202;
inline constexpr std::uint8_t kGoodbye = 203;
inline constexpr std::uint8_t kApplication = 204;
inline constexpr std::uint8_t kTransportFeedback = 205;
inline constexpr std::uint8_t kPayloadFeedback = 206;

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;  // of 256
  std::int32_t cumulative_lost = 0;
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;  // in RTP timestamp units
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;  // in 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const ReceiverReport&) const = default;
};

struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::string cname;  // empty when the chunk carries none
  bool operator==(const SdesChunk&) const = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<std::uint32_t> ssrcs;
  std::string reason;
  bool operator==(const Goodbye&) const = default;
};

struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> lost;  // in the order of the message, PID before its BLP bits
  bool operator==(const Nack&) const = default;
};

struct Pli {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  bool operator==(const Pli&) const = default;
};

struct FirEntry {
  std::uint32_t ssrc = 0;
  std::uint8_t sequence = 0;
  bool operator==(const FirEntry&) const = default;
};

struct Fir {
  std::uint32_t sender_ssrc = 0;
  std::vector<FirEntry> entries;
  bool operator==(const Fir&) const = default;
};

struct Remb {
  std::uint32_t sender_ssrc = 0;
  std::uint64_t bitrate = 0;  // bit/s, saturated at the largest 64-bit value
  std::vector<std::uint32_t> ssrcs;
  bool operator==(const Remb&) const = default;
};

struct PacketArrival {
  std::uint16_t sequence = 0;
  // Arrival in microseconds on the receiver's clock (reference time plus the deltas so far);
  // none when the packet was reported not received.
  std::optional<std::int64_t> arrival_us;
  bool operator==(const PacketArrival&) const = default;
};

struct TransportWideFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::int32_t reference_time = 0;  // in units of 64 ms
  std::uint8_t feedback_count = 0;
  std::vector<PacketArrival> packets;
  bool operator==(const TransportWideFeedback&) const = default;
};

// Packets read but not acted on (APP, XR, feedback formats not listed above).
struct Skipped {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // reception report count or feedback format
  bool operator==(const Skipped&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, Nack, Pli,
                            Fir, Remb, TransportWideFeedback, Skipped>;

// Every packet of a compound or reduced-size RTCP datagram. One malformed packet refuses the
// whole datagram: its framing can no longer be trusted.
std::expected<std::vector<Packet>, std::string> parse(ByteView datagram);

// Writers append one packet to `out`. Counts beyond what a field holds are cut: at most 31
// report blocks or SDES chunks or BYE sources, CNAMEs and reasons of at most 255 bytes.
void append(Bytes& out, const SenderReport& p);
void append(Bytes& out, const ReceiverReport& p);
void append(Bytes& out, const SourceDescription& p);
void append(Bytes& out, const Goodbye& p);
void append(Bytes& out, const Nack& p);
void append(Bytes& out, const Pli& p);
void append(Bytes& out, const Fir& p);

// 64-bit NTP time (RFC 3550 §4) of a wall-clock time.
std::uint64_t to_ntp(WallClock t);
// The middle 32 bits, the form of LSR and of an arrival time in the RTT formula.
inline std::uint32_t compact_ntp(std::uint64_t ntp) {
  return static_cast<std::uint32_t>(ntp >> 16);
}

// RTT = A − LSR − DLSR (RFC 3550 §6.4.1), all in compact NTP units; none when no sender
// report was echoed (LSR 0) or the result is negative (clocks or fields out of step).
std::optional<std::chrono::microseconds> round_trip(std::uint32_t arrival, std::uint32_t last_sr,
                                                    std::uint32_t delay_since_last_sr);

}  // namespace rtc::rtcp
