#include "rtc/rtc.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/stun.hpp"

namespace {

using namespace std::chrono_literals;

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(SDP_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

rtc::SocketAddr addr(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

const rtc::SocketAddr kLocal = addr("100.64.0.1", 40000);
const rtc::SocketAddr kPhone = addr("192.0.2.2", 36091);  // the aiortc fixture's candidate

struct Fixture {
  rtc::Instant now = std::chrono::steady_clock::now();
  rtc::Rtc peer;

  Fixture() : peer(make(now)) {}

  static rtc::Rtc make(rtc::Instant now) {
    (void)rtc::init();
    rtc::RtcConfig config;
    config.stats_interval = 1s;
    auto created = rtc::Rtc::create(config, now);
    EXPECT_TRUE(created) << created.error();
    return std::move(*created);
  }

  std::vector<rtc::Output> drain() {
    std::vector<rtc::Output> out;
    for (int i = 0; i < 1000; ++i) {
      auto o = peer.poll_output();
      EXPECT_TRUE(o) << o.error();
      if (!o) break;
      out.push_back(*o);
      if (std::holds_alternative<rtc::Timeout>(*o)) break;
    }
    return out;
  }
};

bool contains_line(const std::string& sdp, const std::string& line) {
  return sdp.find(line + "\r\n") != std::string::npos;
}

TEST(rtc_peer_offer, aiortc_offer_is_answered_with_our_candidate_and_h264) {
  Fixture f;
  ASSERT_TRUE(f.peer.add_local_candidate(kLocal));
  auto answer = f.peer.accept_offer(read_fixture("aiortc-offer.sdp"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->find(" 100.64.0.1 40000 typ host"), std::string::npos) << *answer;
  EXPECT_TRUE(contains_line(*answer, "a=setup:active")) << *answer;
  EXPECT_TRUE(contains_line(*answer, "a=sendonly")) << *answer;

  // The video track is announced, and its writer offers the constrained-baseline payload.
  std::vector<std::string> mids;
  for (const auto& o : f.drain()) {
    if (const auto* e = std::get_if<rtc::Event>(&o)) {
      if (const auto* m = std::get_if<rtc::events::MediaAdded>(e)) mids.push_back(m->mid);
    }
  }
  ASSERT_EQ(mids, std::vector<std::string>{"0"});
  auto writer = f.peer.writer("0");
  ASSERT_TRUE(writer);
  const auto params = writer->payload_params();
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].payload_type, 101);
  EXPECT_EQ(params[0].codec, "H264");
  EXPECT_EQ(params[0].packetization_mode, 1);
  EXPECT_EQ(params[0].profile, rtc::H264Profile::constrained_baseline);
  EXPECT_FALSE(f.peer.writer("1"));
}

TEST(rtc_peer_offer, chromium_offer_is_answered) {
  Fixture f;
  ASSERT_TRUE(f.peer.add_local_candidate(kLocal));
  auto answer = f.peer.accept_offer(read_fixture("chromium-offer.sdp"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->find("m=application"), std::string::npos);
}

TEST(rtc_peer_offer, a_candidate_added_after_the_answer_still_takes_checks) {
  Fixture f;
  ASSERT_TRUE(f.peer.accept_offer(read_fixture("aiortc-offer.sdp")));
  ASSERT_TRUE(f.peer.add_local_candidate(kLocal));
  // ICE starts checking the offered candidate from the new local one.
  f.peer.handle_input(rtc::TimedOut{f.now + 100ms});
  bool checked = false;
  for (const auto& o : f.drain()) {
    if (const auto* t = std::get_if<rtc::Transmit>(&o)) {
      checked |= t->datagram.source == kLocal && t->datagram.destination == kPhone &&
                 rtc::is_stun(t->datagram.bytes);
    }
  }
  EXPECT_TRUE(checked);
}

TEST(rtc_peer_offer, bad_offers_are_refused) {
  const std::string aiortc = read_fixture("aiortc-offer.sdp");
  auto without = [&](const std::string& needle) {
    std::string s = aiortc;
    for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle)) {
      const auto start = s.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
      s.erase(start, s.find('\n', at) + 1 - start);
    }
    return s;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not sdp", "hello world\r\n"},
      {"binary", std::string("\x00\xff\x16\xfe", 4)},
      {"no h264", without("H264")},
      {"no fingerprint", without("a=fingerprint")},
      {"no ice credentials", without("a=ice-")},
  };
  for (const auto& [name, sdp] : cases) {
    Fixture f;
    auto answer = f.peer.accept_offer(sdp);
    EXPECT_FALSE(answer) << name;
    // A refused offer leaves room for a good one.
    EXPECT_TRUE(f.peer.accept_offer(aiortc)) << name;
  }
}

TEST(rtc_peer_offer, a_second_offer_is_refused) {
  Fixture f;
  ASSERT_TRUE(f.peer.accept_offer(read_fixture("aiortc-offer.sdp")));
  EXPECT_FALSE(f.peer.accept_offer(read_fixture("aiortc-offer.sdp")));
}

TEST(rtc_peer_input, accepts_only_webrtc_traffic_to_our_candidate) {
  Fixture f;
  ASSERT_TRUE(f.peer.add_local_candidate(kLocal));
  const rtc::Bytes stun =
      rtc::stun::Builder(rtc::stun::Class::request, rtc::stun::binding, {}).fingerprint().bytes;
  const rtc::Bytes dtls = {22, 0xfe, 0xfd, 0, 0};
  const rtc::Bytes rtp = {0x80, 96, 0, 1};
  const rtc::Bytes other = {100, 1, 2, 3};
  struct Case {
    const char* name;
    rtc::Bytes bytes;
    rtc::SocketAddr destination;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"stun", stun, kLocal, true},
      {"dtls", dtls, kLocal, true},
      {"rtp", rtp, kLocal, true},
      {"first byte outside every range", other, kLocal, false},
      {"empty", {}, kLocal, false},
      {"stun to another port", stun, addr("100.64.0.1", 40001), false},
      {"stun to another address", stun, addr("100.64.0.2", 40000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.peer.accepts(rtc::Received{f.now, kPhone, c.destination, c.bytes}), c.accepted)
        << c.name;
  }
}

TEST(rtc_peer_input, garbage_never_crashes_and_is_counted) {
  for (const bool answered : {false, true}) {
    Fixture f;
    ASSERT_TRUE(f.peer.add_local_candidate(kLocal));
    if (answered) {
      ASSERT_TRUE(f.peer.accept_offer(read_fixture("aiortc-offer.sdp")));
    }
    std::vector<rtc::Bytes> garbage = {
        {},
        {0},
        {1, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42},  // a STUN header cut short
        {20},
        {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},  // a record longer than sent
        {23, 0xfe, 0xfd},
        {0x80},
        {0x80, 200, 0, 1, 0, 0, 0, 1},  // RTCP before any keys
        {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},
        {255, 255, 255},
        {64},
        {127},
        {192},
    };
    // A spread of everything, deterministic.
    std::uint32_t x = 12345;
    for (int i = 0; i < 200; ++i) {
      rtc::Bytes b(static_cast<std::size_t>(i * 7 % 1500));
      for (auto& byte : b) {
        x = x * 1103515245 + 12345;
        byte = static_cast<std::uint8_t>(x >> 16);
      }
      garbage.push_back(std::move(b));
    }
    for (const auto& bytes : garbage) {
      (void)f.peer.handle_input(rtc::Received{f.now, kPhone, kLocal, bytes});
      f.drain();
    }
    const auto& s = f.peer.stats();
    EXPECT_GT(s.unclassified, 0u);
    EXPECT_GT(s.not_for_us, 0u) << answered;
    EXPECT_FALSE(f.peer.connected());
    // The connection is still usable: an offer can be answered after the noise.
    if (!answered) {
      EXPECT_TRUE(f.peer.accept_offer(read_fixture("aiortc-offer.sdp")));
    }
  }
}

// The aiortc fixture's ICE credentials (its first section; the rest are bundled on it).
constexpr std::string_view kPhoneUfrag = "eMDA";
constexpr std::string_view kPhonePwd = "0KgrzRUMblwLJFGU0mKavf";
const rtc::SocketAddr kStranger = addr("192.0.2.66", 36091);

// A fatal handshake_failure alert in the clear: anyone who can reach the port can send one.
const rtc::Bytes kFatalAlert = {21, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40};

std::string sdp_value(const std::string& sdp, const std::string& key) {
  const auto at = sdp.find("a=" + key + ":");
  if (at == std::string::npos) return {};
  const auto begin = at + key.size() + 3;
  return sdp.substr(begin, sdp.find_first_of("\r\n", begin) - begin);
}

// The stack after answering aiortc's offer, with the phone played from the STUN codec as the
// controlling ICE agent at kPhone.
struct Answered : Fixture {
  std::string ufrag;  // ours, from the answer
  std::string pwd;
  std::uint8_t next_transaction = 1;
  bool answer_checks = true;
  std::vector<rtc::Bytes> dtls_to_phone;
  std::vector<rtc::Event> events;

  Answered() {
    EXPECT_TRUE(peer.add_local_candidate(kLocal));
    auto answer = peer.accept_offer(read_fixture("aiortc-offer.sdp"));
    EXPECT_TRUE(answer);
    if (answer) {
      ufrag = sdp_value(*answer, "ice-ufrag");
      pwd = sdp_value(*answer, "ice-pwd");
    }
  }

  rtc::Bytes check(bool nominate) {
    rtc::stun::TransactionId id{};
    id.fill(next_transaction++);
    rtc::stun::Builder b(rtc::stun::Class::request, rtc::stun::binding, id);
    b.username(ufrag + ":" + std::string(kPhoneUfrag)).priority(0x6e7f1eff).ice_controlling(7);
    if (nominate) b.use_candidate();
    return b.integrity(pwd).fingerprint().bytes;
  }

  // Drains the stack, answering its checks as the phone does; stops at its first error.
  std::expected<void, std::string> settle() {
    for (int i = 0; i < 1000; ++i) {
      auto o = peer.poll_output();
      if (!o) return std::unexpected(o.error());
      if (std::holds_alternative<rtc::Timeout>(*o)) return {};
      if (auto* e = std::get_if<rtc::Event>(&*o)) events.push_back(*e);
      auto* t = std::get_if<rtc::Transmit>(&*o);
      if (!t || t->datagram.destination != kPhone) continue;
      const auto& bytes = t->datagram.bytes;
      if (rtc::is_dtls(bytes)) dtls_to_phone.push_back(bytes);
      auto m = rtc::stun::parse(bytes);
      if (!answer_checks || !m || m->cls != rtc::stun::Class::request) continue;
      rtc::stun::Builder reply(rtc::stun::Class::success, rtc::stun::binding, m->transaction);
      reply.xor_mapped_address(kLocal).integrity(kPhonePwd).fingerprint();
      (void)peer.handle_input(rtc::Received{now, kPhone, kLocal, reply.bytes});
    }
    return std::unexpected("the stack never went quiet");
  }

  std::expected<void, std::string> receive(const rtc::SocketAddr& from, const rtc::Bytes& bytes) {
    (void)peer.handle_input(rtc::Received{now, from, kLocal, bytes});
    return settle();
  }

  // Lets time pass in steps, as the session's loop would.
  std::expected<void, std::string> advance(std::chrono::milliseconds span) {
    for (const auto end = now + span; now < end;) {
      now = std::min(now + 100ms, end);
      (void)peer.handle_input(rtc::TimedOut{now});
      if (auto settled = settle(); !settled) return settled;
    }
    return {};
  }
};

TEST(rtc_peer_input, dtls_is_taken_only_from_an_address_ice_validated) {
  Answered f;
  ASSERT_TRUE(f.settle());
  // Before any check of ours succeeded, not even the phone's signalled address is proven.
  for (const auto& from : {kStranger, kPhone}) {
    EXPECT_FALSE(f.peer.handle_input(rtc::Received{f.now, from, kLocal, kFatalAlert}));
    ASSERT_TRUE(f.settle());
  }
  EXPECT_EQ(f.peer.stats().unvalidated, 2u);
  EXPECT_TRUE(f.dtls_to_phone.empty()) << "a refused record started DTLS";

  // The phone checks and nominates; our check answered, our DTLS client starts toward it.
  ASSERT_TRUE(f.receive(kPhone, f.check(true)));
  ASSERT_TRUE(f.advance(200ms));
  ASSERT_FALSE(f.dtls_to_phone.empty()) << "no ClientHello after ICE chose the phone";

  // The stranger is still nobody; the phone's own alert ends the handshake.
  auto stranger = f.receive(kStranger, kFatalAlert);
  EXPECT_TRUE(stranger) << stranger.error();
  EXPECT_EQ(f.peer.stats().unvalidated, 3u);
  auto phone = f.receive(kPhone, kFatalAlert);
  ASSERT_FALSE(phone);
  EXPECT_NE(phone.error().find("DTLS failed: peer sent fatal alert"), std::string::npos)
      << phone.error();
}

TEST(rtc_peer_timeout, a_viewer_that_never_chooses_a_path_ends_the_connection_in_thirty_seconds) {
  for (const bool checks : {false, true}) {
    Answered f;
    const auto answered = f.now;
    f.peer.answer_sent(f.now);
    f.answer_checks = checks;
    // Checks that succeed both ways are not enough: the phone must nominate a pair.
    if (checks) {
      ASSERT_TRUE(f.receive(kPhone, f.check(false)));
      ASSERT_TRUE(f.advance(200ms));
    }
    auto before = f.advance(
        std::chrono::duration_cast<std::chrono::milliseconds>(answered + 29900ms - f.now));
    ASSERT_TRUE(before) << checks << ": " << before.error();
    auto after = f.advance(200ms);
    ASSERT_FALSE(after) << checks;
    EXPECT_EQ(after.error(), "ICE failed: no path to the viewer within 30 s of the answer");
    // Ended outright: no "disconnected" first, which would only start a wait for the phone.
    for (const auto& e : f.events) {
      const auto* change = std::get_if<rtc::events::IceConnectionStateChange>(&e);
      EXPECT_FALSE(change && change->state == rtc::IceConnectionState::disconnected) << checks;
    }
  }
}

// The answer may leave long after the offer was accepted (the capture opens in between); the
// viewer still gets its full thirty seconds.
TEST(rtc_peer_timeout, the_thirty_seconds_count_from_the_answer_sent) {
  Answered f;
  f.now += 10s;
  const auto sent = f.now;
  f.peer.answer_sent(sent);
  auto before =
      f.advance(std::chrono::duration_cast<std::chrono::milliseconds>(sent + 29900ms - f.now));
  ASSERT_TRUE(before) << before.error();
  auto after = f.advance(200ms);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "ICE failed: no path to the viewer within 30 s of the answer");
}

TEST(rtc_peer_timeout, idle_stack_asks_to_be_called_back_soon) {
  Fixture f;
  for (const bool answered : {false, true}) {
    if (answered) {
      ASSERT_TRUE(f.peer.accept_offer(read_fixture("aiortc-offer.sdp")));
    }
    auto out = f.drain();
    ASSERT_FALSE(out.empty());
    const auto* t = std::get_if<rtc::Timeout>(&out.back());
    ASSERT_TRUE(t);
    EXPECT_GE(t->at, f.now - 1s) << answered;
    EXPECT_LE(t->at, f.now + 5s) << answered;
  }
}

TEST(rtc_peer_write, nothing_is_written_before_the_connection) {
  Fixture f;
  ASSERT_TRUE(f.peer.add_local_candidate(kLocal));
  EXPECT_FALSE(f.peer.channel(0));
  ASSERT_TRUE(f.peer.accept_offer(read_fixture("aiortc-offer.sdp")));
  auto writer = f.peer.writer("0");
  ASSERT_TRUE(writer);
  const rtc::Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  EXPECT_FALSE(writer->write(101, std::chrono::system_clock::now(), 0, idr));
  // A payload type the answer did not choose is refused whatever the state.
  auto wrong = writer->write(99, std::chrono::system_clock::now(), 0, idr);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("99"), std::string::npos);
}

}  // namespace
