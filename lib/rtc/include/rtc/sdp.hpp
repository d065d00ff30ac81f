// SDP offer/answer for the one shape of session Plovrane runs: the viewer offers, we answer
// with one sendonly H.264 video section and one SCTP data-channel section on a single bundled
// ICE/DTLS transport. Everything else offered is rejected in the answer (port 0).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtc/common.hpp"

namespace rtc {

enum class Direction { sendrecv, sendonly, recvonly, inactive };

// RFC 8842 a=setup values.
enum class Setup { actpass, active, passive, holdconn };

struct Fingerprint {
  std::string algorithm;  // lower case, as in RFC 8122: "sha-256", "sha-1", ...
  Bytes value;
  bool operator==(const Fingerprint&) const = default;
};

struct RtpPayload {
  std::uint8_t type = 0;
  std::string codec;  // as written in a=rtpmap, e.g. "H264", "rtx"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;                             // 0 when a=rtpmap gave none
  std::vector<std::pair<std::string, std::string>> fmtp;  // keys lower case, in offer order
  std::vector<std::string> feedback;  // "nack", "nack pli", "ccm fir", ... (a=rtcp-fb:* included)

  // The value of an fmtp parameter, by case-insensitive key.
  std::optional<std::string_view> param(std::string_view key) const;
};

struct Extmap {
  std::uint16_t id = 0;
  std::optional<Direction> direction;
  std::string uri;
  std::string attributes;
};

struct MediaSection {
  std::string kind;  // "video", "audio", "application", or whatever the offer named
  std::uint16_t port = 0;
  std::string proto;
  std::vector<std::string> formats;  // the m= line's format list, as written
  std::string mid;                   // empty when the section has no a=mid
  Direction direction = Direction::sendrecv;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  bool bundle_only = false;
  // Transport attributes; session-level values are copied in where the section has none.
  std::optional<IceCredentials> ice;
  std::vector<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  std::vector<RtpPayload> payloads;  // in m= line order; formats without a=rtpmap are left out
  std::vector<Extmap> extmaps;
  std::optional<std::uint16_t> sctp_port;  // a=sctp-port, or the legacy a=sctpmap port
  std::optional<std::uint64_t> max_message_size;
  std::vector<std::string> candidates;  // raw "candidate:..." attribute values
  bool end_of_candidates = false;
};

struct Offer {
  std::string origin_session_id;
  std::vector<std::vector<std::string>> bundle_groups;  // each a=group:BUNDLE's mids
  bool ice_lite = false;
  std::vector<MediaSection> media;
};

// Lines of RFC 8866 with CRLF or LF endings. Errors begin "Failed to parse SDP".
std::expected<Offer, std::string> parse_offer(std::string_view sdp);

// H.264 profiles as RFC 6184 (Table 5) tells them apart by profile_idc and profile-iop, plus
// Constrained High (High with constraint_set4 and constraint_set5).
enum class H264Profile { constrained_baseline, baseline, main, extended, high, constrained_high };

struct ProfileLevelId {
  H264Profile profile = H264Profile::baseline;
  std::uint8_t profile_idc = 0;
  std::uint8_t profile_iop = 0;
  std::uint8_t level_idc = 0;
};

// Six hex digits of an fmtp profile-level-id; none for malformed values or profiles outside
// the list above.
std::optional<ProfileLevelId> parse_profile_level_id(std::string_view text);

// "sha-256 AB:CD:..." (the a=fingerprint value) and back.
std::expected<Fingerprint, std::string> parse_fingerprint(std::string_view text);
std::string format_fingerprint(const Fingerprint& fp);

struct AnswerParams {
  IceCredentials ice;  // ours: ufrag 4-256, pwd 22-256 ice-chars (RFC 8839)
  Fingerprint fingerprint;
  bool ice_lite = false;
  std::uint64_t session_id = 0;  // o= session id; 0 draws a random one
  // Our one video track.
  std::uint32_t ssrc = 0;
  std::optional<std::uint32_t> rtx_ssrc;  // only used when an rtx payload is negotiated
  std::string cname;
  std::string stream_id;
  std::string track_id;
  // Preference among offered H.264 packetization-mode=1 payloads; earlier wins, the offer's
  // order breaks ties. Profiles not listed are never chosen. The richest profile the encoder
  // can send comes first: its coding tools buy picture quality at the same bitrate.
  std::vector<H264Profile> h264_profiles = {H264Profile::high, H264Profile::constrained_high,
                                            H264Profile::main, H264Profile::constrained_baseline,
                                            H264Profile::baseline};
  // The level (level_idc) of the stream we send. When given, the answer's profile-level-id is
  // the chosen payload's profile at this level, so that the phone's decoder is told what it
  // gets; none: the offered profile-level-id as it is.
  std::optional<std::uint8_t> h264_level;
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = 262144;
  // Our candidates, "candidate:..." (an "a=" prefix and a line ending are tolerated). They
  // are followed by a=end-of-candidates.
  std::vector<std::string> candidates;
};

struct RtcpFeedback {
  bool nack = false;
  bool pli = false;
  bool fir = false;
  bool transport_cc = false;  // needs both the rtcp-fb and the extmap
  bool operator==(const RtcpFeedback&) const = default;
};

// What the media writer needs of the negotiated video payload.
struct H264Payload {
  std::uint8_t payload_type = 0;
  std::string codec = "H264";
  std::uint32_t clock_rate = 90000;
  int packetization_mode = 1;
  // As answered: the offered one, at AnswerParams::h264_level when that is given; empty when
  // the offer gave none.
  std::string profile_level_id;
  ProfileLevelId profile;  // what the stream's sequence parameter sets must name
  bool level_asymmetry_allowed = false;
  std::optional<std::uint8_t> rtx_payload_type;
  RtcpFeedback feedback;
};

struct VideoAnswer {
  std::string mid;
  H264Payload payload;
  std::optional<std::uint16_t> transport_cc_extension;  // the offer's extmap id
  std::uint32_t ssrc = 0;
  std::optional<std::uint32_t> rtx_ssrc;  // set only with an rtx payload
  bool rtcp_rsize = false;
};

struct ApplicationAnswer {
  std::string mid;
  std::uint16_t local_sctp_port = 5000;
  std::uint16_t remote_sctp_port = 5000;
  std::uint64_t local_max_message_size = 0;
  std::uint64_t remote_max_message_size = 65536;  // RFC 8841 default when not offered
};

// The viewer's side of the one bundled transport.
struct RemoteTransport {
  IceCredentials ice;
  std::vector<std::string> ice_options;
  bool ice_lite = false;
  std::vector<Fingerprint> fingerprints;
  Setup setup = Setup::actpass;
  std::vector<std::string> candidates;  // raw, from the section whose transport is used
  bool end_of_candidates = false;
};

struct Answer {
  std::string sdp;  // CRLF line endings
  VideoAnswer video;
  std::optional<ApplicationAnswer> application;
  RemoteTransport remote;
  Setup local_setup = Setup::active;
  DtlsRole dtls_role = DtlsRole::client;
  std::vector<std::string> bundle;  // mids of the answer's BUNDLE group
};

// Errors are sentences a user can act on; a viewer without a usable H.264 payload gets
// "viewer offered no H.264 packetization-mode=1".
std::expected<Answer, std::string> answer(const Offer& offer, const AnswerParams& params);

}  // namespace rtc
