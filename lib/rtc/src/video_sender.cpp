#include "rtc/video_sender.hpp"

#include <algorithm>

namespace rtc {

namespace {

constexpr std::size_t kRtxHeaderSize = 2;
// Sender reports remembered for matching the LSR of report blocks; a receiver echoes one of
// the last few, and reports go out every second or so.
constexpr std::size_t kReportsRemembered = 16;
// The most an RTP packet can pad: the count is one octet.
constexpr std::uint8_t kPaddingBytes = 255;
// The span over which retransmissions are held to their share of the estimate.
constexpr std::chrono::seconds kRetransmissionWindow{1};
// Until a round-trip time is known, a packet is not resent twice within this interval.
constexpr std::chrono::milliseconds kDefaultResendInterval{100};

void retransmit(VideoSender& s, Instant now, std::uint16_t sequence) {
  auto* entry = s.history.find(sequence);
  if (entry == nullptr) return;
  // A NACK repeated before our first resend could have arrived asks for nothing new.
  const auto interval = s.stats.rtt.value_or(kDefaultResendInterval);
  if (entry->last_resent && now - *entry->last_resent < interval) return;
  if (s.retransmission_queue.size() >= s.config.max_queued_retransmissions) return;
  while (!s.recent_retransmissions.empty() &&
         now - s.recent_retransmissions.front().first >= kRetransmissionWindow) {
    s.recent_retransmission_bytes -= s.recent_retransmissions.front().second;
    s.recent_retransmissions.pop_front();
  }
  if (s.retransmission_limit &&
      (s.recent_retransmission_bytes + entry->packet.size()) * 8 > *s.retransmission_limit) {
    ++s.stats.retransmissions_over_budget;
    return;
  }
  Bytes packet;
  if (s.config.rtx) {
    auto rtx = rtp::make_rtx(entry->packet, s.config.rtx->payload_type, s.config.rtx->ssrc,
                             s.next_rtx_sequence);
    if (!rtx) return;
    ++s.next_rtx_sequence;
    packet = std::move(*rtx);
  } else {
    packet = entry->packet;
  }
  entry->last_resent = now;
  s.recent_retransmissions.emplace_back(now, packet.size());
  s.recent_retransmission_bytes += packet.size();
  s.retransmission_queue.push_back({std::move(packet), 0, true});
}

void take_report_block(VideoSender& s, Instant now, const rtcp::ReportBlock& block,
                       std::vector<SenderEvent>& events) {
  if (block.ssrc != s.config.ssrc) return;
  s.stats.loss_fraction = block.fraction_lost / 256.0;
  s.stats.cumulative_lost = block.cumulative_lost;
  s.stats.jitter = block.jitter;
  std::optional<std::chrono::microseconds> rtt;
  if (block.last_sr != 0) {
    auto sent = std::find_if(s.reports_sent.begin(), s.reports_sent.end(),
                             [&](const auto& r) { return r.compact_ntp == block.last_sr; });
    if (sent != s.reports_sent.end()) {
      const auto delay =
          std::chrono::microseconds((std::uint64_t{block.delay_since_last_sr} * 1'000'000) >> 16);
      const auto measured =
          std::chrono::duration_cast<std::chrono::microseconds>(now - sent->at) - delay;
      // The peer's delay cannot exceed the time since we sent the report; if it does, the
      // block is not to be believed.
      if (measured >= std::chrono::microseconds::zero()) rtt = measured;
    }
  }
  if (rtt) s.stats.rtt = rtt;
  events.push_back(ReportReceived{block, rtt});
}

}  // namespace

VideoSender::VideoSender(VideoSenderConfig c) : config(std::move(c)) {
  packetizer.max_payload =
      config.max_payload - std::min(config.max_payload, config.rtx ? kRtxHeaderSize : 0);
  history.max_packets = config.history_packets;
  history.max_age = config.history_ticks;
  next_sequence = config.first_sequence;
  if (config.rtx) next_rtx_sequence = config.rtx->first_sequence;
}

std::expected<void, std::string> VideoSender::write(rtcp::WallClock wall_clock,
                                                    std::uint64_t media_time,
                                                    ByteView access_unit) {
  // Packetizing changes the remembered parameter sets; keep them if the frame is refused.
  h264::Packetizer trial = packetizer;
  auto payloads = trial.packetize(access_unit);
  if (!payloads) return std::unexpected(payloads.error());
  rtp::Header header;
  header.payload_type = config.payload_type;
  header.timestamp = config.timestamp_offset + static_cast<std::uint32_t>(media_time);
  header.ssrc = config.ssrc;
  header.extensions = config.extensions;
  std::vector<Queued> packets;
  packets.reserve(payloads->size());
  for (std::size_t i = 0; i < payloads->size(); ++i) {
    header.sequence = static_cast<std::uint16_t>(next_sequence + i);
    header.marker = i + 1 == payloads->size();
    auto packet = rtp::write_packet(header, (*payloads)[i]);
    if (!packet) return std::unexpected(packet.error());
    packets.push_back({std::move(*packet), (*payloads)[i].size(), false});
  }
  packetizer = std::move(trial);
  for (auto& q : packets) {
    history.store(next_sequence++, media_time, q.packet);
    media_queue.push_back(std::move(q));
  }
  ++stats.frames_sent;
  last_frame = LastFrame{wall_clock, media_time};
  return {};
}

std::optional<Bytes> VideoSender::poll_packet() {
  auto& queue = retransmission_queue.empty() ? media_queue : retransmission_queue;
  if (queue.empty()) return std::nullopt;
  Queued q = std::move(queue.front());
  queue.pop_front();
  stats.bytes_sent += q.packet.size();
  if (q.retransmission) {
    ++stats.retransmitted_packets;
    stats.retransmitted_bytes += q.packet.size();
  } else {
    ++stats.packets_sent;
    stats.payload_bytes_sent += q.payload_size;
  }
  return std::move(q.packet);
}

std::optional<Bytes> VideoSender::padding_packet() {
  if (!config.rtx || !last_frame) return std::nullopt;
  rtp::Header header;
  header.payload_type = config.rtx->payload_type;
  header.sequence = next_rtx_sequence;
  // The newest frame's time: padding belongs to no frame, and an older time would look like
  // a jump back to a receiver's jitter estimate.
  header.timestamp = config.timestamp_offset + static_cast<std::uint32_t>(last_frame->media_time);
  header.ssrc = config.rtx->ssrc;
  header.extensions = config.extensions;
  header.padding = kPaddingBytes;
  auto packet = rtp::write_packet(header, {});
  if (!packet) return std::nullopt;
  ++next_rtx_sequence;
  ++stats.padding_packets;
  stats.padding_bytes += packet->size();
  return std::move(*packet);
}

std::expected<std::vector<SenderEvent>, std::string> VideoSender::handle_rtcp(Instant now,
                                                                              ByteView datagram) {
  ++stats.rtcp_received;
  auto packets = rtcp::parse(datagram);
  if (!packets) {
    ++stats.rtcp_malformed;
    return std::unexpected(packets.error());
  }
  std::vector<SenderEvent> events;
  for (const auto& packet : *packets) {
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) {
      for (const auto& b : sr->reports) take_report_block(*this, now, b, events);
    } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
      for (const auto& b : rr->reports) take_report_block(*this, now, b, events);
    } else if (const auto* nack = std::get_if<rtcp::Nack>(&packet)) {
      if (nack->media_ssrc != config.ssrc) continue;
      ++stats.nack_count;
      stats.nacked_packets += nack->lost.size();
      for (auto sequence : nack->lost) retransmit(*this, now, sequence);
    } else if (const auto* pli = std::get_if<rtcp::Pli>(&packet)) {
      if (pli->media_ssrc != config.ssrc) continue;
      ++stats.pli_count;
      events.push_back(KeyFrameRequest{KeyFrameMethod::Pli});
    } else if (const auto* fir = std::get_if<rtcp::Fir>(&packet)) {
      for (const auto& e : fir->entries) {
        // A FIR repeated with the same sequence number is the same request (RFC 5104 §4.3.1).
        if (e.ssrc != config.ssrc || last_fir_sequence == e.sequence) continue;
        last_fir_sequence = e.sequence;
        ++stats.fir_count;
        events.push_back(KeyFrameRequest{KeyFrameMethod::Fir});
      }
    } else if (const auto* twcc = std::get_if<rtcp::TransportWideFeedback>(&packet)) {
      events.push_back(*twcc);
    } else if (const auto* remb = std::get_if<rtcp::Remb>(&packet)) {
      events.push_back(*remb);
    }
  }
  return events;
}

Bytes VideoSender::build_sender_report(rtcp::WallClock now_wall, Instant now) {
  Bytes out;
  if (!last_frame) {
    rtcp::append(out, rtcp::ReceiverReport{config.ssrc, {}});
  } else {
    rtcp::SenderReport sr;
    sr.ssrc = config.ssrc;
    sr.ntp_time = rtcp::to_ntp(now_wall);
    // The RTP time the media clock shows at now_wall, extrapolated from the last frame.
    const auto elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(now_wall - last_frame->wall_clock)
            .count();
    const std::int64_t ticks = elapsed_us * 9 / 100;
    sr.rtp_time = config.timestamp_offset + static_cast<std::uint32_t>(last_frame->media_time) +
                  static_cast<std::uint32_t>(ticks);
    sr.packet_count = static_cast<std::uint32_t>(stats.packets_sent);
    sr.octet_count = static_cast<std::uint32_t>(stats.payload_bytes_sent);
    rtcp::append(out, sr);
    reports_sent.push_back({rtcp::compact_ntp(sr.ntp_time), now});
    if (reports_sent.size() > kReportsRemembered) reports_sent.pop_front();
  }
  rtcp::append(out, rtcp::SourceDescription{{{config.ssrc, config.cname}}});
  return out;
}

}  // namespace rtc
