// One outgoing H.264 video stream: access units in, plain RTP packets out, and the peer's RTCP
// turned into retransmissions, key-frame requests and statistics. Encryption and pacing are
// the transport's; this layer only queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rtc/common.hpp"
#include "rtc/h264.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"

namespace rtc {

struct RtxConfig {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::uint16_t first_sequence = 0;
};

struct VideoSenderConfig {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  // Random starting points (RFC 3550 §5.1) chosen by the caller, which owns randomness.
  std::uint16_t first_sequence = 0;
  std::uint32_t timestamp_offset = 0;
  // Without it, NACKed packets are sent again as they were.
  std::optional<RtxConfig> rtx;
  // Largest RTP payload, RTX's two extra bytes included.
  std::size_t max_payload = 1200;
  std::string cname;
  // Carried by every packet, retransmissions too; the transport overwrites placeholder values
  // at sending time with rtp::set_extension (a transport-wide sequence number, say).
  std::vector<rtp::Extension> extensions;
  std::size_t history_packets = 1024;
  std::uint64_t history_ticks = 90'000;
  // Retransmissions waiting to be polled beyond this are not queued: a peer NACKing
  // everything cannot make the queue grow without bound.
  std::size_t max_queued_retransmissions = 512;
};

enum class KeyFrameMethod { Pli, Fir };

struct KeyFrameRequest {
  KeyFrameMethod method = KeyFrameMethod::Pli;
  bool operator==(const KeyFrameRequest&) const = default;
};

// A receiver report block about this stream, with the round-trip time it gave, if any.
struct ReportReceived {
  rtcp::ReportBlock block;
  std::optional<std::chrono::microseconds> rtt;
};

using SenderEvent =
    std::variant<KeyFrameRequest, ReportReceived, rtcp::TransportWideFeedback, rtcp::Remb>;

struct SenderStats {
  std::uint64_t frames_sent = 0;
  std::uint64_t packets_sent = 0;        // media packets polled, retransmissions not included
  std::uint64_t payload_bytes_sent = 0;  // their payload octets (the sender report's count)
  std::uint64_t bytes_sent = 0;          // whole RTP packets polled, retransmissions included
  std::uint64_t retransmitted_packets = 0;
  std::uint64_t retransmitted_bytes = 0;
  // NACKed packets not resent because retransmissions had used up their share of the estimate.
  std::uint64_t retransmissions_over_budget = 0;
  std::uint64_t padding_packets = 0;  // padding-only packets sent to fill a probe
  std::uint64_t padding_bytes = 0;
  std::uint64_t nack_count = 0;      // NACK messages about this stream
  std::uint64_t nacked_packets = 0;  // sequence numbers they asked for
  std::uint64_t pli_count = 0;
  std::uint64_t fir_count = 0;
  std::uint64_t rtcp_received = 0;
  std::uint64_t rtcp_malformed = 0;
  std::optional<double> loss_fraction;  // from the last report block, 0 to 255/256
  std::optional<std::int32_t> cumulative_lost;
  std::optional<std::uint32_t> jitter;  // in 90 kHz ticks
  std::optional<std::chrono::microseconds> rtt;
};

struct VideoSender {
  VideoSenderConfig config;
  h264::Packetizer packetizer;
  rtp::SendHistory history;
  SenderStats stats;

  std::uint16_t next_sequence = 0;
  std::uint16_t next_rtx_sequence = 0;
  struct Queued {
    Bytes packet;
    std::size_t payload_size = 0;
    bool retransmission = false;
  };
  std::deque<Queued> media_queue;
  std::deque<Queued> retransmission_queue;

  struct LastFrame {
    rtcp::WallClock wall_clock;
    std::uint64_t media_time = 0;
  };
  std::optional<LastFrame> last_frame;
  struct ReportSent {
    std::uint32_t compact_ntp = 0;
    Instant at;
  };
  std::deque<ReportSent> reports_sent;
  std::optional<std::uint8_t> last_fir_sequence;
  // Retransmissions may take at most this many bit/s over the last second; none: no limit. On
  // a path that has just narrowed, the peer NACKs much of what is in flight, and resending all
  // of it at once would bury the path deeper.
  std::optional<std::uint64_t> retransmission_limit;
  std::deque<std::pair<Instant, std::size_t>> recent_retransmissions;
  std::size_t recent_retransmission_bytes = 0;

  explicit VideoSender(VideoSenderConfig c);

  // Packetizes one Annex B access unit captured at `wall_clock` with the 90 kHz media time
  // `media_time` and queues its packets. Nothing is queued when it fails.
  std::expected<void, std::string> write(rtcp::WallClock wall_clock, std::uint64_t media_time,
                                         ByteView access_unit);

  // The next plain RTP packet to send: retransmissions ahead of new media.
  std::optional<Bytes> poll_packet();

  // A packet to fill a bandwidth probe with: padding only, on the RTX stream, which every
  // receiver drops on sight (a payload resent as padding can upset a receiver still
  // assembling that frame). None without RTX or before any media was sent.
  std::optional<Bytes> padding_packet();

  // Acts on one RTCP datagram from the peer. A malformed one is refused and counted, and
  // changes nothing.
  std::expected<std::vector<SenderEvent>, std::string> handle_rtcp(Instant now, ByteView datagram);

  // A compound sender report with SDES CNAME; a receiver report without blocks instead while
  // nothing has been sent, since an SR needs an RTP time that matches a frame.
  Bytes build_sender_report(rtcp::WallClock now_wall, Instant now);
};

}  // namespace rtc
