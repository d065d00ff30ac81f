// RTCP reading checked against datagrams laid out by hand from RFC 3550, 4585, 5104 and the
// transport-wide congestion control draft; hostile datagrams are refused without harm.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/rtcp.hpp"
#include "rtc/video_sender.hpp"

namespace {

using rtc::Bytes;
namespace rtcp = rtc::rtcp;

// A sender report from SSRC 0x11111111 with one report block about 0x22222222.
const Bytes kSenderReport = {
    0x81, 200,  0x00, 0x0c,                          // V=2 RC=1, SR, 12 words follow
    0x11, 0x11, 0x11, 0x11,                          // sender SSRC
    0xe0, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00,  // NTP
    0x00, 0x01, 0x00, 0x00,                          // RTP time
    0x00, 0x00, 0x00, 0x64,                          // packets
    0x00, 0x00, 0x10, 0x00,                          // octets
    0x22, 0x22, 0x22, 0x22,                          // block SSRC
    0x40, 0xff, 0xff, 0xfe,                          // fraction 64/256, cumulative -2
    0x00, 0x01, 0x02, 0x03,                          // highest sequence
    0x00, 0x00, 0x00, 0x2a,                          // jitter
    0xb7, 0x05, 0x20, 0x00,                          // LSR
    0x00, 0x05, 0x40, 0x00,                          // DLSR
};
// A receiver report with no report blocks: the count in the first byte is zero, and the length
// field counts the one word after the header word, which holds the reporter's SSRC.
const Bytes kEmptyReceiverReport = {0x80, 201, 0x00, 0x01, 0x33, 0x33, 0x33, 0x33};
// SDES with a CNAME "ab" and an unknown NAME item "x" before it.
const Bytes kSdes = {0x81, 202, 0x00, 0x03, 0x11, 0x11, 0x11, 0x11, 2, 1, 'x', 1, 2, 'a', 'b', 0};
// The one BYE source is followed by a length-prefixed reason, zero-filled to the next word; the
// parse test expects exactly the reason "ok" from it.
const Bytes kBye = {0x81, 203, 0x00, 0x02, 0x11, 0x11, 0x11, 0x11, 2, 'o', 'k', 0};
// NACK: PID 65534 with BLP bits 0 and 3: 65534, 65535, 2.
const Bytes kNack = {0x81, 205,  0x00, 0x03, 0x33, 0x33, 0x33, 0x33,
                     0x11, 0x11, 0x11, 0x11, 0xff, 0xfe, 0x00, 0x09};
// A PLI carries no FCI, only the sender and media SSRCs, so its length field counts those two
// words.
const Bytes kPli = {0x81, 206, 0x00, 0x02, 0x33, 0x33, 0x33, 0x33, 0x11, 0x11, 0x11, 0x11};
// FIR (FMT 4 per RFC 5104) leaves the media SSRC word zero, and each FCI entry gives the target
// SSRC, then a sequence number, then reserved bytes; the parse test reads back only that SSRC and
// sequence 7.
const Bytes kFir = {0x84, 206, 0x00, 0x04, 0x33, 0x33, 0x33, 0x33, 0, 0,
                    0,    0,   0x11, 0x11, 0x11, 0x11, 7,    0,    0, 0};
// REMB: 1 SSRC, exponent 3, mantissa 125000: 1 000 000 bit/s.
const Bytes kRemb = {0x8f, 206, 0x00, 0x05, 0x33, 0x33, 0x33, 0x33, 0,    0,    0,    0,
                     'R',  'E', 'M',  'B',  1,    0x0d, 0xe8, 0x48, 0x11, 0x11, 0x11, 0x11};
// APP and XR are recognised only to be passed over; the parse test expects a Skipped entry for
// each, holding its packet type.
const Bytes kApp = {0x80, 204, 0x00, 0x02, 0x11, 0x11, 0x11, 0x11, 'n', 'a', 'm', 'e'};
const Bytes kXr = {0x80, 207, 0x00, 0x01, 0x11, 0x11, 0x11, 0x11};
// The P bit is set and the final byte gives the padding length including itself, so 4 strips the
// last word; the malformed test refuses 13 (more than the body) and 0.
const Bytes kPaddedPli = {0xa1, 206,  0x00, 0x03, 0x33, 0x33, 0x33, 0x33,
                          0x11, 0x11, 0x11, 0x11, 0,    0,    0,    4};
// Transport-wide feedback: base 100, 5 packets, reference time 2 (128 ms), count 9; a 2-bit
// status vector [small, not received, large, small, small] then the deltas 1 ms, -1 ms,
// 0.25 ms, 63.75 ms.
const Bytes kTransportWide = {0x8f, 205,  0x00, 0x06, 0x33, 0x33, 0x33, 0x33, 0x11, 0x11,
                              0x11, 0x11, 0x00, 100,  0x00, 5,    0x00, 0x00, 0x02, 9,
                              0xd2, 0x54, 4,    0xff, 0xfc, 1,    255,  0};

// Concatenating whole packets builds a compound datagram, which parse must read packet by packet
// in order.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each datagram must parse to exactly the listed packets in order; the comparison covers every
// field of every variant alternative.
TEST(rtc_rtcp_parse, packets_laid_out_by_hand) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<rtcp::Packet> packets;
  };
  // The cumulative-lost field is read as a signed 24-bit value, so the all-ones-but-one pattern in
  // kSenderReport becomes -2, not a large count.
  const rtcp::ReportBlock block{0x22222222, 64, -2, 0x00010203, 42, 0xb7052000, 0x00054000};
  const std::vector<Case> cases = {
      {"sender report",
       kSenderReport,
       {rtcp::SenderReport{0x11111111, 0xe000000180000000, 0x10000, 100, 4096, {block}}}},
      {"empty receiver report", kEmptyReceiverReport, {rtcp::ReceiverReport{0x33333333, {}}}},
      {"SDES CNAME among other items", kSdes, {rtcp::SourceDescription{{{0x11111111, "ab"}}}}},
      {"BYE with a reason", kBye, {rtcp::Goodbye{{0x11111111}, "ok"}}},
      {"NACK across the wrap", kNack, {rtcp::Nack{0x33333333, 0x11111111, {65534, 65535, 2}}}},
      {"reduced-size PLI", kPli, {rtcp::Pli{0x33333333, 0x11111111}}},
      {"padded PLI", kPaddedPli, {rtcp::Pli{0x33333333, 0x11111111}}},
      {"FIR", kFir, {rtcp::Fir{0x33333333, {{0x11111111, 7}}}}},
      {"REMB", kRemb, {rtcp::Remb{0x33333333, 1'000'000, {0x11111111}}}},
      {"APP and XR skipped", join({kApp, kXr}), {rtcp::Skipped{204, 0}, rtcp::Skipped{207, 0}}},
      {"transport-wide feedback",
       kTransportWide,
       {rtcp::TransportWideFeedback{
           0x33333333,
           0x11111111,
           100,
           2,
           9,
           {{100, 129'000}, {101, std::nullopt}, {102, 128'000}, {103, 128'250}, {104, 192'000}}}}},
      {"compound RR, SDES, PLI",
       join({kEmptyReceiverReport, kSdes, kPli}),
       {rtcp::ReceiverReport{0x33333333, {}}, rtcp::SourceDescription{{{0x11111111, "ab"}}},
        rtcp::Pli{0x33333333, 0x11111111}}},
  };
  // ASSERT stops at the first unparsable case and prints the parser's error text with the case
  // name.
  for (const auto& c : cases) {
    auto parsed = rtcp::parse(c.datagram);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.packets) << c.name;
  }
}

// Transport-wide arrivals accumulate from the reference time (64 ms units) in 250 µs delta steps:
// in kTransportWide, reference 2 gives 128,000 µs and the first 1 ms delta gives 129,000.
TEST(rtc_rtcp_parse, transport_wide_chunk_kinds) {
  struct Case {
    const char* name;
    Bytes fci;  // after the two SSRCs
    std::vector<rtcp::PacketArrival> packets;
  };
  // The first case runs three 1 ms deltas from reference 0 to give 1,000, 2,000 and 3,000 µs. The
  // second starts at base 65535 and wraps to 0. In the third, the all-ones 24-bit reference is -64
  // ms, and the status vector holds more symbols than the count of three, so the surplus is
  // ignored.
  const std::vector<Case> cases = {
      {"run of three small deltas",
       {0x00, 10, 0x00, 3, 0x00, 0x00, 0x00, 0, 0x20, 0x03, 4, 4, 4, 0, 0, 0},
       {{10, 1000}, {11, 2000}, {12, 3000}}},
      {"run of not received",
       {0xff, 0xff, 0x00, 2, 0x00, 0x00, 0x01, 0, 0x00, 0x02, 0, 0},
       {{65535, std::nullopt}, {0, std::nullopt}}},
      {"one-bit vector cut at the count",
       {0x00, 1, 0x00, 3, 0xff, 0xff, 0xff, 0, 0xa0, 0x00, 8, 0},
       {{1, -64'000 + 2000}, {2, std::nullopt}, {3, std::nullopt}}},
      {"no packets", {0x00, 1, 0x00, 0, 0x00, 0x00, 0x00, 0}, {}},
  };
  for (const auto& c : cases) {
    // The length byte is left zero here and filled in once the FCI is appended, so each case needs
    // only its FCI bytes.
    Bytes d = {0x8f, 205, 0, 0, 0x33, 0x33, 0x33, 0x33, 0x11, 0x11, 0x11, 0x11};
    d.insert(d.end(), c.fci.begin(), c.fci.end());
    ASSERT_EQ(d.size() % 4, 0u) << c.name;
    // The RTCP length is the packet size in 32-bit words minus one, hence the word-alignment check
    // just before it.
    d[3] = static_cast<std::uint8_t>(d.size() / 4 - 1);
    auto parsed = rtcp::parse(d);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    ASSERT_EQ(parsed->size(), 1u) << c.name;
    const auto* fb = std::get_if<rtcp::TransportWideFeedback>(&parsed->front());
    ASSERT_NE(fb, nullptr) << c.name;
    EXPECT_EQ(fb->packets, c.packets) << c.name;
  }
}

// The status count is honoured only up to 2048 entries, yet the chunks must still cover the whole
// count the message claims.
TEST(rtc_rtcp_parse, transport_wide_feedback_claiming_every_packet_is_cut_to_a_bound) {
  // 40 bytes claiming 65,535 statuses in nine run-length chunks (found by fuzzing): each such
  // message once became 65,535 entries for the sender to walk.
  Bytes d = {0x8f, 205, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  // Each run-length chunk claims the largest run of not-received packets, 8,191, so nine cover
  // 73,719 statuses, more than the 65,535 claimed.
  for (int i = 0; i < 9; ++i) {
    d.push_back(0x1f);
    d.push_back(0xff);
  }
  d.push_back(0);
  d.push_back(0);
  auto parsed = rtcp::parse(d);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const auto* fb = std::get_if<rtcp::TransportWideFeedback>(&parsed->front());
  ASSERT_NE(fb, nullptr);
  // Entries run from the base sequence 0 up to 2047, all with no arrival time, because every chunk
  // is a not-received run.
  ASSERT_EQ(fb->packets.size(), 2048u);
  EXPECT_EQ(fb->packets.front(), (rtcp::PacketArrival{0, std::nullopt}));
  EXPECT_EQ(fb->packets.back(), (rtcp::PacketArrival{2047, std::nullopt}));

  // Its chunks must still all be there.
  d.resize(d.size() - 8);  // three chunks and the padding gone: 49,146 statuses
  // Dropping three chunks leaves six, 6 × 8,191 = 49,146 statuses, fewer than claimed, so the
  // message must be refused even though the bound would have cut the list anyway.
  d[3] = static_cast<std::uint8_t>(d.size() / 4 - 1);
  ASSERT_EQ(d.size(), 32u);
  auto cut = rtcp::parse(d);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "transport-wide feedback chunks cut short");
}

// Bit i of the BLP marks PID + i + 1 as lost, in 16-bit sequence space: PID 5 with bit 15 gives
// 21, and PID 65530 with bits 3 and 5 gives 65534 and 0.
TEST(rtc_rtcp_parse, nack_bitmask_expansion) {
  struct Case {
    std::uint16_t pid;
    std::uint16_t blp;
    std::vector<std::uint16_t> lost;
  };
  const std::vector<Case> cases = {
      {5, 0x0000, {5}},
      {5, 0x0001, {5, 6}},
      {5, 0x8000, {5, 21}},
      {0, 0xffff, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {65530, 0x0028, {65530, 65534, 0}},
  };
  for (const auto& c : cases) {
    Bytes d = {0x81,
               205,
               0,
               3,
               0,
               0,
               0,
               1,
               0,
               0,
               0,
               2,
               static_cast<std::uint8_t>(c.pid >> 8),
               static_cast<std::uint8_t>(c.pid),
               static_cast<std::uint8_t>(c.blp >> 8),
               static_cast<std::uint8_t>(c.blp)};
    auto parsed = rtcp::parse(d);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(std::get<rtcp::Nack>(parsed->front()).lost, c.lost) << c.pid << "/" << c.blp;
  }
}

TEST(rtc_rtcp_parse, malformed_datagrams_refused) {
  // The helpers take the seed by value, so each case edits its own copy and the shared constants
  // stay intact for later tests.
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"header cut", {0x80, 201, 0}},
      {"version 1", with(kPli, 0, 0x41)},
      {"version 0", with(kPli, 0, 0x01)},
      {"length past the datagram", with(kPli, 3, 3)},
      {"length far past the datagram", with(kPli, 2, 0xff)},
      {"truncated sender report", cut(kSenderReport, 4)},
      {"report count above the blocks", with(kEmptyReceiverReport, 0, 0x81)},
      {"sender report without its sender info", {0x80, 200, 0, 1, 1, 2, 3, 4}},
      {"padding larger than the body", with(kPaddedPli, 15, 13)},
      {"padding of zero", with(kPaddedPli, 15, 0)},
      {"padding bit on an empty body", {0xa0, 201, 0, 0}},
      {"trailing bytes after a packet", join({kPli, {0x80, 201}})},
      {"SDES item past the packet", with(kSdes, 12, 9)},
      {"SDES chunks without an end", {0x81, 202, 0, 1, 0x11, 0x11, 0x11, 0x11}},
      {"SDES count above the chunks", with(kSdes, 0, 0x82)},
      {"BYE count above the sources", with(kBye, 0, 0x83)},
      {"BYE reason past the packet", with(kBye, 8, 9)},
      {"feedback without the media SSRC", {0x81, 206, 0, 1, 1, 2, 3, 4}},
      {"NACK without FCI", cut(with(kNack, 3, 2), 4)},
      {"FIR with a partial entry", cut(with(kFir, 3, 3), 4)},
      {"REMB sources past the packet", with(kRemb, 16, 4)},
      {"transport-wide chunks cut", cut(with(kTransportWide, 3, 4), 8)},
      {"transport-wide deltas cut", cut(with(kTransportWide, 3, 5), 4)},
      {"transport-wide reserved symbol", with(kTransportWide, 21, 0x7c)},
      {"good packet then a broken one", join({kPli, cut(kSenderReport, 4)})},
  };
  // A datagram is refused as a whole: one broken packet after a good PLI still yields an error,
  // not a partial list.
  for (const auto& c : cases) {
    EXPECT_FALSE(rtcp::parse(c.datagram).has_value()) << c.name;
  }
}

TEST(rtc_rtcp_write, written_packets_read_back) {
  const rtcp::ReportBlock block{0xabcdef01, 12, -5, 70000, 99, 0x12345678, 65536};
  const std::vector<rtcp::Packet> packets = {
      rtcp::SenderReport{1, 0x0123456789abcdef, 90000, 10, 12000, {block, block}},
      rtcp::ReceiverReport{2, {block}},
      rtcp::ReceiverReport{2, {}},
      rtcp::SourceDescription{{{3, "user@host"}, {4, "x"}, {5, "four"}}},
      rtcp::Goodbye{{6, 7}, "leaving"},
      rtcp::Goodbye{{6}, ""},
      rtcp::Nack{8, 9, {100, 101, 116, 117, 300, 65535, 0}},
      rtcp::Pli{10, 11},
      rtcp::Fir{12, {{13, 1}, {14, 255}}},
  };
  for (const auto& p : packets) {
    Bytes out;
    std::visit(
        [&](const auto& v) {
          // The requires check lets this lambda compile for every alternative of the variant. Each
          // packet listed here must still have a writer, because an empty buffer would fail to
          // parse.
          if constexpr (requires { rtcp::append(out, v); }) rtcp::append(out, v);
        },
        p);
    // Every written packet must end on a word boundary for its length field to be exact.
    ASSERT_EQ(out.size() % 4, 0u) << p.index();
    auto parsed = rtcp::parse(out);
    ASSERT_TRUE(parsed.has_value()) << p.index() << ": " << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);
    // The variant index in the message identifies which kind of packet failed to read back
    // unchanged.
    EXPECT_EQ(parsed->front(), p) << p.index();
  }
}

// With PID 10, bit 0 covers 11 and bit 15 covers 10 + 16 = 26, giving BLP 0x8001. 27 lies beyond
// the 16 bits, so it opens a second entry and the length becomes 4.
TEST(rtc_rtcp_write, nack_entries_are_compressed) {
  Bytes out;
  rtcp::append(out, rtcp::Nack{1, 2, {10, 11, 26, 27}});
  // 10 with BLP bits for 11 and 26, then 27 in an entry of its own.
  EXPECT_EQ(out, (Bytes{0x81, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0x80, 0x01, 0, 27, 0, 0}));
}

// NTP counts from 1900, 2,208,988,800 seconds before the Unix epoch, and its low 32 bits are the
// fraction of a second, so 1.5 s adds one second and 0x80000000.
TEST(rtc_rtcp_time, ntp_of_wall_clock) {
  using namespace std::chrono;
  const rtcp::WallClock epoch{};
  EXPECT_EQ(rtcp::to_ntp(epoch), std::uint64_t{2'208'988'800} << 32);
  EXPECT_EQ(rtcp::to_ntp(epoch + milliseconds(1500)),
            (std::uint64_t{2'208'988'801} << 32) | 0x80000000u);
  // The compact form keeps the middle 32 bits: the low 16 bits of the seconds and the high 16 bits
  // of the fraction.
  EXPECT_EQ(rtcp::compact_ntp(0x0000b71080000000), 0xb7108000u);
}

// All three inputs are in 1/65536 s units. The round trip is arrival − LSR − DLSR, taken modulo
// 2^32: across the wrap, 0x00010000 − 0xffff8000 is 1.5 s, and less 0.25 s DLSR this gives 1.25 s.
TEST(rtc_rtcp_time, round_trip_from_lsr_and_dlsr) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    std::uint32_t arrival, lsr, dlsr;
    // No value means no estimate: a zero LSR, or a delay larger than the time since the report; an
    // exact zero round trip is still a result.
    std::optional<microseconds> rtt;
  };
  const std::vector<Case> cases = {
      // RFC 3550 §6.4.1, figure 2: 46864.500 − 46853.125 − 5.250 = 6.125 s.
      {"RFC example", 0xb7108000, 0xb7052000, 0x00054000, microseconds(6'125'000)},
      {"no sender report echoed", 0xb7108000, 0, 0, std::nullopt},
      {"across the wrap", 0x00010000, 0xffff8000, 0x00004000, microseconds(1'250'000)},
      {"delay longer than the trip", 0x00020000, 0x00010000, 0x00020000, std::nullopt},
      {"zero", 0x00020000, 0x00010000, 0x00010000, microseconds(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtcp::round_trip(c.arrival, c.lsr, c.dlsr), c.rtt) << c.name;
  }
}

// Random mutations of valid datagrams: the parser and a sender acting on them must neither
// crash (the sanitizers watch) nor let the retransmission queue outgrow its bound.
TEST(rtc_rtcp_fuzz, mutated_datagrams_never_crash) {
  // The seeds include compound datagrams, so mutations can break a packet in the middle of a valid
  // sequence.
  const std::vector<Bytes> seeds = {kSenderReport, join({kEmptyReceiverReport, kSdes, kPli}),
                                    kNack,         kFir,
                                    kRemb,         kTransportWide,
                                    kBye,          join({kSenderReport, kNack, kTransportWide})};
  rtc::VideoSenderConfig config;
  config.ssrc = 0x11111111;
  config.payload_type = 102;
  config.rtx = rtc::RtxConfig{0x44444444, 103, 0};
  // This bound is what the loop checks after every datagram.
  config.max_queued_retransmissions = 64;
  rtc::VideoSender sender(config);
  Bytes au = {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65};
  au.resize(30'000, 0x5a);
  // The stored packets give NACKs and other feedback in the mutated datagrams something to act on.
  ASSERT_TRUE(sender.write(rtcp::WallClock{}, 0, au).has_value());
  // Draining leaves the retransmission queue empty before the first mutated feedback arrives.
  while (sender.poll_packet()) {
  }
  // A fixed seed makes every run apply the same 20,000 mutations, so any failure repeats.
  std::mt19937 rng(12345);
  rtc::Instant now{};
  std::uint64_t refused = 0;
  for (int i = 0; i < 20'000; ++i) {
    Bytes d = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          if (!d.empty()) d[rng() % d.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          // The new size is strictly smaller than the old one and may be zero, which exercises the
          // empty and cut-header paths.
          if (!d.empty()) d.resize(rng() % d.size());
          break;
        case 2:
          d.push_back(static_cast<std::uint8_t>(rng()));
          break;
        case 3:
          if (!d.empty()) d[rng() % d.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
      }
    }
    auto parsed = rtcp::parse(d);
    now += std::chrono::milliseconds(1);
    // The sender is given the same bytes and must accept exactly the datagrams parse accepts.
    auto handled = sender.handle_rtcp(now, d);
    EXPECT_EQ(parsed.has_value(), handled.has_value());
    if (!handled) ++refused;
    EXPECT_LE(sender.retransmission_queue.size(), 64u);
    // Retransmissions are drained only every 16 datagrams, so NACKs can pile up in between; the
    // bound must hold anyway.
    if (i % 16 == 0) {
      while (sender.poll_packet()) {
      }
    }
  }
  // The sender's counters must agree with the test's own tally: every datagram counted as
  // received, and each refusal counted once as malformed.
  EXPECT_EQ(sender.stats.rtcp_malformed, refused);
  EXPECT_EQ(sender.stats.rtcp_received, 20'000u);
}

}  // namespace
