// Transport-wide congestion control, sending side
// (draft-holmer-rmcat-transport-wide-cc-extensions-01): every packet leaving the transport
// gets the next transport-wide sequence number, and the peer's feedback is turned back into
// per-packet (send time, arrival time, size) results for the bandwidth estimator.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/common.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"

namespace rtc::twcc {

inline constexpr std::string_view kExtensionUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The two-byte extension element a packet must carry so that stamp() can fill it in later.
rtp::Extension placeholder(std::uint8_t extension_id);

struct PacketResult {
  std::int64_t sequence = 0;  // unwrapped: keeps counting past 65535
  Instant send_time;
  std::size_t size = 0;  // bytes, as recorded when sent
  // On the receiver's clock, which only ever makes sense as a difference; none when the
  // feedback reported the packet lost.
  std::optional<std::chrono::microseconds> arrival;
  // The probe cluster the packet was sent for, if any.
  std::optional<int> probe_cluster;
  bool operator==(const PacketResult&) const = default;
};

struct FeedbackResults {
  Instant received;
  std::vector<PacketResult> packets;  // in sequence order, each packet reported once
};

struct SenderStats {
  std::uint64_t packets_stamped = 0;
  std::uint64_t feedback_received = 0;
  std::uint64_t packets_acknowledged = 0;
  std::uint64_t packets_reported_lost = 0;
  // Feedback entries about packets we never sent or have forgotten; a steady count points at
  // a peer out of step with us.
  std::uint64_t unknown_reported = 0;
};

struct Sender {
  std::uint8_t extension_id = 0;  // from the SDP negotiation
  // Added to the packet's length when recording its size: the SRTP tag and the UDP/IP
  // headers cost the link as much as the payload does.
  std::size_t per_packet_overhead = 0;
  // Records older than this or beyond this count are forgotten; the count must stay well
  // below 32768 so that a 16-bit sequence can never match a record of the previous cycle.
  std::size_t max_records = 8192;
  std::chrono::milliseconds max_age{10'000};

  std::int64_t next_sequence = 0;
  enum class Reported : std::uint8_t { No, Lost, Received };
  struct Record {
    Instant send_time;
    std::size_t size = 0;
    Reported reported = Reported::No;
    std::optional<int> probe_cluster;
  };
  std::int64_t first_record = 0;  // the sequence of records.front()
  std::deque<Record> records;
  // The feedback's 24-bit reference time wraps after about 12 days; arrivals are kept
  // continuous across the wrap.
  std::optional<std::int32_t> last_reference;
  std::int64_t reference_unwrapped = 0;
  SenderStats stats;

  // Writes the next transport-wide sequence number into the packet's placeholder element
  // and remembers when and how large it left. Fails, changing nothing, when the packet has no
  // two-byte element with our id.
  // A packet sent as part of a bandwidth probe names its cluster, so that the feedback about it
  // can be measured apart.
  std::expected<std::uint16_t, std::string> stamp(std::span<std::uint8_t> packet, Instant now,
                                                  std::optional<int> probe_cluster = {});
  // Remembers a packet numbered elsewhere (padding built with the number already in it).
  std::uint16_t record(Instant now, std::size_t size, std::optional<int> probe_cluster = {});

  // Matches one feedback message against what was sent. Packets already reported received
  // are not reported again; a packet reported lost is reported again once it is received.
  FeedbackResults on_feedback(Instant now, const rtcp::TransportWideFeedback& feedback);

  // Bytes sent but not yet reported on, for callers that cap what is in flight.
  std::size_t bytes_in_flight() const;
};

}  // namespace rtc::twcc
