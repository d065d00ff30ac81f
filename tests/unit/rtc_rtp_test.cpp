// RTP packets against RFC 3550's layout, RTX (RFC 4588), the send history, and the video
// sender driven the way the peer loop drives it: frames in, packets out, RTCP back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/video_sender.hpp"

namespace {

using rtc::Bytes;
using rtc::ByteView;
namespace rtp = rtc::rtp;
namespace rtcp = rtc::rtcp;
using namespace std::chrono_literals;

TEST(rtc_rtp_packet, layout_of_a_written_packet) {
  rtp::Header h;
  h.payload_type = 102;
  h.marker = true;
  h.sequence = 0x1234;
  h.timestamp = 0xdeadbeef;
  h.ssrc = 0x01020304;
  h.extensions = {{3, {0xaa, 0xbb}}};
  auto p = rtp::write_packet(h, Bytes{9, 8, 7});
  ASSERT_TRUE(p.has_value());
  const Bytes expected = {
      0x90, 0x80 | 102, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef,
      1,    2,          3,    4,    0xbe, 0xde, 0x00, 0x01,  // one-byte extensions, one word
      0x31, 0xaa,       0xbb, 0x00,                          // id 3, two bytes, padding
      9,    8,          7};
  EXPECT_EQ(*p, expected);
}

TEST(rtc_rtp_packet, written_headers_read_back) {
  const std::vector<rtp::Header> headers = {
      {96, false, 0, 0, 1, {}, {}},
      {127, true, 65535, 0xffffffff, 0xffffffff, {}, {}},
      {100, false, 7, 90000, 5, {11, 12}, {}},
      {100, true, 8, 90000, 5, {}, {{1, {0, 0}}}},
      {100, true, 9, 1, 5, {}, {{14, Bytes(16, 0x77)}, {2, {1}}, {5, {1, 2, 3}}}},
  };
  const Bytes payload = {1, 2, 3, 4, 5};
  for (const auto& h : headers) {
    auto written = rtp::write_packet(h, payload);
    ASSERT_TRUE(written.has_value());
    auto parsed = rtp::parse_packet(*written);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->header, h);
    EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), payload);
  }
}

TEST(rtc_rtp_packet, unwritable_headers) {
  std::vector<rtp::Header> headers(5);
  headers[0].payload_type = 128;
  headers[1].extensions = {{0, {1}}};
  headers[2].extensions = {{15, {1}}};
  headers[3].extensions = {{1, {}}};
  headers[4].extensions = {{1, Bytes(17, 0)}};
  for (std::size_t i = 0; i < headers.size(); ++i) {
    EXPECT_FALSE(rtp::write_packet(headers[i], Bytes{1}).has_value()) << i;
  }
}

TEST(rtc_rtp_packet, malformed_packets_refused) {
  const Bytes base = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto edit = [&](std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes,
                  Bytes extra = {}) {
    Bytes b = base;
    b.insert(b.end(), extra.begin(), extra.end());
    for (auto [at, v] : changes) b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes packet;
  };
  const std::vector<Case> cases = {
      {"shorter than the header", Bytes(base.begin(), base.begin() + 11)},
      {"version 1", edit({{0, 0x40}})},
      {"CSRCs past the end", edit({{0, 0x81}})},
      {"extension header past the end", edit({{0, 0x90}})},
      {"extension words past the end", edit({{0, 0x90}}, {0xbe, 0xde, 0, 2, 0x10, 1, 0, 0})},
      {"extension element past its block", edit({{0, 0x90}}, {0xbe, 0xde, 0, 1, 0x13, 1, 2, 3})},
      {"padding past the payload", edit({{0, 0xa0}}, {1, 2, 9})},
      {"padding of zero", edit({{0, 0xa0}}, {1, 2, 0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(rtp::parse_packet(c.packet).has_value()) << c.name;
}

TEST(rtc_rtp_packet, padding_and_two_byte_extensions_read) {
  const Bytes p = {0xb0, 96,   0, 1, 0, 0, 0, 1, 0,    0,    0, 1,
                   0x10, 0x00, 0, 1, 7, 2, 5, 6, 0xaa, 0xbb, 0, 3};
  auto parsed = rtp::parse_packet(p);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->header.extensions, (std::vector<rtp::Extension>{{7, {5, 6}}}));
  EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), (Bytes{0xaa}));
}

TEST(rtc_rtp_packet, extension_stamped_in_place) {
  rtp::Header h;
  h.extensions = {{2, {0xff}}, {5, {0, 0}}};
  auto p = rtp::write_packet(h, Bytes{1, 2, 3});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(rtp::set_extension(*p, 5, Bytes{0x12, 0x34}));
  EXPECT_FALSE(rtp::set_extension(*p, 5, Bytes{0x12}));  // length differs
  EXPECT_FALSE(rtp::set_extension(*p, 6, Bytes{1, 2}));  // absent
  auto parsed = rtp::parse_packet(*p);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->header.extensions,
            (std::vector<rtp::Extension>{{2, {0xff}}, {5, {0x12, 0x34}}}));
  EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), (Bytes{1, 2, 3}));

  auto plain = rtp::write_packet(rtp::Header{}, Bytes{1});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(rtp::set_extension(*plain, 5, Bytes{0, 0}));
}

TEST(rtc_rtp_packet, rtx_carries_the_original_sequence_number) {
  rtp::Header h{96, true, 0xabcd, 123456, 0x11111111, {}, {{3, {9, 9}}}};
  auto original = rtp::write_packet(h, Bytes{1, 2, 3});
  ASSERT_TRUE(original.has_value());
  auto rtx = rtp::make_rtx(*original, 97, 0x22222222, 500);
  ASSERT_TRUE(rtx.has_value());
  auto parsed = rtp::parse_packet(*rtx);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->header, (rtp::Header{97, true, 500, 123456, 0x22222222, {}, {{3, {9, 9}}}}));
  EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), (Bytes{0xab, 0xcd, 1, 2, 3}));
}

TEST(rtc_rtp_history, bounded_by_count_and_age) {
  struct Case {
    const char* name;
    std::size_t max_packets;
    std::uint64_t max_age;
    std::uint16_t first;
    int count;
    std::uint64_t ticks_apart;
    std::vector<std::uint16_t> present;
    std::vector<std::uint16_t> absent;
  };
  const std::vector<Case> cases = {
      {"all kept", 100, 90000, 10, 5, 0, {10, 11, 12, 13, 14}, {9, 15}},
      {"across the wrap", 100, 90000, 65534, 4, 0, {65534, 65535, 0, 1}, {65533, 2}},
      {"count bound", 3, 90000, 0, 5, 0, {2, 3, 4}, {0, 1}},
      {"age bound", 100, 2000, 0, 5, 1000, {2, 3, 4}, {0, 1}},
  };
  for (const auto& c : cases) {
    rtp::SendHistory history;
    history.max_packets = c.max_packets;
    history.max_age = c.max_age;
    for (int i = 0; i < c.count; ++i) {
      const auto seq = static_cast<std::uint16_t>(c.first + i);
      history.store(seq, static_cast<std::uint64_t>(i) * c.ticks_apart, Bytes{std::uint8_t(i)});
    }
    for (auto s : c.present) {
      auto* e = history.find(s);
      ASSERT_NE(e, nullptr) << c.name << " " << s;
      EXPECT_EQ(e->sequence, s) << c.name;
    }
    for (auto s : c.absent) EXPECT_EQ(history.find(s), nullptr) << c.name << " " << s;
  }
}

TEST(rtc_rtp_history, a_gap_starts_afresh) {
  rtp::SendHistory history;
  history.store(1, 0, Bytes{1});
  history.store(2, 0, Bytes{2});
  history.store(9, 0, Bytes{9});
  EXPECT_EQ(history.find(1), nullptr);
  ASSERT_NE(history.find(9), nullptr);
  EXPECT_EQ(history.find(9)->packet, Bytes{9});
}

// --- the video sender ---

constexpr std::uint32_t kSsrc = 0x11111111;
constexpr std::uint32_t kRtxSsrc = 0x22222222;
constexpr std::uint32_t kPeer = 0x33333333;

rtc::VideoSenderConfig config(bool with_rtx) {
  rtc::VideoSenderConfig c;
  c.ssrc = kSsrc;
  c.payload_type = 102;
  c.first_sequence = 65530;
  c.timestamp_offset = 0xfffffff0;
  if (with_rtx) c.rtx = rtc::RtxConfig{kRtxSsrc, 103, 40000};
  c.max_payload = 1000;
  c.cname = "plovrane";
  c.extensions = {{4, {0, 0}}};
  return c;
}

Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes b = {0, 0, 0, 1, header};
  for (std::size_t i = 1; i < size; ++i) b.push_back(static_cast<std::uint8_t>(i * 13 + 5));
  return b;
}

Bytes keyframe(std::size_t idr_size = 5000) {
  Bytes au = nal(0x67, 10);
  for (auto part : {nal(0x68, 4), nal(0x65, idr_size)})
    au.insert(au.end(), part.begin(), part.end());
  return au;
}

std::vector<rtp::Header> drain(rtc::VideoSender& s, std::vector<Bytes>* raw = nullptr) {
  std::vector<rtp::Header> out;
  while (auto p = s.poll_packet()) {
    auto parsed = rtp::parse_packet(*p);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) continue;
    EXPECT_LE(parsed->payload.size(), s.config.max_payload);
    out.push_back(parsed->header);
    if (raw) raw->push_back(*p);
  }
  return out;
}

Bytes nack(std::uint32_t media, std::vector<std::uint16_t> lost) {
  Bytes d;
  rtcp::append(d, rtcp::Nack{kPeer, media, std::move(lost)});
  return d;
}

const rtcp::WallClock kWall = rtcp::WallClock{} + std::chrono::seconds(1'700'000'000);
const rtc::Instant kStart = rtc::Instant{} + 1000s;

TEST(rtc_rtp_sender, frames_become_numbered_packets) {
  rtc::VideoSender s(config(false));
  ASSERT_TRUE(s.write(kWall, 0, keyframe()).has_value());
  ASSERT_TRUE(s.write(kWall + 33ms, 3000, nal(0x41, 200)).has_value());
  auto headers = drain(s);
  ASSERT_GE(headers.size(), 4u);
  std::uint16_t expected_seq = 65530;
  std::size_t frame_end = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& h = headers[i];
    EXPECT_EQ(h.sequence, expected_seq++) << i;
    EXPECT_EQ(h.ssrc, kSsrc);
    EXPECT_EQ(h.payload_type, 102);
    EXPECT_EQ(h.extensions, (std::vector<rtp::Extension>{{4, {0, 0}}}));
    const bool last_of_first = h.timestamp == 0xfffffff0u && h.marker;
    if (last_of_first) frame_end = i;
    EXPECT_TRUE(h.timestamp == 0xfffffff0u || h.timestamp == 3000u - 16) << i;
  }
  // The second frame is one packet, its timestamp wrapped past 2^32, with the marker.
  EXPECT_EQ(frame_end, headers.size() - 2);
  EXPECT_TRUE(headers.back().marker);
  EXPECT_EQ(headers.back().timestamp, 3000u - 16);
  for (std::size_t i = 0; i < frame_end; ++i) EXPECT_FALSE(headers[i].marker) << i;
  EXPECT_EQ(s.stats.frames_sent, 2u);
  EXPECT_EQ(s.stats.packets_sent, headers.size());
}

TEST(rtc_rtp_sender, refused_frame_changes_nothing) {
  rtc::VideoSender s(config(false));
  ASSERT_TRUE(s.write(kWall, 0, keyframe()).has_value());
  drain(s);
  const auto next = s.next_sequence;
  Bytes broken = nal(0x67, 12);  // a new SPS, then a unit that cannot be sent
  Bytes bad = nal(0x7c, 5);
  broken.insert(broken.end(), bad.begin(), bad.end());
  EXPECT_FALSE(s.write(kWall, 3000, broken).has_value());
  EXPECT_FALSE(s.write(kWall, 3000, {}).has_value());
  EXPECT_FALSE(s.poll_packet().has_value());
  EXPECT_EQ(s.next_sequence, next);
  // The IDR that follows is preceded by the SPS of the stream, not the refused frame's.
  ASSERT_TRUE(s.write(kWall, 6000, nal(0x65, 50)).has_value());
  std::vector<Bytes> raw;
  drain(s, &raw);
  ASSERT_EQ(raw.size(), 2u);
  auto stap = rtp::parse_packet(raw[0]);
  ASSERT_TRUE(stap.has_value());
  Bytes sps = nal(0x67, 10);
  EXPECT_EQ(Bytes(stap->payload.begin() + 3, stap->payload.begin() + 3 + 10),
            Bytes(sps.begin() + 4, sps.end()));
}

struct NackCase {
  const char* name;
  bool rtx;
  std::uint32_t media;
  std::vector<std::uint16_t> lost;
  std::vector<std::uint16_t> resent;  // original sequence numbers, in order
};

TEST(rtc_rtp_sender, nacked_packets_are_resent) {
  // The key frame is packets 65530.. (7 packets: STAP-A and 6 fragments); 65530 to 0.
  const std::vector<NackCase> cases = {
      {"plain", false, kSsrc, {65531, 65535}, {65531, 65535}},
      {"rtx", true, kSsrc, {65531, 0}, {65531, 0}},
      {"other SSRC ignored", true, kRtxSsrc, {65531}, {}},
      {"never sent", true, kSsrc, {1, 20}, {}},
      {"twice in one message", false, kSsrc, {65532, 65532}, {65532}},
  };
  for (const auto& c : cases) {
    rtc::VideoSender s(config(c.rtx));
    ASSERT_TRUE(s.write(kWall, 0, keyframe()).has_value());
    std::vector<Bytes> originals;
    auto sent = drain(s, &originals);
    ASSERT_EQ(sent.size(), 7u) << c.name;
    auto events = s.handle_rtcp(kStart, nack(c.media, c.lost));
    ASSERT_TRUE(events.has_value()) << c.name;
    std::vector<Bytes> raw;
    auto resent = drain(s, &raw);
    ASSERT_EQ(resent.size(), c.resent.size()) << c.name;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const Bytes& original = originals[static_cast<std::uint16_t>(c.resent[i] - 65530)];
      if (!c.rtx) {
        EXPECT_EQ(raw[i], original) << c.name;
        continue;
      }
      auto rtx = rtp::parse_packet(raw[i]);
      auto orig = rtp::parse_packet(original);
      ASSERT_TRUE(rtx && orig);
      EXPECT_EQ(rtx->header.ssrc, kRtxSsrc) << c.name;
      EXPECT_EQ(rtx->header.payload_type, 103) << c.name;
      EXPECT_EQ(rtx->header.sequence, 40000 + i) << c.name;
      EXPECT_EQ(rtx->header.timestamp, orig->header.timestamp) << c.name;
      EXPECT_EQ(rtx->header.marker, orig->header.marker) << c.name;
      Bytes expected = {static_cast<std::uint8_t>(c.resent[i] >> 8),
                        static_cast<std::uint8_t>(c.resent[i])};
      expected.insert(expected.end(), orig->payload.begin(), orig->payload.end());
      EXPECT_EQ(Bytes(rtx->payload.begin(), rtx->payload.end()), expected) << c.name;
    }
    EXPECT_EQ(s.stats.retransmitted_packets, c.resent.size()) << c.name;
    EXPECT_EQ(s.stats.nack_count, c.media == kSsrc ? 1u : 0u) << c.name;
  }
}

TEST(rtc_rtp_sender, probe_padding_is_padding_only_on_the_rtx_stream) {
  rtc::VideoSender plain(config(false));
  ASSERT_TRUE(plain.write(kWall, 0, keyframe()).has_value());
  (void)drain(plain);
  EXPECT_FALSE(plain.padding_packet().has_value()) << "no RTX: nothing the viewer would skip";

  rtc::VideoSender s(config(true));
  EXPECT_FALSE(s.padding_packet().has_value()) << "nothing sent yet";
  ASSERT_TRUE(s.write(kWall, 3000, keyframe()).has_value());
  (void)drain(s);
  for (int i = 0; i < 3; ++i) {
    auto p = s.padding_packet();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)[0] & 0x20, 0x20) << "the padding bit";
    auto parsed = rtp::parse_packet(*p);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->header.ssrc, kRtxSsrc);
    EXPECT_EQ(parsed->header.payload_type, 103);
    EXPECT_EQ(parsed->header.sequence, 40000 + i);
    EXPECT_EQ(parsed->header.timestamp, static_cast<std::uint32_t>(0xfffffff0u + 3000));
    EXPECT_EQ(parsed->header.padding, 255);
    EXPECT_TRUE(parsed->payload.empty());
    // Carries the extension block, so the transport can number it.
    EXPECT_EQ(parsed->header.extensions.size(), 1u);
  }
  EXPECT_EQ(s.stats.padding_packets, 3u);
  EXPECT_EQ(s.stats.retransmitted_packets, 0u);
  // Retransmissions that follow still count on from the padding's sequence numbers.
  ASSERT_TRUE(s.handle_rtcp(kStart, nack(kSsrc, {65531})).has_value());
  const auto resent = drain(s);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].sequence, 40003);
}

TEST(rtc_rtp_sender, retransmissions_are_held_to_their_budget_over_a_second) {
  const std::vector<std::uint16_t> fragments = {65531, 65532, 65533, 65534, 65535, 0};
  // The size of each resent fragment, with no limit.
  rtc::VideoSender unlimited(config(true));
  ASSERT_TRUE(unlimited.write(kWall, 0, keyframe()).has_value());
  (void)drain(unlimited);
  ASSERT_TRUE(unlimited.handle_rtcp(kStart, nack(kSsrc, fragments)).has_value());
  std::vector<Bytes> raw;
  (void)drain(unlimited, &raw);
  ASSERT_EQ(raw.size(), 6u);

  rtc::VideoSender s(config(true));
  s.retransmission_limit = (raw[0].size() + raw[1].size() + raw[2].size()) * 8;
  ASSERT_TRUE(s.write(kWall, 0, keyframe()).has_value());
  (void)drain(s);
  const std::vector<std::uint16_t> rest(fragments.begin() + 3, fragments.end());
  struct Step {
    std::chrono::milliseconds at;
    std::vector<std::uint16_t> nacked;
    std::size_t resent;
  };
  // Three fit the second's budget; the rest wait until it has passed.
  for (const auto& step : {Step{0ms, fragments, 3}, Step{500ms, rest, 0}, Step{1000ms, rest, 3}}) {
    ASSERT_TRUE(s.handle_rtcp(kStart + step.at, nack(kSsrc, step.nacked)).has_value());
    EXPECT_EQ(drain(s).size(), step.resent) << step.at.count();
  }
  EXPECT_EQ(s.stats.retransmitted_packets, 6u);
  EXPECT_EQ(s.stats.retransmissions_over_budget, 6u);
}

TEST(rtc_rtp_sender, evicted_packets_are_not_resent) {
  auto c = config(true);
  c.history_packets = 4;
  rtc::VideoSender s(c);
  ASSERT_TRUE(s.write(kWall, 0, keyframe()).has_value());
  drain(s);
  ASSERT_TRUE(s.handle_rtcp(kStart, nack(kSsrc, {65530, 65532, 65533, 0})).has_value());
  auto resent = drain(s);
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(s.stats.nacked_packets, 4u);
}

TEST(rtc_rtp_sender, a_repeated_nack_waits_for_the_round_trip) {
  rtc::VideoSender s(config(false));
  ASSERT_TRUE(s.write(kWall, 0, keyframe()).has_value());
  drain(s);
  ASSERT_TRUE(s.handle_rtcp(kStart, nack(kSsrc, {65531})).has_value());
  EXPECT_EQ(drain(s).size(), 1u);
  ASSERT_TRUE(s.handle_rtcp(kStart + 10ms, nack(kSsrc, {65531})).has_value());
  EXPECT_EQ(drain(s).size(), 0u);
  ASSERT_TRUE(s.handle_rtcp(kStart + 150ms, nack(kSsrc, {65531})).has_value());
  EXPECT_EQ(drain(s).size(), 1u);
}

TEST(rtc_rtp_sender, retransmissions_go_ahead_of_new_media) {
  rtc::VideoSender s(config(true));
  ASSERT_TRUE(s.write(kWall, 0, keyframe()).has_value());
  drain(s);
  ASSERT_TRUE(s.write(kWall + 33ms, 3000, nal(0x41, 100)).has_value());
  ASSERT_TRUE(s.handle_rtcp(kStart, nack(kSsrc, {65533})).has_value());
  auto headers = drain(s);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].ssrc, kRtxSsrc);
  EXPECT_EQ(headers[1].ssrc, kSsrc);
}

TEST(rtc_rtp_sender, keyframe_requests) {
  auto pli = [](std::uint32_t media) {
    Bytes d;
    rtcp::append(d, rtcp::Pli{kPeer, media});
    return d;
  };
  auto fir = [](std::uint32_t ssrc, std::uint8_t seq) {
    Bytes d;
    rtcp::append(d, rtcp::Fir{kPeer, {{ssrc, seq}}});
    return d;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    std::vector<rtc::KeyFrameMethod> requests;
    std::uint64_t plis;
    std::uint64_t firs;
  };
  using enum rtc::KeyFrameMethod;
  const std::vector<Case> cases = {
      {"PLI", {pli(kSsrc)}, {Pli}, 1, 0},
      {"PLI for another stream", {pli(kRtxSsrc)}, {}, 0, 0},
      {"FIR", {fir(kSsrc, 1)}, {Fir}, 0, 1},
      {"FIR repeated with its sequence number", {fir(kSsrc, 1), fir(kSsrc, 1)}, {Fir}, 0, 1},
      {"two FIRs", {fir(kSsrc, 1), fir(kSsrc, 2)}, {Fir, Fir}, 0, 2},
      {"FIR for another stream", {fir(kPeer, 1)}, {}, 0, 0},
      {"PLI twice", {pli(kSsrc), pli(kSsrc)}, {Pli, Pli}, 2, 0},
  };
  for (const auto& c : cases) {
    rtc::VideoSender s(config(true));
    std::vector<rtc::KeyFrameMethod> requests;
    for (const auto& d : c.datagrams) {
      auto events = s.handle_rtcp(kStart, d);
      ASSERT_TRUE(events.has_value()) << c.name;
      for (const auto& e : *events) {
        if (auto* k = std::get_if<rtc::KeyFrameRequest>(&e)) requests.push_back(k->method);
      }
    }
    EXPECT_EQ(requests, c.requests) << c.name;
    EXPECT_EQ(s.stats.pli_count, c.plis) << c.name;
    EXPECT_EQ(s.stats.fir_count, c.firs) << c.name;
  }
}

TEST(rtc_rtp_sender, sender_report_before_and_after_media) {
  rtc::VideoSender s(config(false));
  auto before = rtcp::parse(s.build_sender_report(kWall, kStart));
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 2u);
  EXPECT_EQ((*before)[0], (rtcp::Packet{rtcp::ReceiverReport{kSsrc, {}}}));
  EXPECT_EQ((*before)[1], (rtcp::Packet{rtcp::SourceDescription{{{kSsrc, "plovrane"}}}}));

  ASSERT_TRUE(s.write(kWall, 9000, keyframe()).has_value());
  std::uint64_t payload_octets = 0;
  std::uint32_t packets = 0;
  while (auto p = s.poll_packet()) {
    payload_octets += rtp::parse_packet(*p)->payload.size();
    ++packets;
  }
  auto after = rtcp::parse(s.build_sender_report(kWall + 1500ms, kStart));
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 2u);
  const auto& sr = std::get<rtcp::SenderReport>((*after)[0]);
  EXPECT_EQ(sr.ssrc, kSsrc);
  EXPECT_EQ(sr.ntp_time, rtcp::to_ntp(kWall + 1500ms));
  // 1.5 s after the frame at 9000 ticks, past the offset's wrap.
  EXPECT_EQ(sr.rtp_time, 0xfffffff0u + 9000u + 135000u);
  EXPECT_EQ(sr.packet_count, packets);
  EXPECT_EQ(sr.octet_count, payload_octets);
  EXPECT_EQ((*after)[1], (rtcp::Packet{rtcp::SourceDescription{{{kSsrc, "plovrane"}}}}));
}

TEST(rtc_rtp_sender, receiver_reports_give_loss_and_round_trip) {
  rtc::VideoSender s(config(false));
  ASSERT_TRUE(s.write(kWall, 0, keyframe()).has_value());
  drain(s);
  s.build_sender_report(kWall, kStart);
  const auto lsr = rtcp::compact_ntp(rtcp::to_ntp(kWall));
  struct Case {
    const char* name;
    std::uint32_t ssrc;
    std::uint32_t lsr;
    std::uint32_t dlsr;
    rtc::Instant arrival;
    std::optional<std::chrono::microseconds> rtt;
    bool counted;
  };
  // DLSR 0x8000 is half a second.
  const std::vector<Case> cases = {
      {"echoed report", kSsrc, lsr, 0x8000, kStart + 600ms, 100ms, true},
      {"no report echoed yet", kSsrc, 0, 0, kStart + 600ms, std::nullopt, true},
      {"unknown report", kSsrc, lsr + 1, 0x8000, kStart + 600ms, std::nullopt, true},
      {"delay beyond the elapsed time", kSsrc, lsr, 0x10000, kStart + 600ms, std::nullopt, true},
      {"block about another stream", kPeer, lsr, 0x8000, kStart + 600ms, std::nullopt, false},
  };
  for (const auto& c : cases) {
    rtc::VideoSender fresh = s;
    Bytes d;
    rtcp::append(d, rtcp::ReceiverReport{kPeer, {{c.ssrc, 64, 3, 70000, 90, c.lsr, c.dlsr}}});
    auto events = fresh.handle_rtcp(c.arrival, d);
    ASSERT_TRUE(events.has_value()) << c.name;
    EXPECT_EQ(fresh.stats.rtt, c.rtt) << c.name;
    if (!c.counted) {
      EXPECT_TRUE(events->empty()) << c.name;
      EXPECT_FALSE(fresh.stats.loss_fraction.has_value()) << c.name;
      continue;
    }
    ASSERT_EQ(events->size(), 1u) << c.name;
    EXPECT_EQ(std::get<rtc::ReportReceived>(events->front()).rtt, c.rtt) << c.name;
    EXPECT_EQ(fresh.stats.loss_fraction, 0.25) << c.name;
    EXPECT_EQ(fresh.stats.cumulative_lost, 3) << c.name;
    EXPECT_EQ(fresh.stats.jitter, 90u) << c.name;
  }
}

TEST(rtc_rtp_sender, malformed_rtcp_is_refused_and_counted) {
  rtc::VideoSender s(config(false));
  ASSERT_TRUE(s.write(kWall, 0, keyframe()).has_value());
  drain(s);
  Bytes d = nack(kSsrc, {65531});
  Bytes pli;
  rtcp::append(pli, rtcp::Pli{kPeer, kSsrc});
  d.insert(d.end(), pli.begin(), pli.end() - 1);  // the PLI cut short
  EXPECT_FALSE(s.handle_rtcp(kStart, d).has_value());
  EXPECT_EQ(s.stats.rtcp_malformed, 1u);
  EXPECT_EQ(s.stats.nack_count, 0u);
  EXPECT_FALSE(s.poll_packet().has_value());
}

TEST(rtc_rtp_sender, transport_feedback_passed_on) {
  rtc::VideoSender s(config(false));
  const Bytes twcc = {0x8f, 205, 0, 5, 0x33, 0x33, 0x33, 0x33, 0,    0,    0, 0,
                      0,    7,   0, 1, 0,    0,    1,    0,    0x20, 0x01, 4, 0};
  auto events = s.handle_rtcp(kStart, twcc);
  ASSERT_TRUE(events.has_value()) << events.error();
  ASSERT_EQ(events->size(), 1u);
  const auto& fb = std::get<rtcp::TransportWideFeedback>(events->front());
  EXPECT_EQ(fb.packets, (std::vector<rtcp::PacketArrival>{{7, 64'000 + 1000}}));
}

}  // namespace
