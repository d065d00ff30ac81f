#include "rtc/twcc.hpp"

#include <array>

namespace rtc::twcc {
namespace {

constexpr std::int64_t kReferenceUnitUs = 64'000;
constexpr std::int64_t kReferenceCycle = std::int64_t{1} << 24;

// Makes room for one more record.
void forget_old(Sender& s, Instant now) {
  while (!s.records.empty() &&
         (s.records.size() >= s.max_records || now - s.records.front().send_time > s.max_age)) {
    s.records.pop_front();
    ++s.first_record;
  }
}

// The sent sequence nearest below the next one whose low 16 bits are `wire`: feedback can
// only be about packets already sent.
std::int64_t unwrap(const Sender& s, std::uint16_t wire) {
  const std::int64_t last = s.next_sequence - 1;
  const auto behind = static_cast<std::uint16_t>(static_cast<std::uint16_t>(last) - wire);
  return last - behind;
}

}  // namespace

rtp::Extension placeholder(std::uint8_t extension_id) {
  return rtp::Extension{extension_id, Bytes{0, 0}};
}

std::uint16_t Sender::record(Instant now, std::size_t size, std::optional<int> probe_cluster) {
  forget_old(*this, now);
  if (records.empty()) first_record = next_sequence;
  records.push_back(Record{now, size + per_packet_overhead, Reported::No, probe_cluster});
  ++stats.packets_stamped;
  return static_cast<std::uint16_t>(next_sequence++);
}

std::expected<std::uint16_t, std::string> Sender::stamp(std::span<std::uint8_t> packet, Instant now,
                                                        std::optional<int> probe_cluster) {
  const auto wire = static_cast<std::uint16_t>(next_sequence);
  const std::array<std::uint8_t, 2> value{static_cast<std::uint8_t>(wire >> 8),
                                          static_cast<std::uint8_t>(wire & 0xff)};
  if (!rtp::set_extension(packet, extension_id, value)) {
    return std::unexpected("packet has no two-byte transport-wide sequence element");
  }
  return record(now, packet.size(), probe_cluster);
}

FeedbackResults Sender::on_feedback(Instant now, const rtcp::TransportWideFeedback& feedback) {
  ++stats.feedback_received;
  FeedbackResults out{now, {}};
  if (next_sequence == 0) {
    stats.unknown_reported += feedback.packets.size();
    return out;
  }
  std::int64_t reference_shift = 0;
  if (last_reference) {
    std::int64_t step = std::int64_t{feedback.reference_time} - *last_reference;
    if (step > kReferenceCycle / 2) step -= kReferenceCycle;
    if (step < -kReferenceCycle / 2) step += kReferenceCycle;
    reference_unwrapped += step;
  } else {
    reference_unwrapped = feedback.reference_time;
  }
  last_reference = feedback.reference_time;
  reference_shift = (reference_unwrapped - feedback.reference_time) * kReferenceUnitUs;

  out.packets.reserve(feedback.packets.size());
  for (const auto& p : feedback.packets) {
    const std::int64_t seq = unwrap(*this, p.sequence);
    if (seq < first_record || seq >= first_record + static_cast<std::int64_t>(records.size())) {
      ++stats.unknown_reported;
      continue;
    }
    Record& r = records[static_cast<std::size_t>(seq - first_record)];
    if (r.reported == Reported::Received) continue;
    PacketResult result{seq, r.send_time, r.size, std::nullopt, r.probe_cluster};
    if (p.arrival_us) {
      result.arrival = std::chrono::microseconds(*p.arrival_us + reference_shift);
      r.reported = Reported::Received;
      ++stats.packets_acknowledged;
    } else {
      if (r.reported == Reported::Lost) continue;
      r.reported = Reported::Lost;
      ++stats.packets_reported_lost;
    }
    out.packets.push_back(result);
  }
  return out;
}

std::size_t Sender::bytes_in_flight() const {
  // Everything after the newest packet reported on is still on its way; older unreported
  // packets are presumed gone.
  std::size_t bytes = 0;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->reported != Reported::No) break;
    bytes += it->size;
  }
  return bytes;
}

}  // namespace rtc::twcc
