// SDP offers as aiortc and Chromium write them, the answers we give, and offers we must refuse.
// The aiortc check hands our answer to a live aiortc peer; it is skipped where aiortc is missing.
#include "rtc/sdp.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(SDP_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

rtc::AnswerParams params() {
  rtc::AnswerParams p;
  p.ice = {"Ab3+", "0123456789abcdefghij+/"};
  p.fingerprint = {"sha-256", rtc::Bytes(32, 0xAB)};
  p.session_id = 4242;
  p.ssrc = 1111;
  p.rtx_ssrc = 2222;
  p.cname = "plovrane";
  p.stream_id = "screen";
  p.track_id = "window";
  p.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"};
  return p;
}

// A small offer in the shape both browsers and aiortc use; tests edit pieces of it.
constexpr std::string_view kBase =
    "v=0\r\n"
    "o=- 1 1 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE v d\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 100 101\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:v\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:"
    "FF\r\n"
    "a=setup:actpass\r\n"
    "a=rtpmap:100 H264/90000\r\n"
    "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:101 rtx/90000\r\n"
    "a=fmtp:101 apt=100\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:d\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:"
    "FF\r\n"
    "a=setup:actpass\r\n"
    "a=sctp-port:5000\r\n";

std::expected<rtc::Answer, std::string> answer_text(std::string_view sdp,
                                                    const rtc::AnswerParams& p = params()) {
  auto offer = rtc::parse_offer(sdp);
  if (!offer) return std::unexpected(offer.error());
  return rtc::answer(*offer, p);
}

// Our answer is SDP too: reading it back with the same parser lets the tests look at sections
// rather than at substrings.
rtc::Offer reread(const rtc::Answer& a) {
  auto parsed = rtc::parse_offer(a.sdp);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error()) << "\n" << a.sdp;
  return parsed.value_or(rtc::Offer{});
}

std::vector<std::string> lines_of(const rtc::MediaSection& m, std::string_view prefix,
                                  const std::string& sdp) {
  // Attribute lines of one section, found by walking the text between its m= line and the
  // next one.
  std::vector<std::string> out;
  std::size_t start = sdp.find("a=mid:" + m.mid + "\r\n");
  std::size_t end = sdp.find("\r\nm=", start);
  std::istringstream in(sdp.substr(start, end == std::string::npos ? end : end - start));
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// Each fixture, answered with our defaults.
struct FixtureCase {
  const char* file;
  std::string video_mid;
  int payload;
  std::optional<int> rtx;
  std::string profile_level_id;
  rtc::RtcpFeedback feedback;
  std::optional<int> twcc;
  bool rtcp_rsize;
  std::string app_mid;
  std::string app_proto;
  std::uint64_t remote_max_message;
  std::string remote_ufrag;
  std::size_t remote_candidates;
};

void PrintTo(const FixtureCase& c, std::ostream* os) {
  *os << c.file;
}

class rtc_sdp_fixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(rtc_sdp_fixture, answer_matches_the_offer) {
  const auto& c = GetParam();
  std::string text = read_fixture(c.file);
  ASSERT_FALSE(text.empty()) << c.file;
  auto offer = rtc::parse_offer(text);
  ASSERT_TRUE(offer) << offer.error();
  auto a = rtc::answer(*offer, params());
  ASSERT_TRUE(a) << a.error();

  EXPECT_EQ(a->video.mid, c.video_mid);
  EXPECT_EQ(a->video.payload.payload_type, c.payload);
  EXPECT_EQ(a->video.payload.packetization_mode, 1);
  EXPECT_EQ(a->video.payload.profile_level_id, c.profile_level_id);
  EXPECT_EQ(a->video.payload.rtx_payload_type.has_value(), c.rtx.has_value());
  if (c.rtx) {
    EXPECT_EQ(*a->video.payload.rtx_payload_type, *c.rtx);
    EXPECT_EQ(a->video.rtx_ssrc, 2222u);
  }
  EXPECT_EQ(a->video.payload.feedback, c.feedback);
  EXPECT_EQ(a->video.transport_cc_extension.has_value(), c.twcc.has_value());
  if (c.twcc) {
    EXPECT_EQ(*a->video.transport_cc_extension, *c.twcc);
  }
  ASSERT_TRUE(a->application);
  EXPECT_EQ(a->application->mid, c.app_mid);
  EXPECT_EQ(a->application->remote_max_message_size, c.remote_max_message);
  EXPECT_EQ(a->application->remote_sctp_port, 5000);
  EXPECT_EQ(a->remote.ice.ufrag, c.remote_ufrag);
  EXPECT_EQ(a->remote.candidates.size(), c.remote_candidates);
  EXPECT_EQ(a->remote.setup, rtc::Setup::actpass);
  EXPECT_EQ(a->local_setup, rtc::Setup::active);
  EXPECT_EQ(a->dtls_role, rtc::DtlsRole::client);
  EXPECT_EQ(a->bundle, (std::vector<std::string>{c.video_mid, c.app_mid}));

  // Every line ends in CRLF and no bare LF slips in.
  EXPECT_TRUE(a->sdp.ends_with("\r\n"));
  EXPECT_EQ(std::count(a->sdp.begin(), a->sdp.end(), '\n'),
            std::count(a->sdp.begin(), a->sdp.end(), '\r'));

  rtc::Offer back = reread(*a);
  ASSERT_EQ(back.media.size(), offer->media.size());
  ASSERT_EQ(back.bundle_groups.size(), 1u);
  EXPECT_EQ(back.bundle_groups[0], a->bundle);
  const auto& v = back.media[0];
  EXPECT_EQ(v.kind, "video");
  EXPECT_EQ(v.direction, rtc::Direction::sendonly);
  EXPECT_TRUE(v.rtcp_mux);
  EXPECT_EQ(v.rtcp_rsize, c.rtcp_rsize);
  ASSERT_FALSE(v.payloads.empty());
  EXPECT_EQ(v.payloads[0].type, c.payload);
  EXPECT_EQ(v.payloads[0].param("packetization-mode"), "1");
  EXPECT_EQ(v.payloads.size(), c.rtx ? 2u : 1u);
  EXPECT_EQ(v.extmaps.size(), c.twcc ? 1u : 0u);
  EXPECT_EQ(lines_of(v, "a=ssrc:1111 ", a->sdp).size(), 2u);
  const auto& d = back.media[1];
  EXPECT_EQ(d.kind, "application");
  EXPECT_EQ(d.proto, c.app_proto);
  EXPECT_EQ(d.sctp_port, 5000);
  EXPECT_EQ(d.max_message_size, 262144u);
  for (const auto& m : back.media) {
    ASSERT_TRUE(m.ice) << m.mid;
    EXPECT_EQ(m.ice->ufrag, "Ab3+");
    ASSERT_EQ(m.fingerprints.size(), 1u);
    EXPECT_EQ(m.fingerprints[0], params().fingerprint);
    EXPECT_EQ(m.setup, rtc::Setup::active);
  }
  // Our candidate goes once, into the section whose transport carries the bundle.
  EXPECT_EQ(back.media[0].candidates, params().candidates);
  EXPECT_TRUE(back.media[0].end_of_candidates);
  EXPECT_TRUE(back.media[1].candidates.empty());
}

INSTANTIATE_TEST_SUITE_P(
    offers, rtc_sdp_fixture,
    testing::Values(
        // aiortc lists Baseline 42001f before Constrained Baseline 42e01f; we prefer the latter,
        // which is what the encoder makes of either.
        FixtureCase{"aiortc-offer.sdp",
                    "0",
                    101,
                    102,
                    "42e01f",
                    {true, true, false, false},
                    std::nullopt,
                    false,
                    "1",
                    "DTLS/SCTP",
                    65536,
                    "eMDA",
                    2},
        // Chromium here offers no High; Main is the richest profile it does.
        FixtureCase{"chromium-offer.sdp",
                    "0",
                    116,
                    117,
                    "4d001f",
                    {true, true, true, true},
                    4,
                    true,
                    "1",
                    "UDP/DTLS/SCTP",
                    262144,
                    "v/tj",
                    2}),
    [](const auto& info) {
      return std::string(info.param.file).substr(0, std::string(info.param.file).find('-'));
    });

TEST(rtc_sdp_parse, lf_and_crlf_read_the_same) {
  for (const char* file : {"aiortc-offer.sdp", "chromium-offer.sdp"}) {
    std::string crlf = read_fixture(file);
    std::string lf = replace_all(crlf, "\r\n", "\n");
    auto a = answer_text(crlf);
    auto b = answer_text(lf);
    ASSERT_TRUE(a && b) << file;
    EXPECT_EQ(a->sdp, b->sdp) << file;
    EXPECT_EQ(a->remote.candidates, b->remote.candidates);
  }
}

TEST(rtc_sdp_parse, session_level_transport_applies_to_every_section) {
  std::string s(kBase);
  // Move ICE, fingerprint and setup up to the session, the way some peers write them.
  std::string fp =
      "a=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
      "EE:FF\r\n";
  s = replace_all(s, "a=ice-ufrag:abcd\r\n", "");
  s = replace_all(s, "a=ice-pwd:abcdefghijklmnopqrstuv\r\n", "");
  s = replace_all(s, fp, "");
  s = replace_all(s, "a=setup:actpass\r\n", "");
  s = replace_all(s, "t=0 0\r\n",
                  "t=0 0\r\na=ice-ufrag:sess\r\na=ice-pwd:sessionpasswordsession1\r\n" + fp +
                      "a=setup:active\r\n");
  auto a = answer_text(s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->remote.ice.ufrag, "sess");
  EXPECT_EQ(a->remote.ice.pwd, "sessionpasswordsession1");
  EXPECT_EQ(a->remote.fingerprints.size(), 1u);
  EXPECT_EQ(a->remote.setup, rtc::Setup::active);
}

// Which payload is chosen among an offer's video formats.
struct PickCase {
  std::string name;
  std::string payload_lines;  // rtpmap/fmtp/rtcp-fb lines of the video section
  std::string formats;        // the m= line's format list
  std::vector<rtc::H264Profile> preference;
  std::optional<int> chosen;  // none: the answer fails with the H.264 error
};

void PrintTo(const PickCase& c, std::ostream* os) {
  *os << c.name;
}

class rtc_sdp_pick : public testing::TestWithParam<PickCase> {};

TEST_P(rtc_sdp_pick, chooses_an_h264_packetization_mode_1_payload) {
  const auto& c = GetParam();
  std::string s(kBase);
  s = replace_all(s, "m=video 9 UDP/TLS/RTP/SAVPF 100 101",
                  "m=video 9 UDP/TLS/RTP/SAVPF " + c.formats);
  s = replace_all(s,
                  "a=rtpmap:100 H264/90000\r\n"
                  "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f\r\n"
                  "a=rtpmap:101 rtx/90000\r\n"
                  "a=fmtp:101 apt=100\r\n",
                  c.payload_lines);
  auto p = params();
  if (!c.preference.empty()) p.h264_profiles = c.preference;
  auto a = answer_text(s, p);
  if (!c.chosen) {
    ASSERT_FALSE(a) << a->sdp;
    EXPECT_EQ(a.error(), "viewer offered no H.264 packetization-mode=1");
    return;
  }
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->video.payload.payload_type, *c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    payloads, rtc_sdp_pick,
    testing::Values(
        PickCase{"vp8_only", "a=rtpmap:96 VP8/90000\r\n", "96", {}, std::nullopt},
        PickCase{
            "mode_0_only",
            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0;profile-level-id=42e01f\r\n",
            "96",
            {},
            std::nullopt},
        PickCase{"mode_absent_means_0",
                 "a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f\r\n",
                 "96",
                 {},
                 std::nullopt},
        PickCase{"wrong_clock_rate",
                 "a=rtpmap:96 H264/48000\r\na=fmtp:96 packetization-mode=1\r\n",
                 "96",
                 {},
                 std::nullopt},
        PickCase{
            "unknown_profile_skipped",
            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=f4001f\r\n"
            "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=4d001f\r\n",
            "96 97",
            {},
            97},
        PickCase{
            "constrained_high_over_constrained_baseline",
            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
            "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=640c1f\r\n",
            "96 97",
            {},
            97},
        PickCase{
            "high_over_constrained_high_and_main",
            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=640c1f\r\n"
            "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=4d001f\r\n"
            "a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=1;profile-level-id=64001f\r\n",
            "96 97 98",
            {},
            98},
        PickCase{
            "main_over_constrained_baseline",
            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
            "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=4d001f\r\n",
            "96 97",
            {},
            97},
        PickCase{
            "main_with_set0_is_constrained_baseline",
            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42001f\r\n"
            "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=4d801f\r\n",
            "96 97",
            {},
            97},
        PickCase{
            "caller_prefers_constrained_baseline",
            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
            "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=64001f\r\n",
            "96 97",
            {rtc::H264Profile::constrained_baseline, rtc::H264Profile::high},
            96},
        PickCase{
            "profile_outside_preference",
            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=64001f\r\n",
            "96",
            {rtc::H264Profile::constrained_baseline},
            std::nullopt},
        PickCase{
            "offer_order_breaks_ties",
            "a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=1;profile-level-id=42e01f\r\n"
            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e034\r\n",
            "98 96",
            {},
            98},
        PickCase{"codec_name_any_case_fmtp_first",
                 "a=fmtp:96 PACKETIZATION-MODE=1 ; profile-level-id=42e01f\r\na=rtpmap:96 "
                 "h264/90000\r\n",
                 "96",
                 {},
                 96},
        PickCase{"missing_profile_means_baseline",
                 "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n",
                 "96",
                 {},
                 96},
        PickCase{"rtpmap_for_unlisted_type_ignored",
                 "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 H264/90000\r\n"
                 "a=fmtp:97 packetization-mode=1;profile-level-id=42e01f\r\n",
                 "96",
                 {},
                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The answer names the chosen profile at the level of the stream we send, whatever level the
// offer named, so that the phone's decoder is told what it gets.
struct LevelCase {
  std::string name;
  std::string offered_fmtp;  // of payload 100
  std::optional<std::uint8_t> level;
  std::string answered;  // the answer's profile-level-id; empty: none
  rtc::ProfileLevelId stream;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << c.name;
}

class rtc_sdp_level : public testing::TestWithParam<LevelCase> {};

TEST_P(rtc_sdp_level, answer_names_the_profile_at_our_level) {
  const auto& c = GetParam();
  std::string s = replace_all(std::string(kBase), "packetization-mode=1;profile-level-id=42e01f",
                              c.offered_fmtp);
  auto p = params();
  p.h264_level = c.level;
  auto a = answer_text(s, p);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->video.payload.profile_level_id, c.answered);
  const auto& got = a->video.payload.profile;
  EXPECT_EQ(got.profile, c.stream.profile);
  EXPECT_EQ(got.profile_idc, c.stream.profile_idc);
  EXPECT_EQ(got.profile_iop, c.stream.profile_iop);
  EXPECT_EQ(got.level_idc, c.stream.level_idc);
  rtc::Offer back = reread(*a);
  ASSERT_FALSE(back.media[0].payloads.empty());
  const auto written = back.media[0].payloads[0].param("profile-level-id");
  EXPECT_EQ(written.value_or(""), c.answered);
}

using P = rtc::H264Profile;
INSTANTIATE_TEST_SUITE_P(
    levels, rtc_sdp_level,
    testing::Values(LevelCase{"constrained_baseline_raised_to_4_2",
                              "packetization-mode=1;profile-level-id=42e01f",
                              0x2a,
                              "42e02a",
                              {P::constrained_baseline, 0x42, 0xe0, 0x2a}},
                    LevelCase{
                        "high_lowered_to_3_1",
                        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034",
                        0x1f,
                        "64001f",
                        {P::high, 0x64, 0x00, 0x1f}},
                    LevelCase{"constrained_high_flags_kept",
                              "packetization-mode=1;profile-level-id=640c1f",
                              0x20,
                              "640c20",
                              {P::constrained_high, 0x64, 0x0c, 0x20}},
                    LevelCase{"upper_case_offer_answered_in_lower_case",
                              "packetization-mode=1;profile-level-id=4D401F",
                              0x28,
                              "4d4028",
                              {P::main, 0x4d, 0x40, 0x28}},
                    // constraint_set3 beside level_idc 11 is level 1b; at our level it must go.
                    LevelCase{"level_1b_offer_loses_set3",
                              "packetization-mode=1;profile-level-id=42f00b",
                              0x1f,
                              "42e01f",
                              {P::constrained_baseline, 0x42, 0xe0, 0x1f}},
                    LevelCase{"no_profile_offered_none_answered",
                              "packetization-mode=1",
                              0x1f,
                              "",
                              {P::baseline, 0x42, 0x00, 0x1f}},
                    LevelCase{"without_our_level_the_offer_is_repeated",
                              "packetization-mode=1;profile-level-id=42E01F",
                              std::nullopt,
                              "42E01F",
                              {P::constrained_baseline, 0x42, 0xe0, 0x1f}}),
    [](const auto& info) { return info.param.name; });

TEST(rtc_sdp_answer, rtx_and_feedback_follow_the_chosen_payload) {
  std::string s(kBase);
  s = replace_all(s, "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\n",
                  "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=99\r\n"
                  "a=rtcp-fb:* nack\r\na=rtcp-fb:100 goog-remb\r\na=rtcp-fb:100 ccm  fir\r\n"
                  "a=rtcp-fb:100 transport-cc\r\n");
  auto a = answer_text(s);
  ASSERT_TRUE(a) << a.error();
  // apt names another payload, so there is no rtx; transport-cc without the extension is off.
  EXPECT_FALSE(a->video.payload.rtx_payload_type);
  EXPECT_FALSE(a->video.rtx_ssrc);
  EXPECT_EQ(a->video.payload.feedback, (rtc::RtcpFeedback{true, false, true, false}));
  rtc::Offer back = reread(*a);
  EXPECT_EQ(back.media[0].payloads.size(), 1u);
  EXPECT_EQ(back.media[0].payloads[0].feedback, (std::vector<std::string>{"nack", "ccm fir"}));
  EXPECT_EQ(a->sdp.find("ssrc-group"), std::string::npos);
}

TEST(rtc_sdp_answer, other_sections_are_rejected_in_place) {
  std::string s(kBase);
  s = replace_all(s, "a=group:BUNDLE v d", "a=group:BUNDLE a v v2 d");
  std::string audio =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\na=sendrecv\r\n"
      "a=rtpmap:111 opus/48000/2\r\n";
  std::string video2 =
      "m=video 9 UDP/TLS/RTP/SAVPF 100\r\nc=IN IP4 0.0.0.0\r\na=mid:v2\r\na=recvonly\r\n"
      "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=1\r\n";
  std::string app2 = "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d2\r\n";
  s = replace_all(s, "m=video", audio + "m=video");
  s = replace_all(s, "m=application", video2 + "m=application");
  s += app2;
  auto a = answer_text(s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->bundle, (std::vector<std::string>{"v", "d"}));
  rtc::Offer back = reread(*a);
  ASSERT_EQ(back.media.size(), 5u);
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& m : back.media) seen.emplace_back(m.mid, m.port);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                      {"a", 0}, {"v", 9}, {"v2", 0}, {"d", 9}, {"d2", 0}}));
  EXPECT_EQ(back.media[0].kind, "audio");
  EXPECT_EQ(back.media[0].formats, (std::vector<std::string>{"111"}));
  // The transport is the first accepted section in the group's order, not the rejected audio.
  EXPECT_EQ(back.media[1].candidates.size(), 1u);
}

TEST(rtc_sdp_answer, data_channel_first_in_the_bundle_carries_the_candidates) {
  std::string s(kBase);
  s = replace_all(s, "a=group:BUNDLE v d", "a=group:BUNDLE d v");
  s = replace_all(s, "a=mid:d\r\na=ice-ufrag:abcd", "a=mid:d\r\na=ice-ufrag:dddd");
  auto a = answer_text(s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->remote.ice.ufrag, "dddd");
  rtc::Offer back = reread(*a);
  EXPECT_TRUE(back.media[0].candidates.empty());
  EXPECT_EQ(back.media[1].candidates.size(), 1u);
}

TEST(rtc_sdp_answer, dtls_role_follows_the_offered_setup) {
  struct Case {
    std::string offered;  // empty: no a=setup at all
    rtc::Setup ours;
    rtc::DtlsRole role;
  };
  for (const auto& c : {Case{"actpass", rtc::Setup::active, rtc::DtlsRole::client},
                        Case{"passive", rtc::Setup::active, rtc::DtlsRole::client},
                        Case{"active", rtc::Setup::passive, rtc::DtlsRole::server},
                        Case{"", rtc::Setup::passive, rtc::DtlsRole::server}}) {
    std::string s = replace_all(std::string(kBase), "a=setup:actpass\r\n",
                                c.offered.empty() ? "" : "a=setup:" + c.offered + "\r\n");
    auto a = answer_text(s);
    ASSERT_TRUE(a) << c.offered << ": " << a.error();
    EXPECT_EQ(a->local_setup, c.ours) << c.offered;
    EXPECT_EQ(a->dtls_role, c.role) << c.offered;
    rtc::Offer back = reread(*a);
    EXPECT_EQ(back.media[0].setup, c.ours) << c.offered;
  }
}

TEST(rtc_sdp_answer, video_alone_needs_no_bundle) {
  std::string s(kBase);
  s = s.substr(0, s.find("m=application"));
  s = replace_all(s, "a=group:BUNDLE v d\r\n", "");
  auto a = answer_text(s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->application);
  EXPECT_TRUE(a->bundle.empty());
  EXPECT_EQ(a->sdp.find("a=group"), std::string::npos);
}

// Offers that must be refused with a clear text, and never crash.
struct BadCase {
  std::string name;
  std::string sdp;
  std::string error_part;
};

void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.name;
}

std::string edit(std::string_view from, std::string_view to) {
  return replace_all(std::string(kBase), from, to);
}

class rtc_sdp_refuse : public testing::TestWithParam<BadCase> {};

TEST_P(rtc_sdp_refuse, with_a_clear_error) {
  const auto& c = GetParam();
  auto a = answer_text(c.sdp);
  ASSERT_FALSE(a) << a->sdp;
  EXPECT_NE(a.error().find(c.error_part), std::string::npos) << a.error();
}

const std::string kFp =
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:"
    "FF\r\n";

INSTANTIATE_TEST_SUITE_P(
    offers, rtc_sdp_refuse,
    testing::Values(
        BadCase{"empty", "", "Failed to parse SDP: the text is empty"},
        BadCase{"blank_lines_only", "\r\n\n", "Failed to parse SDP: the text is empty"},
        BadCase{"json_instead", "{\"type\":\"offer\"}", "Failed to parse SDP: line 1"},
        BadCase{"no_version_first", std::string(kBase.substr(5)), "begins with \"v=0\""},
        BadCase{"garbage_line", edit("s=-\r\n", "s=-\r\nhello world\r\n"),
                "Failed to parse SDP: line 4: is not of the form"},
        BadCase{"unknown_line_type", edit("s=-\r\n", "s=-\r\nx=1\r\n"), "not an SDP line type"},
        BadCase{"nul_byte", edit("s=-", std::string("s=\0-", 4)), "control character 0x00"},
        BadCase{"bare_cr_inside", edit("s=-\r\n", "s=-\ra=x\r\n"), "control character 0x0d"},
        BadCase{"huge_line", edit("s=-", "s=" + std::string(5000, 'x')), "longer than 4096"},
        BadCase{"huge_text", std::string(kBase) + std::string(200000, '\n'), "more than"},
        BadCase{"no_origin", edit("o=- 1 1 IN IP4 0.0.0.0\r\n", ""), "no o= line"},
        BadCase{"second_version", edit("s=-\r\n", "s=-\r\nv=0\r\n"), "a second v= line"},
        BadCase{"bad_port", edit("m=video 9 ", "m=video 99999 "), "not a port number"},
        BadCase{"short_m_line", edit("m=video 9 UDP/TLS/RTP/SAVPF 100 101", "m=video 9"),
                "at least one format"},
        BadCase{"payload_type_not_number", edit("SAVPF 100 101", "SAVPF 100 abc"),
                "not a number from 0 to 127"},
        BadCase{"payload_type_listed_twice", edit("SAVPF 100 101", "SAVPF 100 100"), "twice"},
        BadCase{"no_ice_credentials",
                replace_all(replace_all(std::string(kBase), "a=ice-ufrag:abcd\r\n", ""),
                            "a=ice-pwd:abcdefghijklmnopqrstuv\r\n", ""),
                "no ICE credentials"},
        BadCase{"ufrag_without_pwd",
                replace_all(std::string(kBase), "a=ice-pwd:abcdefghijklmnopqrstuv\r\n", ""),
                "no ICE credentials"},
        BadCase{"short_ufrag", edit("a=ice-ufrag:abcd", "a=ice-ufrag:ab"), "a=ice-ufrag must be"},
        BadCase{"bad_pwd_chars",
                edit("a=ice-pwd:abcdefghijklmnopqrstuv", "a=ice-pwd:abcdefghij klmnopqrstuvw"),
                "a=ice-pwd must be"},
        BadCase{"no_fingerprint", edit(kFp, ""), "no DTLS fingerprint"},
        BadCase{"fingerprint_not_hex", edit("00:11:22", "0G:11:22"), "not hex pairs"},
        BadCase{"fingerprint_wrong_length", edit(":EE:FF\r\n", ":EE\r\n"),
                "31 bytes instead of 32"},
        BadCase{"fingerprint_unknown_hash_only", edit("sha-256 ", "blake-9 "),
                "hash function we know"},
        BadCase{"setup_holdconn", edit("a=setup:actpass", "a=setup:holdconn"), "holdconn"},
        BadCase{"setup_unknown", edit("a=setup:actpass", "a=setup:maybe"), "is not actpass"},
        BadCase{"duplicate_mid", edit("a=mid:d", "a=mid:v"), "share the mid \"v\""},
        BadCase{"bundle_unknown_mid", edit("BUNDLE v d", "BUNDLE v d x"), "no section has"},
        BadCase{"mid_with_blank", edit("a=mid:v\r\n", "a=mid:v w\r\n"), "a=mid must be"},
        BadCase{"video_sendonly_only", edit("a=recvonly", "a=sendonly"),
                "no video section it can receive"},
        BadCase{"video_port_zero", edit("m=video 9 ", "m=video 0 "), "no video section"},
        BadCase{"audio_only",
                edit("m=video 9 UDP/TLS/RTP/SAVPF 100 101", "m=audio 9 UDP/TLS/RTP/SAVPF 100 101"),
                "no video section"},
        BadCase{"no_rtcp_mux", edit("a=rtcp-mux\r\n", ""), "a=rtcp-mux"},
        BadCase{"not_bundled", edit("a=group:BUNDLE v d\r\n", ""), "does not bundle"},
        BadCase{"data_outside_video_bundle",
                edit("a=group:BUNDLE v d\r\n", "a=group:BUNDLE v\r\na=group:BUNDLE d\r\n"),
                "does not bundle"},
        BadCase{"bad_extmap", edit("a=rtcp-mux\r\n", "a=rtcp-mux\r\na=extmap:0 urn:x\r\n"),
                "a=extmap id"},
        BadCase{"bad_sctp_port", edit("a=sctp-port:5000", "a=sctp-port:five"), "not a port number"},
        BadCase{"no_media", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
                "no media sections"}),
    [](const auto& info) { return info.param.name; });

TEST(rtc_sdp_answer, refuses_our_own_bad_parameters) {
  struct Case {
    std::string name;
    void (*change)(rtc::AnswerParams&);
  };
  for (const auto& c : std::vector<Case>{
           {"candidate_with_line_break",
            [](rtc::AnswerParams& p) {
              p.candidates = {"candidate:1 1 udp 1 127.0.0.1 1 typ host\r\na=setup:passive"};
            }},
           {"not_a_candidate", [](rtc::AnswerParams& p) { p.candidates = {"a=setup:passive"}; }},
           {"cname_with_blank", [](rtc::AnswerParams& p) { p.cname = "a b"; }},
           {"empty_track", [](rtc::AnswerParams& p) { p.track_id.clear(); }},
           {"short_pwd", [](rtc::AnswerParams& p) { p.ice.pwd = "short"; }},
           {"no_fingerprint", [](rtc::AnswerParams& p) { p.fingerprint.value.clear(); }},
           {"rtx_without_ssrc", [](rtc::AnswerParams& p) { p.rtx_ssrc.reset(); }},
       }) {
    auto p = params();
    c.change(p);
    auto a = answer_text(kBase, p);
    EXPECT_FALSE(a) << c.name << "\n" << (a ? a->sdp : "");
  }
  // A trailing line ending and an a= prefix are tidied rather than refused.
  auto p = params();
  p.candidates = {"a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n"};
  auto a = answer_text(kBase, p);
  ASSERT_TRUE(a) << a.error();
  EXPECT_NE(a->sdp.find("\r\na=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n"
                        "a=end-of-candidates\r\n"),
            std::string::npos);
}

TEST(rtc_sdp_parse, fingerprint_round_trip) {
  auto fp = rtc::parse_fingerprint("SHA-256 0a:BC:" + std::string("00:") + std::string(87, 'x'));
  EXPECT_FALSE(fp);
  rtc::Fingerprint f{"sha-1", rtc::Bytes{0x0a, 0xbc, 0,  1,  2,  3,  4,  5,  6,  7,
                                         8,    9,    10, 11, 12, 13, 14, 15, 16, 255}};
  auto back = rtc::parse_fingerprint(rtc::format_fingerprint(f));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, f);
  EXPECT_TRUE(rtc::format_fingerprint(f).starts_with("sha-1 0A:BC:00:01:"));
  EXPECT_FALSE(rtc::parse_fingerprint("sha-256 AB:"));
  EXPECT_FALSE(rtc::parse_fingerprint("sha-256 ABC"));
  EXPECT_FALSE(rtc::parse_fingerprint("sha-256"));
}

TEST(rtc_sdp_parse, profile_level_ids) {
  struct Case {
    const char* text;
    std::optional<rtc::H264Profile> profile;
  };
  using P = rtc::H264Profile;
  for (const auto& c :
       {Case{"42e01f", P::constrained_baseline}, Case{"42001f", P::baseline},
        Case{"42c01f", P::constrained_baseline}, Case{"4d001f", P::main},
        Case{"4d801f", P::constrained_baseline}, Case{"58c01f", P::constrained_baseline},
        Case{"58801f", P::baseline}, Case{"58001f", P::extended}, Case{"64001f", P::high},
        Case{"640c1f", P::constrained_high}, Case{"640c34", P::constrained_high},
        Case{"64401f", std::nullopt}, Case{"f4001f", std::nullopt}, Case{"42e01", std::nullopt},
        Case{"42e01g", std::nullopt}, Case{"+2e01f", std::nullopt},
        Case{"42e0 1f", std::nullopt}}) {
    auto p = rtc::parse_profile_level_id(c.text);
    EXPECT_EQ(p.has_value(), c.profile.has_value()) << c.text;
    if (p && c.profile) {
      EXPECT_EQ(p->profile, *c.profile) << c.text;
    }
  }
  auto p = rtc::parse_profile_level_id("42E034");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->level_idc, 0x34);
}

// Every prefix and every single-byte corruption of a real offer is either read or refused;
// the sanitizers turn any out-of-bounds read into a failure here.
TEST(rtc_sdp_parse, truncated_and_corrupted_offers_never_crash) {
  std::string text = read_fixture("chromium-offer.sdp");
  ASSERT_FALSE(text.empty());
  for (std::size_t n = 0; n <= text.size(); ++n) {
    auto offer = rtc::parse_offer(std::string_view(text).substr(0, n));
    if (offer) (void)rtc::answer(*offer, params());
  }
  const std::string swaps = std::string(":= /\r\n\0x9", 9);
  for (std::size_t i = 0; i < text.size(); i += 7) {
    std::string bad = text;
    bad[i] = swaps[i % swaps.size()];
    auto offer = rtc::parse_offer(bad);
    if (offer) (void)rtc::answer(*offer, params());
  }
}

// Thousands of wildcard feedback lines over a full payload list: merging each into every
// payload must not take quadratic time, and the ones we act on still count when they come first.
TEST(rtc_sdp_parse, floods_of_feedback_lines_are_bounded) {
  std::string formats, payloads;
  for (int pt = 0; pt < 128; ++pt) {
    formats += " " + std::to_string(pt);
    payloads += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\na=fmtp:" + std::to_string(pt) +
                " packetization-mode=1\r\n";
  }
  std::string flood = "a=rtcp-fb:* nack\r\n";
  for (int i = 0; flood.size() < 100000; ++i) flood += "a=rtcp-fb:* x" + std::to_string(i) + "\r\n";
  std::string s = replace_all(std::string(kBase), "SAVPF 100 101", "SAVPF" + formats);
  s = replace_all(s,
                  "a=rtpmap:100 H264/90000\r\n"
                  "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f\r\n"
                  "a=rtpmap:101 rtx/90000\r\n"
                  "a=fmtp:101 apt=100\r\n",
                  payloads + flood);
  auto offer = rtc::parse_offer(s);
  ASSERT_TRUE(offer) << offer.error();
  for (const auto& p : offer->media[0].payloads) EXPECT_LE(p.feedback.size(), 32u);
  auto a = rtc::answer(*offer, params());
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->video.payload.feedback.nack);
}

// aiortc as the viewer: it makes the offer, we answer, it must accept the answer.
std::optional<std::string> run_aiortc_round(bool with_audio, std::string& error) {
  const char* script = R"PY(
import asyncio, sys
from aiortc import RTCPeerConnection, RTCSessionDescription
async def main():
    pc = RTCPeerConnection()
    if sys.argv[1] == "audio":
        pc.addTransceiver("audio", direction="recvonly")
    pc.addTransceiver("video", direction="recvonly")
    pc.createDataChannel("input")
    pc.createDataChannel("tick")
    await pc.setLocalDescription(await pc.createOffer())
    sys.stdout.write(pc.localDescription.sdp + "END-OFFER\n")
    sys.stdout.flush()
    answer = sys.stdin.read()
    try:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        dirs = ",".join(str(t.currentDirection) for t in pc.getTransceivers())
        print("OK " + dirs + " " + str(pc.sctp is not None))
    except Exception as e:
        print("REFUSED " + repr(e))
    await pc.close()
asyncio.run(main())
)PY";
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // aiortc complains about its own cancelled tasks when closing; only stdout is the verdict.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    close(to_child[1]);
    close(from_child[0]);
    execl("/usr/bin/python3", "python3", "-c", script, with_audio ? "audio" : "plain", nullptr);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::string out;
  char buf[4096];
  auto read_more = [&] {
    ssize_t n = read(from_child[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  while (out.find("END-OFFER\n") == std::string::npos && read_more()) {
  }
  std::string offer = out.substr(0, out.find("END-OFFER\n"));
  std::string reply;
  auto parsed = rtc::parse_offer(offer);
  if (!parsed) {
    error = parsed.error();
  } else if (auto a = rtc::answer(*parsed, params())) {
    reply = a->sdp;
  } else {
    error = a.error();
  }
  for (std::size_t done = 0; done < reply.size();) {
    ssize_t n = write(to_child[1], reply.data() + done, reply.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(to_child[1]);
  out.clear();
  while (read_more()) {
  }
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(rtc_sdp_aiortc, accepts_our_answer) {
  if (std::system("/usr/bin/python3 -c 'import aiortc' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "aiortc cannot be imported by /usr/bin/python3";
  struct Case {
    bool audio;
    std::string expected;
  };
  for (const auto& c : {Case{false, "OK recvonly True"}, Case{true, "OK inactive,recvonly True"}}) {
    std::string error;
    auto out = run_aiortc_round(c.audio, error);
    ASSERT_TRUE(out);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(out->starts_with(c.expected)) << *out;
  }
}

}  // namespace
