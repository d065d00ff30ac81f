#include "rtc/srtp.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using rtc::Bytes;
using rtc::DtlsRole;
using rtc::SrtpKeys;
using rtc::SrtpProfile;
using rtc::SrtpSession;

std::vector<SrtpProfile> profiles() {
  EXPECT_TRUE(rtc::detail::ensure_crypto().has_value());
  std::vector<SrtpProfile> out = {SrtpProfile::aes128_cm_sha1_80};
  if (rtc::srtp_gcm_supported()) out.push_back(SrtpProfile::aead_aes_128_gcm);
  return out;
}

std::size_t rtp_tag(SrtpProfile profile) {
  return profile == SrtpProfile::aead_aes_128_gcm ? 16 : 10;
}

SrtpKeys keys_for(SrtpProfile profile, std::uint8_t seed) {
  const std::size_t salt = profile == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
  auto fill = [&](std::size_t n, std::uint8_t base) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(base + seed + i * 7);
    return out;
  };
  return SrtpKeys{profile, fill(16, 1), fill(salt, 50), fill(16, 100), fill(salt, 150)};
}

Bytes rtp_packet(std::uint16_t sequence, std::uint32_t ssrc = 0x11223344,
                 std::size_t payload = 40) {
  Bytes packet = {0x80,
                  96,
                  static_cast<std::uint8_t>(sequence >> 8),
                  static_cast<std::uint8_t>(sequence),
                  0,
                  0,
                  0x10,
                  0,
                  static_cast<std::uint8_t>(ssrc >> 24),
                  static_cast<std::uint8_t>(ssrc >> 16),
                  static_cast<std::uint8_t>(ssrc >> 8),
                  static_cast<std::uint8_t>(ssrc)};
  for (std::size_t i = 0; i < payload; ++i) packet.push_back(static_cast<std::uint8_t>(i));
  return packet;
}

// A receiver report with one report block, then a PLI, as a compound packet.
Bytes rtcp_packet(std::uint32_t ssrc = 0xaabbccdd) {
  Bytes packet = {0x81, 201, 0, 7};
  for (int shift : {24, 16, 8, 0}) packet.push_back(static_cast<std::uint8_t>(ssrc >> shift));
  for (int i = 0; i < 24; ++i) packet.push_back(static_cast<std::uint8_t>(i));
  const Bytes pli = {0x81, 206, 0, 2, 0xaa, 0xbb, 0xcc, 0xdd, 0x11, 0x22, 0x33, 0x44};
  packet.insert(packet.end(), pli.begin(), pli.end());
  return packet;
}

struct Pair {
  SrtpSession client;
  SrtpSession server;
};

Pair make_pair(SrtpProfile profile) {
  auto client = SrtpSession::create(keys_for(profile, 0), DtlsRole::client);
  auto server = SrtpSession::create(keys_for(profile, 0), DtlsRole::server);
  EXPECT_TRUE(client.has_value()) << client.error();
  EXPECT_TRUE(server.has_value()) << server.error();
  return Pair{std::move(*client), std::move(*server)};
}

TEST(rtc_srtp_init, second_call_reports_already_installed) {
  ASSERT_TRUE(rtc::detail::ensure_crypto().has_value());
  auto again = rtc::init_crypto();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("already"), std::string::npos);
  EXPECT_TRUE(rtc::detail::ensure_crypto().has_value());
}

TEST(rtc_srtp_session, round_trip_both_directions_rtp_and_rtcp) {
  for (SrtpProfile profile : profiles()) {
    SCOPED_TRACE(rtc::to_string(profile));
    Pair pair = make_pair(profile);
    for (bool from_client : {true, false}) {
      SCOPED_TRACE(from_client);
      SrtpSession& sender = from_client ? pair.client : pair.server;
      SrtpSession& receiver = from_client ? pair.server : pair.client;
      for (std::uint16_t sequence : {1, 2, 3, 65535, 0}) {
        const Bytes plain = rtp_packet(sequence);
        auto sealed = sender.protect_rtp(plain);
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_EQ(sealed->size(), plain.size() + rtp_tag(profile));
        EXPECT_NE(Bytes(sealed->begin() + 12, sealed->begin() + 52),
                  Bytes(plain.begin() + 12, plain.end()));
        auto opened = receiver.unprotect_rtp(*sealed);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(*opened, plain);
      }
      const Bytes report = rtcp_packet();
      auto sealed = sender.protect_rtcp(report);
      ASSERT_TRUE(sealed.has_value()) << sealed.error();
      EXPECT_EQ(sealed->size(), report.size() + 4 + rtp_tag(profile));
      EXPECT_TRUE(rtc::is_rtcp(*sealed));
      auto opened = receiver.unprotect_rtcp(*sealed);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ(*opened, report);
    }
    EXPECT_EQ(pair.client.stats().rtp_protected, 5u);
    EXPECT_EQ(pair.server.stats().rtp_unprotected, 5u);
    EXPECT_EQ(pair.server.stats().rtcp_unprotected, 1u);
    EXPECT_EQ(pair.client.stats().auth_failures + pair.client.stats().replays, 0u);
  }
}

TEST(rtc_srtp_session, each_side_writes_with_its_own_key) {
  for (SrtpProfile profile : profiles()) {
    SCOPED_TRACE(rtc::to_string(profile));
    Pair pair = make_pair(profile);
    auto twin = SrtpSession::create(keys_for(profile, 0), DtlsRole::client);
    ASSERT_TRUE(twin.has_value());
    auto sealed = pair.client.protect_rtp(rtp_packet(7));
    ASSERT_TRUE(sealed.has_value());
    // Another client reads with the server's write key, so the client's packets fail there.
    EXPECT_FALSE(twin->unprotect_rtp(*sealed).has_value());
    EXPECT_EQ(twin->stats().auth_failures, 1u);
    EXPECT_TRUE(pair.server.unprotect_rtp(*sealed).has_value());

    auto stranger = SrtpSession::create(keys_for(profile, 9), DtlsRole::server);
    ASSERT_TRUE(stranger.has_value());
    auto report = pair.client.protect_rtcp(rtcp_packet());
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(stranger->unprotect_rtcp(*report).has_value());
    EXPECT_EQ(stranger->stats().auth_failures, 1u);
  }
}

TEST(rtc_srtp_session, tampered_packets_are_refused_and_counted) {
  for (SrtpProfile profile : profiles()) {
    SCOPED_TRACE(rtc::to_string(profile));
    Pair pair = make_pair(profile);
    auto rtp = pair.server.protect_rtp(rtp_packet(100));
    auto rtcp = pair.server.protect_rtcp(rtcp_packet());
    ASSERT_TRUE(rtp.has_value() && rtcp.has_value());
    struct Case {
      const Bytes* packet;
      bool is_rtp;
      std::size_t offset;
    };
    // Header (sequence number), payload, the tag's last byte; for SRTCP also the index word.
    const std::vector<Case> cases = {{&*rtp, true, 3},
                                     {&*rtp, true, 20},
                                     {&*rtp, true, rtp->size() - 1},
                                     {&*rtcp, false, 9},
                                     {&*rtcp, false, rtcp->size() - rtp_tag(profile) - 1},
                                     {&*rtcp, false, rtcp->size() - 1}};
    std::uint64_t expected_failures = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.offset);
      Bytes bad = *c.packet;
      bad[c.offset] ^= 0x01;
      auto opened = c.is_rtp ? pair.client.unprotect_rtp(bad) : pair.client.unprotect_rtcp(bad);
      EXPECT_FALSE(opened.has_value());
      EXPECT_EQ(pair.client.stats().auth_failures, ++expected_failures);
    }
    // The genuine packets still pass: a forgery must not have moved the replay window.
    EXPECT_TRUE(pair.client.unprotect_rtp(*rtp).has_value());
    EXPECT_TRUE(pair.client.unprotect_rtcp(*rtcp).has_value());
  }
}

TEST(rtc_srtp_session, replays_are_refused_and_counted) {
  for (SrtpProfile profile : profiles()) {
    SCOPED_TRACE(rtc::to_string(profile));
    Pair pair = make_pair(profile);
    auto first = pair.client.protect_rtp(rtp_packet(10));
    auto report = pair.client.protect_rtcp(rtcp_packet());
    ASSERT_TRUE(first.has_value() && report.has_value());
    ASSERT_TRUE(pair.server.unprotect_rtp(*first).has_value());
    ASSERT_TRUE(pair.server.unprotect_rtcp(*report).has_value());
    EXPECT_FALSE(pair.server.unprotect_rtp(*first).has_value());
    EXPECT_FALSE(pair.server.unprotect_rtcp(*report).has_value());
    EXPECT_EQ(pair.server.stats().replays, 2u);

    // Far behind the newest packet: outside the replay window, refused even though new.
    auto old = pair.client.protect_rtp(rtp_packet(11));
    auto newest = pair.client.protect_rtp(rtp_packet(5000));
    ASSERT_TRUE(old.has_value() && newest.has_value());
    ASSERT_TRUE(pair.server.unprotect_rtp(*newest).has_value());
    EXPECT_FALSE(pair.server.unprotect_rtp(*old).has_value());
    EXPECT_EQ(pair.server.stats().replays, 3u);

    // Late but inside the window is fine: video reorders.
    auto late = pair.client.protect_rtp(rtp_packet(4500));
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(pair.server.unprotect_rtp(*late).has_value());
  }
}

TEST(rtc_srtp_session, resending_a_packet_seals_it_identically) {
  for (SrtpProfile profile : profiles()) {
    SCOPED_TRACE(rtc::to_string(profile));
    Pair pair = make_pair(profile);
    const Bytes plain = rtp_packet(77);
    auto first = pair.server.protect_rtp(plain);
    auto again = pair.server.protect_rtp(plain);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*first, *again);
    EXPECT_TRUE(pair.client.unprotect_rtp(*again).has_value());
  }
}

TEST(rtc_srtp_session, malformed_input_is_refused) {
  for (SrtpProfile profile : profiles()) {
    SCOPED_TRACE(rtc::to_string(profile));
    Pair pair = make_pair(profile);
    Bytes csrc_overrun = rtp_packet(1, 1, 0);
    csrc_overrun[0] = 0x8f;  // fifteen CSRCs announced, none present
    Bytes extension_overrun = rtp_packet(1, 1, 8);
    extension_overrun[0] = 0x90;
    extension_overrun[14] = 0xff;  // extension length far past the end
    Bytes wrong_version = rtp_packet(1);
    wrong_version[0] = 0x40;
    const std::vector<Bytes> bad_rtp = {
        {}, Bytes(11, 0x80), csrc_overrun, extension_overrun, wrong_version, Bytes(70000, 0x80)};
    std::uint64_t count = 0;
    for (const Bytes& packet : bad_rtp) {
      EXPECT_FALSE(pair.client.protect_rtp(packet).has_value());
      EXPECT_FALSE(pair.client.unprotect_rtp(packet).has_value());
      count += 2;
    }
    const std::vector<Bytes> bad_rtcp = {{}, Bytes(7, 0x80), Bytes(12, 0x80)};
    for (const Bytes& packet : bad_rtcp) {
      EXPECT_FALSE(pair.client.unprotect_rtcp(packet).has_value());
      ++count;
    }
    EXPECT_GE(pair.client.stats().malformed + pair.client.stats().auth_failures, count);

    std::mt19937 random(3);
    for (int i = 0; i < 3000; ++i) {
      Bytes noise(random() % 200);
      for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
      if (!noise.empty()) noise[0] = static_cast<std::uint8_t>(0x80 | (noise[0] & 0x3f));
      EXPECT_FALSE(pair.client.unprotect_rtp(noise).has_value());
      EXPECT_FALSE(pair.client.unprotect_rtcp(noise).has_value());
    }
    auto sealed = pair.server.protect_rtp(rtp_packet(5));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(pair.client.unprotect_rtp(*sealed).has_value());
  }
}

TEST(rtc_srtp_session, key_material_must_fit_the_profile) {
  SrtpKeys keys = keys_for(SrtpProfile::aes128_cm_sha1_80, 0);
  keys.server_salt.pop_back();
  EXPECT_FALSE(SrtpSession::create(keys, DtlsRole::client).has_value());
  keys = keys_for(SrtpProfile::aes128_cm_sha1_80, 0);
  keys.profile = SrtpProfile::aead_aes_128_gcm;  // CM salts are 14 bytes, GCM's 12
  EXPECT_FALSE(SrtpSession::create(keys, DtlsRole::server).has_value());
}

TEST(rtc_srtp_classify, rtcp_by_second_byte) {
  struct Case {
    std::uint8_t first;
    std::uint8_t second;
    bool rtp_or_rtcp;
    bool rtcp;
  };
  const std::vector<Case> cases = {
      {0x80, 96, true, false},   {0x80, 0xe0, true, false}, {0x80, 191, true, false},
      {0x80, 192, true, true},   {0x81, 200, true, true},   {0x81, 206, true, true},
      {0x80, 223, true, true},   {0x80, 224, true, false},  {0xbf, 201, true, true},
      {0x7f, 201, false, false}, {0xc0, 201, false, false}, {22, 201, false, false}};
  for (const Case& c : cases) {
    const Bytes packet = {c.first, c.second, 0, 0};
    EXPECT_EQ(rtc::is_rtp_or_rtcp(packet), c.rtp_or_rtcp) << int(c.first) << "/" << int(c.second);
    EXPECT_EQ(rtc::is_rtcp(packet), c.rtcp) << int(c.first) << "/" << int(c.second);
  }
  EXPECT_FALSE(rtc::is_rtcp(Bytes{0x80}));
}

}  // namespace
