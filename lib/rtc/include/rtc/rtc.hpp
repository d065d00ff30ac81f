// The peer connection: one bundled ICE/DTLS transport carrying the viewer's data channels and
// our one H.264 video track, put together from the protocol layers. Sans-IO like them: the
// caller owns the socket and one steady clock, feeds datagrams and time-outs through
// handle_input(), and drains poll_output() until it names the next time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rtc/bwe.hpp"
#include "rtc/common.hpp"
#include "rtc/dtls.hpp"
#include "rtc/ice.hpp"
#include "rtc/pacer.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/sctp.hpp"
#include "rtc/sdp.hpp"
#include "rtc/srtp.hpp"
#include "rtc/twcc.hpp"
#include "rtc/video_sender.hpp"

namespace rtc {

// The process-wide set-up of the crypto libraries and of usrsctp. Call once before the first
// Rtc; an "already installed" error from a second call may be ignored.
std::expected<void, std::string> init();

struct RtcConfig {
  bool h264 = true;  // without it no offer can be answered: video is H.264 only
  // The level (level_idc) of the video we will send, named in the answer; none: the answer
  // repeats the offered profile-level-id.
  std::optional<std::uint8_t> h264_level;
  bool bandwidth_estimation = true;
  double initial_bitrate = 1'500'000.0;  // bit/s, reported on connect
  // The current estimate is repeated this often even when it holds still, so that an encoder
  // which missed one (or started late) converges anyway.
  std::chrono::milliseconds estimate_interval{1000};
  // EgressStats of the video track this often once connected; none: never.
  std::optional<std::chrono::milliseconds> stats_interval;
  // Largest UDP payload we send; every layer fits its packets below it.
  std::size_t mtu = 1200;
  std::chrono::milliseconds sender_report_interval{1000};
  IceTimings ice;
  std::chrono::milliseconds dtls_initial_retransmit{1000};
};

enum class IceConnectionState { new_, checking, connected, completed, disconnected };
std::string_view to_string(IceConnectionState state);

enum class BitrateEstimateKind { initial, remb, transport_cc };

namespace events {
// DTLS is up: SRTP is keyed and the data-channel association starts.
struct Connected {};
struct IceConnectionStateChange {
  IceConnectionState state = IceConnectionState::new_;
};
struct MediaAdded {
  std::string mid;
};
struct ChannelOpen {
  std::uint16_t id = 0;
  std::string label;
};
struct ChannelData {
  std::uint16_t id = 0;
  bool binary = false;
  Bytes bytes;
};
struct ChannelClosed {
  std::uint16_t id = 0;
};
struct EgressStats {
  std::string mid;
  std::uint64_t nack_count = 0;
  std::uint64_t pli_count = 0;
  std::uint64_t fir_count = 0;
  std::optional<double> loss;  // fraction 0..1 from the last receiver report
  std::optional<std::chrono::microseconds> rtt;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t retransmitted_packets = 0;
};
struct EgressBitrateEstimate {
  double bitrate = 0;  // bit/s
  BitrateEstimateKind kind = BitrateEstimateKind::initial;
};
struct KeyframeRequest {
  std::string mid;
  KeyFrameMethod kind = KeyFrameMethod::Pli;
};
}  // namespace events

using Event =
    std::variant<events::Connected, events::IceConnectionStateChange, events::MediaAdded,
                 events::ChannelOpen, events::ChannelData, events::ChannelClosed,
                 events::EgressStats, events::EgressBitrateEstimate, events::KeyframeRequest>;

struct Transmit {
  Datagram datagram;  // source: our candidate; destination: the peer
};
struct Timeout {
  Instant at;  // may lie in the past: call handle_input(TimedOut) now
};
using Output = std::variant<Transmit, Event, Timeout>;

// One UDP datagram as it arrived; the bytes are only read during handle_input().
struct Received {
  Instant at;
  SocketAddr source;
  SocketAddr destination;
  ByteView bytes;
};
struct TimedOut {
  Instant now;
};
using Input = std::variant<Received, TimedOut>;

// Input refused, by cause; none of it changes the connection's state.
struct RtcStats {
  std::uint64_t unclassified = 0;   // first byte outside STUN, DTLS and RTP/RTCP
  std::uint64_t not_for_us = 0;     // DTLS or SRTP before there is anything to take it
  std::uint64_t unvalidated = 0;    // DTLS or SRTP from an address ICE has not validated
  std::uint64_t srtcp_refused = 0;  // failed authentication or replay
  std::uint64_t rtcp_refused = 0;   // authentic but malformed
  std::uint64_t rtp_ignored = 0;    // we receive no media
  std::uint64_t dtls_send_failed = 0;
};

// What a media writer can send: one entry per payload the answer negotiated.
struct PayloadParams {
  std::uint8_t payload_type = 0;
  std::string codec;  // "H264"
  int packetization_mode = 1;
  std::string profile_level_id;
  H264Profile profile = H264Profile::constrained_baseline;
  ProfileLevelId profile_level;  // as answered: what the stream's parameter sets must name
};

struct Rtc;

struct ChannelWriter {
  Rtc* rtc = nullptr;
  std::uint16_t id = 0;
  std::expected<void, std::string> write_text(std::string_view text);
  std::expected<void, std::string> write_binary(ByteView bytes);
};

struct MediaWriter {
  Rtc* rtc = nullptr;
  std::string mid;
  std::vector<PayloadParams> payload_params() const;
  // One Annex B access unit captured at `wall_clock`, stamped with `media_time` (90 kHz).
  // `now` is the caller's clock at the write; without it the packets that leave at once carry
  // the instant of the last input, which the estimator would read as time spent in the path.
  std::expected<void, std::string> write(std::uint8_t payload_type, rtcp::WallClock wall_clock,
                                         std::uint64_t media_time, ByteView access_unit,
                                         std::optional<Instant> now = {});
};

struct Rtc {
  // Draws the ICE credentials and the DTLS certificate.
  static std::expected<Rtc, std::string> create(RtcConfig config, Instant now,
                                                rtcp::WallClock wall_now = {});

  Rtc(Rtc&&) noexcept;
  Rtc& operator=(Rtc&&) noexcept;
  ~Rtc();

  // Before accept_offer() the candidate goes into the answer; afterwards ICE still uses it.
  std::expected<void, std::string> add_local_candidate(const SocketAddr& address);
  // The SDP answer; an offer is accepted once.
  std::expected<std::string, std::string> accept_offer(std::string_view offer_sdp);
  // The answer leaves for the viewer at `now`: the time it has to find a path counts from here,
  // not from accept_offer(), since the caller may do slow work (opening a capture) in between.
  void answer_sent(Instant now);

  // Whether a datagram belongs to this connection: STUN, DTLS or RTP/RTCP addressed to one of
  // our candidates.
  bool accepts(const Received& datagram) const;
  // Refused input is counted and answered with an error; the connection goes on. DTLS and
  // SRTP are taken only from a remote address that one of our checks validated.
  std::expected<void, std::string> handle_input(const Input& input);
  // Datagrams first, then events, then the next time-out. An error is fatal: the peer's DTLS
  // failed or closed, or ICE found no path to the peer in time, and nothing more will flow.
  std::expected<Output, std::string> poll_output();

  std::optional<ChannelWriter> channel(std::uint16_t id);
  std::optional<MediaWriter> writer(std::string_view mid);
  // The video payload the answer negotiated; none before an offer is accepted.
  std::optional<PayloadParams> video_payload() const;
  // The goal the bandwidth estimator may climb to.
  void set_desired_bitrate(double bitrate);

  const RtcStats& stats() const { return stats_; }
  bool connected() const { return srtp_.has_value(); }

 private:
  friend struct ChannelWriter;
  friend struct MediaWriter;

  Rtc(RtcConfig config, Instant now, DtlsCertificate certificate);

  void pump();
  void on_ice_event(const IceEvent& event);
  void start_dtls();
  void on_dtls_event(DtlsEvent event);
  void on_sctp_event(SctpEvent event);
  void on_sender_event(SenderEvent event);
  // Transport-wide feedback about our packets; the bandwidth estimator works from it.
  void on_transport_feedback(const rtcp::TransportWideFeedback& feedback);
  void on_estimate(double bitrate, BitrateEstimateKind kind);
  void drain_estimator();
  void send_to_peer(Bytes bytes);
  void send_media();
  void send_rtcp(ByteView rtcp);
  void periodic();
  void emit(Event event) { events_.push_back(std::move(event)); }
  std::expected<void, std::string> send_channel(std::uint16_t id, bool text, ByteView bytes);
  rtcp::WallClock wall_at(Instant now) const;

  RtcConfig config_;
  Instant now_;
  DtlsCertificate certificate_;
  IceAgent ice_;
  std::vector<SocketAddr> locals_;
  std::vector<std::string> local_candidates_;
  std::optional<Answer> answer_;
  std::optional<DtlsEndpoint> dtls_;
  std::optional<SrtpSession> srtp_;
  std::optional<SctpAssociation> sctp_;
  std::optional<VideoSender> video_;
  std::optional<Pacer> pacer_;
  std::optional<twcc::Sender> twcc_;
  std::optional<bwe::Estimator> estimator_;
  std::optional<events::EgressBitrateEstimate> last_estimate_;
  std::optional<Instant> next_estimate_;
  std::optional<IceConnectionState> reported_ice_;
  bool had_path_ = false;        // ICE selected a pair at least once
  std::deque<Bytes> held_dtls_;  // DTLS flights waiting for a selected pair
  std::deque<Datagram> transmits_;
  std::deque<Event> events_;
  std::optional<std::string> fatal_;
  std::optional<Instant> next_report_;
  std::optional<Instant> next_stats_;
  // The wall clock the caller last told us about, for sender reports between frames.
  rtcp::WallClock wall_anchor_{};
  Instant wall_anchor_at_;
  double desired_bitrate_ = 0;
  RtcStats stats_;
};

}  // namespace rtc
