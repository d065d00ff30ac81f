/*
 * Runs one viewer session without doing any I/O of its own. The caller feeds datagrams and
 * timeouts into handle_input and drains poll_output for datagrams to send, events and the next
 * wake-up. The expected order is create, add_local_candidate, accept_offer (which builds the video
 * sender, pacer and optional estimator), then answer_sent. After that, ICE selects a pair and DTLS
 * starts: the client on pair selection, the server on the peer's first flight. DtlsConnected then
 * keys SRTP and opens SCTP. pump polls every layer until none yields more, then send_media moves
 * queued video through the pacer. now_ only moves forward, and fatal_ surfaces once transmits and
 * events are drained.
 */
#include "rtc/rtc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "rtc/h264.hpp"
#include "rtc/rtp.hpp"
#include "rtc/stun.hpp"

namespace rtc {

namespace {

using std::chrono::milliseconds;

// Worst DTLS 1.2 record expansion among the suites we allow: 13-byte header, then either an
// 8-byte explicit nonce and a 16-byte tag (GCM) or a 16-byte IV, a 20-byte MAC and up to 16
// bytes of padding (CBC-SHA). Rounded up.
constexpr std::size_t kDtlsOverhead = 80;
// RTP fixed header, a one-byte extension block with the transport-wide sequence number, and the
// largest SRTP tag (16 bytes for GCM, 10 for the SHA-1 profile).
constexpr std::size_t kRtpOverhead = rtp::kFixedHeaderSize + 8 + 16;
// A padding-only packet: RTP header, extension block and the 255 octets of padding RTP allows.
constexpr std::size_t kPaddingPacket = rtp::kFixedHeaderSize + 8 + 255;
// Held DTLS datagrams beyond this are dropped; DTLS retransmits whatever matters.
constexpr std::size_t kMaxHeldDtls = 64;
// The caller comes back at least this often, whatever else is pending (ICE's wait for a
// nomination lies far ahead).
constexpr milliseconds kIdleTimeout{1000};
// What a packet costs the link beyond its RTP bytes: the largest SRTP tag plus IPv4 and UDP
// headers. The estimator must count what the bottleneck carries.
constexpr std::size_t kPacketOverhead = 16 + 20 + 8;

// Merges the given lambdas into one visitor; every std::visit here passes one lambda per
// alternative of the variant.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};

// Both disconnected and failed report as disconnected; the failed-before-any-path case never gets
// here because on_ice_event turns it into fatal_ first.
IceConnectionState map_state(IceState state) {
  switch (state) {
    case IceState::fresh:
      return IceConnectionState::new_;
    case IceState::checking:
      return IceConnectionState::checking;
    case IceState::connected:
      return IceConnectionState::connected;
    case IceState::completed:
      return IceConnectionState::completed;
    case IceState::disconnected:
    case IceState::failed:
      // Once a path was chosen, a peer that never comes back is what both mean to the session:
      // it times out on it. A failure before any path was chosen ends the connection instead.
      return IceConnectionState::disconnected;
  }
  // Reached only by a value outside the enumerators.
  return IceConnectionState::disconnected;
}

// Draws uniformly from 1 to 0xFFFFFFFE, so the result is never 0; it is used for SSRCs.
std::uint32_t random_u32(std::mt19937& rng) {
  return std::uniform_int_distribution<std::uint32_t>{1, 0xFFFFFFFE}(rng);
}

// Each character is drawn independently and uniformly from the 62-character alphabet, so length 16
// gives 16 random letters or digits.
std::string random_token(std::mt19937& rng, std::size_t length) {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<std::size_t> pick{0, alphabet.size() - 1};
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(rng)];
  return out;
}

// Four random_device words feed the seed sequence; accept_offer builds a fresh generator per call.
std::mt19937 seeded_rng() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return std::mt19937(seed);
}

}  // namespace

// Only the crypto initialisation's result is returned; SCTP initialisation runs first and reports
// nothing.
std::expected<void, std::string> init() {
  init_sctp();
  return init_crypto();
}

std::string_view to_string(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::new_:
      return "new";
    case IceConnectionState::checking:
      return "checking";
    case IceConnectionState::connected:
      return "connected";
    case IceConnectionState::completed:
      return "completed";
    case IceConnectionState::disconnected:
      return "disconnected";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

// On success the session owns a fresh certificate and has not yet touched the network.
std::expected<Rtc, std::string> Rtc::create(RtcConfig config, Instant now,
                                            rtcp::WallClock wall_now) {
  // 576 is the smallest datagram every IPv4 host must accept and 65507 the largest UDP payload
  // over IPv4; the lower bound also keeps config_.mtu minus the RTP or DTLS overhead positive
  // later on.
  if (config.mtu < 576 || config.mtu > 65507) {
    return std::unexpected("MTU must lie between 576 and 65507 bytes");
  }
  // A default-constructed wall clock means the caller gave none, so the system clock dates the
  // certificate instead.
  auto certificate = DtlsCertificate::generate(
      wall_now == rtcp::WallClock{} ? std::chrono::system_clock::now() : wall_now);
  if (!certificate) return std::unexpected(certificate.error());
  Rtc rtc(std::move(config), now, std::move(*certificate));
  // Paired with wall_anchor_at_, set to now in the constructor, so wall_at can extrapolate before
  // any frame is written.
  rtc.wall_anchor_ = wall_now;
  return rtc;
}

Rtc::Rtc(RtcConfig config, Instant now, DtlsCertificate certificate)
    : config_(std::move(config)),
      now_(now),
      certificate_(std::move(certificate)),
      ice_(config_.ice),
      wall_anchor_at_(now),
      // Until the session says otherwise, the estimator may climb as far as it would alone.
      desired_bitrate_(static_cast<double>(bwe::Config{}.desired_bitrate)) {}

Rtc::Rtc(Rtc&&) noexcept = default;
Rtc& Rtc::operator=(Rtc&&) noexcept = default;
Rtc::~Rtc() = default;

// Rejects a zero port or an unspecified IP; a duplicate address returns success without
// registering again. locals_ is what accepts matches datagram destinations against.
std::expected<void, std::string> Rtc::add_local_candidate(const SocketAddr& address) {
  if (address.port == 0 || address.ip.is_unspecified()) {
    return std::unexpected("a local candidate needs a concrete address and port");
  }
  if (std::find(locals_.begin(), locals_.end(), address) != locals_.end()) return {};
  locals_.push_back(address);
  local_candidates_.push_back(ice_.add_local_candidate(address));
  return {};
}

// Can succeed only once, because answer_ is set at the very end. On any earlier failure nothing is
// kept except ICE state already fed by set_remote_credentials.
std::expected<std::string, std::string> Rtc::accept_offer(std::string_view offer_sdp) {
  if (answer_) return std::unexpected("an offer was already accepted");
  if (!config_.h264) return std::unexpected("H.264 is disabled; no video can be answered");
  auto offer = parse_offer(offer_sdp);
  if (!offer) return std::unexpected(offer.error());
  auto fingerprint = parse_fingerprint(certificate_.fingerprint());
  if (!fingerprint) return std::unexpected(fingerprint.error());

  auto rng = seeded_rng();
  AnswerParams params;
  params.ice = {ice_.local_credentials().ufrag, ice_.local_credentials().pwd};
  params.fingerprint = *fingerprint;
  params.ssrc = random_u32(rng);
  params.rtx_ssrc = random_u32(rng);
  // Both SSRCs come from the same range, so flipping the lowest bit guarantees the RTX stream
  // differs from the media stream.
  if (*params.rtx_ssrc == params.ssrc) *params.rtx_ssrc ^= 1;
  params.cname = random_token(rng, 16);
  params.stream_id = random_token(rng, 16);
  params.track_id = random_token(rng, 16);
  params.candidates = local_candidates_;
  params.h264_level = config_.h264_level;
  auto answer = rtc::answer(*offer, params);
  if (!answer) return std::unexpected(answer.error());

  ice_.set_remote_credentials(now_, answer->remote.ice.ufrag, answer->remote.ice.pwd);
  // Candidates we cannot use (mDNS names, TCP) are skipped; peer-reflexive discovery covers
  // an address we do not know in advance.
  for (const auto& line : answer->remote.candidates) (void)ice_.add_remote_candidate(line);

  const VideoAnswer& v = answer->video;
  VideoSenderConfig video;
  video.ssrc = v.ssrc;
  video.payload_type = v.payload.payload_type;
  // Sequence numbers and timestamp offset start at random values drawn from the same generator.
  video.first_sequence = static_cast<std::uint16_t>(rng());
  video.timestamp_offset = static_cast<std::uint32_t>(rng());
  if (v.payload.rtx_payload_type && v.rtx_ssrc) {
    video.rtx =
        RtxConfig{*v.rtx_ssrc, *v.payload.rtx_payload_type, static_cast<std::uint16_t>(rng())};
  }
  // Leaves room in each datagram for the RTP header, the extension block and the largest SRTP tag.
  video.max_payload = config_.mtu - kRtpOverhead;
  video.cname = params.cname;
  // One-byte header extension ids run from 1 to 14; any other id leaves transport-wide feedback
  // off, and with it the estimator.
  if (v.transport_cc_extension && *v.transport_cc_extension >= 1 &&
      *v.transport_cc_extension <= 14) {
    const auto id = static_cast<std::uint8_t>(*v.transport_cc_extension);
    video.extensions.push_back(twcc::placeholder(id));
    twcc_.emplace();
    twcc_->extension_id = id;
    twcc_->per_packet_overhead = kPacketOverhead;
    // Without feedback about each packet there is nothing to estimate from; a REMB, if the
    // viewer sends one, stands in.
    if (config_.bandwidth_estimation) {
      bwe::Config estimator;
      estimator.start_bitrate = static_cast<std::uint64_t>(config_.initial_bitrate);
      estimator.desired_bitrate = static_cast<std::uint64_t>(desired_bitrate_);
      // Probes are filled with padding-only packets on the RTX stream; without RTX there is
      // nothing the viewer would take as harmless padding.
      estimator.probing = video.rtx.has_value();
      estimator_.emplace(estimator);
    }
  }
  // The pacer exists even without transport-wide feedback; it then paces at the initial bitrate
  // until a REMB or another estimate replaces it.
  video_.emplace(std::move(video));
  PacerConfig pacing;
  pacing.initial_estimate = static_cast<std::uint64_t>(config_.initial_bitrate);
  pacer_.emplace(pacing);
  answer_ = std::move(*answer);
  // Queued, not returned: the caller sees MediaAdded on its next poll_output.
  emit(events::MediaAdded{answer_->video.mid});
  return answer_->sdp;
}

// Restarting the wait here makes ICE's nomination timeout count from when the answer actually went
// out, not from when it was built.
void Rtc::answer_sent(Instant now) {
  now_ = std::max(now_, now);
  ice_.restart_nomination_wait(now_);
}

// Besides looking like STUN, DTLS or RTP/RTCP, a datagram must be addressed to a registered local
// candidate.
bool Rtc::accepts(const Received& datagram) const {
  const ByteView bytes = datagram.bytes;
  if (bytes.empty()) return false;
  if (!is_stun(bytes) && !is_dtls(bytes) && !is_rtp_or_rtcp(bytes)) return false;
  return std::find(locals_.begin(), locals_.end(), datagram.destination) != locals_.end();
}

// now_ never goes backwards. An error from one branch still lets periodic and pump run, so timers
// and queued output keep moving.
std::expected<void, std::string> Rtc::handle_input(const Input& input) {
  std::expected<void, std::string> result;
  std::visit(Overload{
                 [&](const TimedOut& t) {
                   now_ = std::max(now_, t.now);
                   ice_.handle_timeout(now_);
                   if (dtls_) dtls_->handle_timeout(now_);
                   if (sctp_) sctp_->handle_timeout(now_);
                 },
                 [&](const Received& r) {
                   now_ = std::max(now_, r.at);
                   const ByteView bytes = r.bytes;
                   if (is_stun(bytes)) {
                     ice_.handle_stun(now_, Datagram{r.source, r.destination,
                                                     Bytes(bytes.begin(), bytes.end())});
                   } else if (is_dtls(bytes)) {
                     // DTLS needs an accepted offer and a source that ICE has validated.
                     // note_traffic keeps that path counted as alive.
                     if (!answer_) {
                       ++stats_.not_for_us;
                       result = std::unexpected("DTLS before an offer was accepted");
                       return;
                     }
                     if (!ice_.validated(r.source)) {
                       ++stats_.unvalidated;
                       result = std::unexpected("DTLS from an address no check has validated");
                       return;
                     }
                     ice_.note_traffic(now_, r.source);
                     // The server side learns of the handshake from the client's first flight.
                     if (!dtls_) start_dtls();
                     if (dtls_) dtls_->handle_datagram(now_, bytes);
                   } else if (is_rtp_or_rtcp(bytes)) {
                     if (!srtp_) {
                       ++stats_.not_for_us;
                       result = std::unexpected("SRTP before DTLS keyed it");
                       return;
                     }
                     if (!ice_.validated(r.source)) {
                       ++stats_.unvalidated;
                       result = std::unexpected("SRTP from an address no check has validated");
                       return;
                     }
                     ice_.note_traffic(now_, r.source);
                     // This side only sends media, so inbound RTP is counted and dropped; only
                     // RTCP is processed.
                     if (!is_rtcp(bytes)) {
                       ++stats_.rtp_ignored;
                       return;
                     }
                     auto plain = srtp_->unprotect_rtcp(bytes);
                     if (!plain) {
                       ++stats_.srtcp_refused;
                       result = std::unexpected(plain.error());
                       return;
                     }
                     // srtp_ exists only after DtlsConnected, which needs answer_, and
                     // accept_offer always emplaces video_ before setting answer_, so video_ is
                     // present here.
                     auto sender_events = video_->handle_rtcp(now_, *plain);
                     if (!sender_events) {
                       ++stats_.rtcp_refused;
                       result = std::unexpected(sender_events.error());
                       return;
                     }
                     for (auto& e : *sender_events) on_sender_event(std::move(e));
                   } else {
                     ++stats_.unclassified;
                     result = std::unexpected("datagram is neither STUN, DTLS nor RTP/RTCP");
                   }
                 },
             },
             input);
  periodic();
  pump();
  return result;
}

// Returns transmits first, then events, and only then a fatal error, so everything produced before
// the failure still reaches the caller. Otherwise it returns the earliest pending deadline.
std::expected<Output, std::string> Rtc::poll_output() {
  pump();
  if (!transmits_.empty()) {
    Transmit t{std::move(transmits_.front())};
    transmits_.pop_front();
    return t;
  }
  if (!events_.empty()) {
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  if (fatal_) return std::unexpected(*fatal_);
  std::optional<Instant> next;
  const auto consider = [&](std::optional<Instant> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  consider(ice_.poll_timeout());
  if (dtls_) consider(dtls_->poll_timeout());
  if (sctp_) consider(sctp_->poll_timeout());
  consider(next_report_);
  consider(next_stats_);
  consider(next_estimate_);
  // The pacer's deadline matters only once SRTP exists, because send_media sends nothing before
  // that.
  if (pacer_ && srtp_) consider(pacer_->poll_timeout());
  // This candidate is always present, so next is always set when it is dereferenced below.
  consider(now_ + kIdleTimeout);
  return Timeout{*next};
}

// The writer is handed out once SCTP exists; whether the association is connected is checked only
// when writing.
std::optional<ChannelWriter> Rtc::channel(std::uint16_t id) {
  if (!sctp_) return std::nullopt;
  return ChannelWriter{this, id};
}

std::optional<MediaWriter> Rtc::writer(std::string_view mid) {
  if (!answer_ || answer_->video.mid != mid) return std::nullopt;
  return MediaWriter{this, std::string(mid)};
}

// Stored even without an estimator, so an accept_offer that follows starts its estimator with this
// target; a negative value reaches the estimator as 0.
void Rtc::set_desired_bitrate(double bitrate) {
  desired_bitrate_ = bitrate;
  if (estimator_) {
    estimator_->set_desired_bitrate(now_, static_cast<std::uint64_t>(std::max(bitrate, 0.0)));
    drain_estimator();
  }
}

std::expected<void, std::string> ChannelWriter::write_text(std::string_view text) {
  // The text's characters are sent as their raw bytes, with no conversion.
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  return rtc->send_channel(id, true, ByteView(data, text.size()));
}

std::expected<void, std::string> ChannelWriter::write_binary(ByteView bytes) {
  return rtc->send_channel(id, false, bytes);
}

// The pump afterwards carries the new SCTP packets through DTLS into transmits_ before returning.
std::expected<void, std::string> Rtc::send_channel(std::uint16_t id, bool text, ByteView bytes) {
  if (!sctp_ || !sctp_->connected()) return std::unexpected("data channels are not connected");
  auto sent = sctp_->send(id, text, bytes);
  if (!sent) return sent;
  pump();
  return {};
}

std::optional<PayloadParams> Rtc::video_payload() const {
  if (!answer_) return std::nullopt;
  const H264Payload& p = answer_->video.payload;
  return PayloadParams{p.payload_type,     p.codec,           p.packetization_mode,
                       p.profile_level_id, p.profile.profile, p.profile};
}

std::vector<PayloadParams> MediaWriter::payload_params() const {
  auto p = rtc->video_payload();
  if (!p) return {};
  return {std::move(*p)};
}

// The optional now advances the session clock before anything is sent. The access unit is
// packetised into the sender and then pushed through the pacer directly, without a full pump.
std::expected<void, std::string> MediaWriter::write(std::uint8_t payload_type,
                                                    rtcp::WallClock wall_clock,
                                                    std::uint64_t media_time, ByteView access_unit,
                                                    std::optional<Instant> now) {
  Rtc& r = *rtc;
  if (now) r.now_ = std::max(r.now_, *now);
  if (!r.answer_ || !r.video_) return std::unexpected("no video track");
  if (payload_type != r.answer_->video.payload.payload_type) {
    return std::unexpected(fmt::format("payload type {} was not negotiated", payload_type));
  }
  if (!r.srtp_) return std::unexpected("not connected");
  auto written = r.video_->write(wall_clock, media_time, access_unit);
  if (!written) return written;
  // Re-anchors the wall clock at each written frame, so sender reports map the session's Instants
  // onto the caller's latest media wall time.
  r.wall_anchor_ = wall_clock;
  r.wall_anchor_at_ = r.now_;
  r.send_media();
  return {};
}

// Does nothing if DTLS already runs, no offer was accepted, or the session has failed. A missing
// remote fingerprint or a failed endpoint becomes fatal_.
void Rtc::start_dtls() {
  if (dtls_ || !answer_ || fatal_) return;
  const auto& remote = answer_->remote.fingerprints;
  if (remote.empty()) {
    fatal_ = "the viewer's offer carries no DTLS fingerprint";
    return;
  }
  // The strongest hash the viewer gave; all of them name the same certificate.
  const auto best = std::find_if(remote.begin(), remote.end(),
                                 [](const Fingerprint& f) { return f.algorithm == "sha-256"; });
  // The role comes from the answer; the local certificate and the chosen remote fingerprint let
  // the handshake authenticate both sides.
  DtlsConfig dtls;
  dtls.role = answer_->dtls_role;
  dtls.certificate = certificate_;
  dtls.remote_fingerprint = format_fingerprint(best != remote.end() ? *best : remote.front());
  dtls.mtu = config_.mtu;
  dtls.initial_retransmit = config_.dtls_initial_retransmit;
  auto endpoint = DtlsEndpoint::create(dtls, now_);
  if (!endpoint) {
    fatal_ = endpoint.error();
    return;
  }
  dtls_.emplace(std::move(*endpoint));
}

// ICE failing before any pair was ever selected ends the session without a state event.
// reported_ice_ suppresses repeats, since disconnected and failed map to the same reported state.
void Rtc::on_ice_event(const IceEvent& event) {
  switch (event.kind) {
    case IceEvent::Kind::state_changed: {
      if (event.state == IceState::failed && !had_path_) {
        fatal_ = fmt::format(
            "ICE failed: no path to the viewer within {} s of the answer",
            std::chrono::duration_cast<std::chrono::seconds>(config_.ice.nomination_timeout)
                .count());
        break;
      }
      const auto state = map_state(event.state);
      if (reported_ice_ != state) {
        reported_ice_ = state;
        emit(events::IceConnectionStateChange{state});
      }
      break;
    }
    case IceEvent::Kind::selected_pair_changed:
      if (!event.pair) break;
      had_path_ = true;
      // The client's first flight waits for a path; a server's DTLS starts on its peer's.
      if (!dtls_ && answer_ && answer_->dtls_role == DtlsRole::client) start_dtls();
      // Datagrams DTLS produced before a path existed go out in their original order over the
      // newly selected pair.
      while (!held_dtls_.empty()) {
        send_to_peer(std::move(held_dtls_.front()));
        held_dtls_.pop_front();
      }
      break;
  }
}

// Without a selected pair the bytes are dropped; pump holds DTLS output before calling here for
// that reason.
void Rtc::send_to_peer(Bytes bytes) {
  auto pair = ice_.selected();
  if (!pair) return;
  transmits_.push_back(Datagram{pair->local, pair->remote, std::move(bytes)});
}

// Only exists after start_dtls, which requires answer_, so answer_ is dereferenced freely below.
void Rtc::on_dtls_event(DtlsEvent event) {
  std::visit(Overload{
                 [&](DtlsConnected& c) {
                   // SRTP is keyed from the DTLS handshake's exported keys, in this side's DTLS
                   // role.
                   auto srtp = SrtpSession::create(c.keys, answer_->dtls_role);
                   if (!srtp) {
                     fatal_ = srtp.error();
                     return;
                   }
                   srtp_.emplace(std::move(*srtp));
                   // SCTP is created only when the answer carries an application section. Its
                   // message size is capped at 16 MiB, and its packets leave room for the worst
                   // DTLS record overhead.
                   if (const auto& app = answer_->application) {
                     SctpConfig sctp;
                     sctp.local_port = app->local_sctp_port;
                     sctp.remote_port = app->remote_sctp_port;
                     sctp.we_connect = answer_->dtls_role == DtlsRole::client;
                     sctp.max_message_size = static_cast<std::size_t>(
                         std::min<std::uint64_t>(app->local_max_message_size, 16 * 1024 * 1024));
                     sctp.max_packet = config_.mtu - kDtlsOverhead;
                     auto association = SctpAssociation::create(sctp, now_);
                     if (!association) {
                       fatal_ = association.error();
                       return;
                     }
                     sctp_.emplace(std::move(*association));
                   }
                   emit(events::Connected{});
                   // Announces the starting estimate: the estimator's current value when it
                   // exists, otherwise the configured initial bitrate.
                   if (config_.bandwidth_estimation) {
                     on_estimate(estimator_ ? static_cast<double>(estimator_->estimate)
                                            : config_.initial_bitrate,
                                 BitrateEstimateKind::initial);
                   }
                   // Setting the report time to now makes the next periodic call send a sender
                   // report at once.
                   next_report_ = now_;
                   if (config_.stats_interval) next_stats_ = now_ + *config_.stats_interval;
                 },
                 [&](DtlsApplicationData& d) {
                   if (sctp_) sctp_->handle_packet(d.bytes);
                 },
                 [&](DtlsClosed& c) { fatal_ = "the viewer closed the connection: " + c.reason; },
                 [&](DtlsFailed& f) { fatal_ = "DTLS failed: " + f.reason; },
             },
             event);
}

void Rtc::on_sctp_event(SctpEvent event) {
  std::visit(Overload{
                 [&](ChannelOpen& o) {
                   emit(events::ChannelOpen{o.channel.id, std::move(o.channel.label)});
                 },
                 [&](ChannelData& d) {
                   emit(events::ChannelData{d.id, !d.text, std::move(d.bytes)});
                 },
                 [&](ChannelClosed& c) { emit(events::ChannelClosed{c.id}); },
                 [](SctpConnected&) {},
                 // The viewer keeps watching video without its channels; ICE tells when it
                 // is gone.
                 [](SctpClosed&) {},
             },
             event);
}

// Translates sender-side RTCP results into events or estimator input.
void Rtc::on_sender_event(SenderEvent event) {
  std::visit(Overload{
                 [&](KeyFrameRequest& k) {
                   emit(events::KeyframeRequest{answer_->video.mid, k.method});
                 },
                 [&](ReportReceived& r) {
                   if (!estimator_) return;
                   if (r.rtt) estimator_->set_rtt(*r.rtt);
                   // fraction_lost is RTCP's 8-bit fixed point, so 64 becomes 0.25.
                   estimator_->on_receiver_report(now_, r.block.fraction_lost / 256.0);
                   drain_estimator();
                 },
                 [&](rtcp::TransportWideFeedback& f) { on_transport_feedback(f); },
                 [&](rtcp::Remb& r) {
                   // Our own estimate, where there is one, already sees what the viewer's does.
                   if (config_.bandwidth_estimation && !estimator_) {
                     on_estimate(static_cast<double>(r.bitrate), BitrateEstimateKind::remb);
                   }
                 },
             },
             event);
}

// Feedback updates the transport-wide record even without an estimator, so its view of sent
// packets stays current.
void Rtc::on_transport_feedback(const rtcp::TransportWideFeedback& feedback) {
  if (!twcc_) return;
  auto results = twcc_->on_feedback(now_, feedback);
  if (!estimator_) return;
  estimator_->on_feedback(results);
  drain_estimator();
}

// Callers check estimator_ before calling. Probe clusters reach the pacer before estimate events
// are handled.
void Rtc::drain_estimator() {
  while (auto c = estimator_->poll_probe()) {
    if (pacer_) pacer_->add_probe(now_, *c);
  }
  while (auto e = estimator_->poll_event()) {
    // The estimator's first word is the start rate, which Connected already announced.
    if (e->kind == bwe::Kind::Initial && last_estimate_) continue;
    on_estimate(static_cast<double>(e->bitrate), e->kind == bwe::Kind::Initial
                                                     ? BitrateEstimateKind::initial
                                                     : BitrateEstimateKind::transport_cc);
  }
}

// Pacer and retransmission budget get at least 1 bit/s. Each estimate pushes next_estimate_ a full
// estimate_interval ahead, so periodic repeats one only after a quiet interval.
void Rtc::on_estimate(double bitrate, BitrateEstimateKind kind) {
  if (pacer_) pacer_->set_estimate(static_cast<std::uint64_t>(std::max(bitrate, 1.0)));
  // Retransmissions get as much again as the estimate, on top of new video: enough to repair
  // scattered loss, not enough to multiply a congested path's load.
  if (video_) video_->retransmission_limit = static_cast<std::uint64_t>(std::max(bitrate, 1.0));
  last_estimate_ = events::EgressBitrateEstimate{bitrate, kind};
  next_estimate_ = now_ + config_.estimate_interval;
  emit(*last_estimate_);
}

// Does nothing until video, SRTP and a pacer all exist.
void Rtc::send_media() {
  if (!video_ || !srtp_ || !pacer_) return;
  // Retransmissions go to the pacer apart from new media so that they can overtake it: the
  // receiver has been waiting on them longest.
  while (!video_->retransmission_queue.empty()) {
    if (auto packet = video_->poll_packet()) {
      pacer_->enqueue(now_, std::move(*packet), PacketKind::Retransmission);
    }
  }
  // New video enters the pacer after every retransmission, so the pacer's separate retransmission
  // queue goes out first.
  while (auto packet = video_->poll_packet()) {
    pacer_->enqueue(now_, std::move(*packet), PacketKind::Video);
  }
  // Runs until the pacer has neither a packet nor padding budget left.
  for (;;) {
    // Read before polling because sending a packet can complete the active cluster; that packet
    // must still be stamped with the cluster it belongs to.
    const auto probe = pacer_->active_probe();
    auto packet = pacer_->poll_packet(now_);
    if (!packet) {
      // The padding budget is charged before a padding packet is built, so the loop still
      // progresses when the sender has none to offer.
      if (pacer_->poll_padding(now_, kPaddingPacket) == 0) break;
      packet = video_->padding_packet();
      if (!packet) continue;
    }
    // Stamped on leaving the pacer, not on entering it: the estimator compares send times with
    // arrival times, and time spent queued here is not the path's.
    if (twcc_) (void)twcc_->stamp(*packet, now_, probe);
    // A packet SRTP fails to protect is dropped silently.
    auto protected_packet = srtp_->protect_rtp(*packet);
    if (protected_packet) send_to_peer(std::move(*protected_packet));
  }
}

void Rtc::send_rtcp(ByteView rtcp) {
  if (!srtp_) return;
  auto protected_packet = srtp_->protect_rtcp(rtcp);
  if (protected_packet) send_to_peer(std::move(*protected_packet));
}

// Extrapolates from the last anchor. With anchor wall time W at Instant T, an Instant T plus 40 ms
// maps to W plus 40 ms.
rtcp::WallClock Rtc::wall_at(Instant now) const {
  return wall_anchor_ +
         std::chrono::duration_cast<rtcp::WallClock::duration>(now - wall_anchor_at_);
}

// Nothing runs before SRTP is keyed. Each timer fires at most once per call and is rescheduled
// from now_, not from its missed deadline.
void Rtc::periodic() {
  if (!srtp_ || !video_) return;
  if (next_report_ && now_ >= *next_report_) {
    send_rtcp(video_->build_sender_report(wall_at(now_), now_));
    next_report_ = now_ + config_.sender_report_interval;
  }
  if (next_stats_ && config_.stats_interval && now_ >= *next_stats_) {
    const SenderStats& s = video_->stats;
    emit(events::EgressStats{answer_->video.mid, s.nack_count, s.pli_count, s.fir_count,
                             s.loss_fraction, s.rtt, s.bytes_sent, s.packets_sent, s.frames_sent,
                             s.retransmitted_packets});
    next_stats_ = now_ + *config_.stats_interval;
  }
  // Repeats the latest estimate. The estimator's current value wins when there is one, and it is
  // reported as transport_cc once the estimator has left its initial state.
  if (next_estimate_ && last_estimate_ && now_ >= *next_estimate_) {
    const auto current =
        estimator_ ? static_cast<double>(estimator_->estimate) : last_estimate_->bitrate;
    on_estimate(current, estimator_ && estimator_->kind != bwe::Kind::Initial
                             ? BitrateEstimateKind::transport_cc
                             : last_estimate_->kind);
  }
}

// Repeats until a whole pass moves nothing. SCTP packets go into DTLS, and any DTLS refusal is
// only counted.
void Rtc::pump() {
  // Each layer's output can be the next one's input; go round until everything has settled.
  for (bool moved = true; moved;) {
    moved = false;
    while (auto d = ice_.poll_transmit()) {
      transmits_.push_back(std::move(*d));
      moved = true;
    }
    while (auto e = ice_.poll_event()) {
      on_ice_event(*e);
      moved = true;
    }
    if (dtls_) {
      while (auto e = dtls_->poll_event()) {
        on_dtls_event(std::move(*e));
        moved = true;
      }
    }
    if (sctp_) {
      while (auto e = sctp_->poll_event()) {
        on_sctp_event(std::move(*e));
        moved = true;
      }
      while (auto packet = sctp_->poll_transmit()) {
        if (!dtls_ || !dtls_->send_application(*packet)) ++stats_.dtls_send_failed;
        moved = true;
      }
    }
    // With no selected pair, up to kMaxHeldDtls datagrams are held for on_ice_event to flush; any
    // beyond that are dropped.
    if (dtls_) {
      while (auto bytes = dtls_->poll_transmit()) {
        if (ice_.selected()) {
          send_to_peer(std::move(*bytes));
        } else if (held_dtls_.size() < kMaxHeldDtls) {
          held_dtls_.push_back(std::move(*bytes));
        }
        moved = true;
      }
    }
  }
  // Media depends on no other layer's output, so it goes once everything else has settled.
  send_media();
}

}  // namespace rtc
