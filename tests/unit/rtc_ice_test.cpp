#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/ice.hpp"
#include "rtc/stun.hpp"

namespace {

using namespace std::chrono_literals;
using rtc::Bytes;
using rtc::CandidatePair;
using rtc::Datagram;
using rtc::IceAgent;
using rtc::IceEvent;
using rtc::IceState;
using rtc::Instant;
using rtc::SocketAddr;
namespace stun = rtc::stun;

SocketAddr addr(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

stun::TransactionId tid(std::uint8_t n) {
  stun::TransactionId id{};
  id.fill(n);
  return id;
}

// The browser side, built from the STUN codec: the controlling agent.
struct Peer {
  std::string ufrag = "PEER";
  std::string pwd = "peerpasswordpeerpassword";
  SocketAddr address = addr("10.0.0.2", 6000);
  std::uint8_t next_tid = 1;
  bool answer_checks = true;
  std::optional<std::string> answer_key;  // sign answers with this instead of our password
  int requests_seen = 0;

  struct CheckOptions {
    bool use_candidate = false;
    std::optional<std::string> username{};  // default "agent_ufrag:PEER"
    std::optional<std::string> key{};       // default the agent's password
    bool integrity = true;
    bool controlled = false;  // claim the controlled role too
  };

  Bytes check(const IceAgent& agent, const CheckOptions& o) {
    stun::Builder b(stun::Class::request, stun::binding, tid(next_tid++));
    const auto username = o.username.value_or(agent.local_credentials().ufrag + ":" + ufrag);
    if (!username.empty()) b.username(username);
    b.priority(0x6e7f1eff);
    if (o.controlled) {
      b.ice_controlled(7);
    } else {
      b.ice_controlling(0x1234);
    }
    if (o.use_candidate) b.use_candidate();
    if (o.integrity) b.integrity(o.key.value_or(agent.local_credentials().pwd));
    b.fingerprint();
    return b.bytes;
  }

  // Answers a request the agent sent us, as a controlling browser would; checks it on the way.
  std::optional<Bytes> answer(const IceAgent& agent, const Datagram& d) {
    auto m = stun::parse(d.bytes);
    if (!m || m->cls != stun::Class::request) return std::nullopt;
    ++requests_seen;
    if (!answer_key) {
      EXPECT_TRUE(stun::verify_integrity(d.bytes, *m, pwd));
    }
    EXPECT_EQ(m->username, ufrag + ":" + agent.local_credentials().ufrag);
    EXPECT_TRUE(m->ice_controlled);
    EXPECT_TRUE(m->priority);
    EXPECT_TRUE(m->has_fingerprint);
    if (!answer_checks) return std::nullopt;
    stun::Builder b(stun::Class::success, stun::binding, m->transaction);
    b.xor_mapped_address(d.source).integrity(answer_key.value_or(pwd)).fingerprint();
    return b.bytes;
  }
};

struct Harness {
  IceAgent agent;
  Peer peer;
  SocketAddr local = addr("10.0.0.1", 5000);
  Instant now = Instant{} + 1h;
  std::vector<IceState> states;
  std::vector<std::optional<CandidatePair>> selections;
  std::vector<Datagram> sent;  // everything the agent put on the wire, in order
  std::vector<Instant> sent_at;

  Harness() {
    agent.add_local_candidate(local);
    agent.set_remote_credentials(now, peer.ufrag, peer.pwd);
  }

  void from_peer(const Bytes& bytes) { agent.handle_stun(now, {peer.address, local, bytes}); }

  // Drains the agent; the peer answers what is addressed to it.
  void pump() {
    for (int round = 0; round < 100; ++round) {
      bool any = false;
      while (auto d = agent.poll_transmit()) {
        any = true;
        sent.push_back(*d);
        sent_at.push_back(now);
        if (d->destination == peer.address) {
          if (auto reply = peer.answer(agent, *d))
            agent.handle_stun(now, {peer.address, d->source, *reply});
        }
      }
      while (auto e = agent.poll_event()) {
        any = true;
        if (e->kind == IceEvent::Kind::state_changed) states.push_back(e->state);
        if (e->kind == IceEvent::Kind::selected_pair_changed) selections.push_back(e->pair);
      }
      if (!any) return;
    }
    ADD_FAILURE() << "agent never went quiet";
  }

  // Advances simulated time, firing the agent's time-outs as a real loop would.
  void advance(std::chrono::milliseconds span, const std::function<void()>& each_step = {}) {
    const auto end = now + span;
    while (now < end) {
      auto next = agent.poll_timeout();
      auto step = now + 10ms;
      if (next && *next > now && *next < step) step = *next;
      now = std::min(step, end);
      if (!next || *next <= now) agent.handle_timeout(now);
      if (each_step) each_step();
      pump();
    }
  }

  std::vector<stun::Message> requests_to_peer() const {
    std::vector<stun::Message> out;
    for (const auto& d : sent) {
      auto m = stun::parse(d.bytes);
      if (d.destination == peer.address && m && m->cls == stun::Class::request) out.push_back(*m);
    }
    return out;
  }
};

// Last response the agent sent to a given transaction.
std::optional<stun::Message> response_to(const Harness& h, const stun::TransactionId& id,
                                         Bytes* raw = nullptr) {
  for (auto it = h.sent.rbegin(); it != h.sent.rend(); ++it) {
    auto m = stun::parse(it->bytes);
    if (m && m->transaction == id && m->cls != stun::Class::request) {
      if (raw) *raw = it->bytes;
      return *m;
    }
  }
  return std::nullopt;
}

struct NominationCase {
  const char* name;
  bool remote_from_sdp;
  bool use_candidate_on_first_check;
};

void PrintTo(const NominationCase& c, std::ostream* os) {
  *os << c.name;
}

class rtc_ice_nomination : public ::testing::TestWithParam<NominationCase> {};

TEST_P(rtc_ice_nomination, check_success_nomination_reaches_completed) {
  const auto& c = GetParam();
  Harness h;
  if (c.remote_from_sdp) {
    ASSERT_TRUE(
        h.agent.add_remote_candidate("candidate:1 1 UDP 2122260223 10.0.0.2 6000 typ host"));
  }
  EXPECT_EQ(h.agent.state(), IceState::fresh);

  const auto first = h.peer.check(h.agent, {.use_candidate = c.use_candidate_on_first_check});
  h.from_peer(first);
  h.pump();

  // The agent answers at once, and its answer proves it knows the password.
  Bytes raw;
  auto response = response_to(h, tid(1), &raw);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->cls, stun::Class::success);
  EXPECT_EQ(response->xor_mapped_address, h.peer.address);
  EXPECT_TRUE(stun::verify_integrity(raw, *response, h.agent.local_credentials().pwd));
  EXPECT_TRUE(response->has_fingerprint);
  EXPECT_FALSE(h.agent.selected()) << "nothing is selected before our own check succeeds";

  // The triggered check goes out and the peer answers it.
  h.advance(200ms);
  EXPECT_GE(h.peer.requests_seen, 1);
  if (!c.use_candidate_on_first_check) {
    EXPECT_FALSE(h.agent.selected()) << "a succeeded pair is not selected until nominated";
    h.from_peer(h.peer.check(h.agent, {.use_candidate = true}));
    h.pump();
  }
  const CandidatePair expected{h.local, h.peer.address};
  EXPECT_EQ(h.agent.selected(), expected);
  h.advance(100ms);
  EXPECT_EQ(h.agent.state(), IceState::completed);
  EXPECT_EQ(h.states,
            (std::vector<IceState>{IceState::checking, IceState::connected, IceState::completed}));
  ASSERT_EQ(h.selections.size(), 1u);
  EXPECT_EQ(h.selections[0], expected);
  EXPECT_EQ(h.agent.stats().unauthenticated, 0u);
  EXPECT_EQ(h.agent.stats().malformed, 0u);
}

INSTANTIATE_TEST_SUITE_P(flows, rtc_ice_nomination,
                         ::testing::Values(NominationCase{"sdp_remote_regular", true, false},
                                           NominationCase{"sdp_remote_aggressive", true, true},
                                           NominationCase{"peer_reflexive_regular", false, false},
                                           NominationCase{"peer_reflexive_aggressive", false,
                                                          true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(rtc_ice_agent, peer_reflexive_remote_behind_mdns_is_learnt) {
  Harness h;
  auto mdns = h.agent.add_remote_candidate(
      "a=candidate:842163049 1 udp 1677729535 3f1c6e1e-4b7a-4b1e-9d3e-1c2b3a4d5e6f.local 54321 "
      "typ host generation 0");
  EXPECT_FALSE(mdns);
  h.peer.address = addr("192.168.1.7", 50000);
  h.agent.add_local_candidate(addr("192.168.1.2", 5001));
  h.agent.handle_stun(h.now, {h.peer.address, addr("192.168.1.2", 5001),
                              h.peer.check(h.agent, {.use_candidate = true})});
  h.advance(300ms);
  const CandidatePair expected{addr("192.168.1.2", 5001), h.peer.address};
  EXPECT_EQ(h.agent.selected(), expected);
}

// Brings a harness to the selected state with the default peer.
void connect(Harness& h) {
  h.from_peer(h.peer.check(h.agent, {.use_candidate = true}));
  h.advance(200ms);
  ASSERT_TRUE(h.agent.selected());
  ASSERT_EQ(h.agent.state(), IceState::completed);
}

struct ResumeCase {
  const char* name;
  std::function<void(Harness&)> speak;
};

void PrintTo(const ResumeCase& c, std::ostream* os) {
  *os << c.name;
}

class rtc_ice_silence : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(rtc_ice_silence, silence_disconnects_and_traffic_reconnects) {
  Harness h;
  connect(h);
  h.peer.answer_checks = false;
  h.states.clear();
  h.advance(4500ms);
  EXPECT_EQ(h.agent.state(), IceState::completed) << "4.5 s of quiet is still fine";
  h.advance(1000ms);
  EXPECT_EQ(h.agent.state(), IceState::disconnected);

  // Someone else talking does not bring the peer back.
  h.agent.note_traffic(h.now, addr("10.0.0.99", 6000));
  h.pump();
  EXPECT_EQ(h.agent.state(), IceState::disconnected);

  GetParam().speak(h);
  h.pump();
  EXPECT_EQ(h.agent.state(), IceState::completed);
  EXPECT_EQ(h.states, (std::vector<IceState>{IceState::disconnected, IceState::completed}));
  EXPECT_TRUE(h.agent.selected());
}

INSTANTIATE_TEST_SUITE_P(
    resumes, rtc_ice_silence,
    ::testing::Values(ResumeCase{"media_traffic",
                                 [](Harness& h) { h.agent.note_traffic(h.now, h.peer.address); }},
                      ResumeCase{"binding_request",
                                 [](Harness& h) { h.from_peer(h.peer.check(h.agent, {})); }},
                      ResumeCase{"consent_response",
                                 [](Harness& h) {
                                   h.peer.answer_checks = true;
                                   for (int i = 0;
                                        i < 700 && h.agent.state() == IceState::disconnected; ++i)
                                     h.advance(10ms);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(rtc_ice_consent, requests_on_selected_pair_every_five_seconds_or_so) {
  Harness h;
  connect(h);
  const auto start = h.now;
  const auto sent_before = h.sent.size();
  // The peer keeps media flowing, so the agent never sees silence.
  h.advance(60s, [&] { h.agent.note_traffic(h.now, h.peer.address); });
  EXPECT_EQ(h.agent.state(), IceState::completed);

  std::vector<Instant> consent_times;
  for (std::size_t i = sent_before; i < h.sent.size(); ++i) {
    const auto& d = h.sent[i];
    auto m = stun::parse(d.bytes);
    ASSERT_TRUE(m);
    if (m->cls != stun::Class::request) continue;
    EXPECT_EQ(d.source, h.local);
    EXPECT_EQ(d.destination, h.peer.address);
    consent_times.push_back(h.sent_at[i]);
  }
  ASSERT_GE(consent_times.size(), 10u);
  ASSERT_LE(consent_times.size(), 15u);
  // The schedule starts at nomination, just before `start`.
  EXPECT_GE(consent_times.front() - start, 3500ms);
  EXPECT_LE(consent_times.front() - start, 6s + 10ms);
  for (std::size_t i = 1; i < consent_times.size(); ++i) {
    const auto gap = consent_times[i] - consent_times[i - 1];
    EXPECT_GE(gap, 4s) << "request " << i;
    EXPECT_LE(gap, 6s + 10ms) << "request " << i;
  }
}

TEST(rtc_ice_consent, unanswered_for_thirty_seconds_fails_and_stops_sending) {
  Harness h;
  connect(h);
  h.peer.answer_checks = false;
  h.states.clear();
  h.selections.clear();
  // Media keeps arriving, but traffic from the peer is not consent to send to it.
  h.advance(29s, [&] { h.agent.note_traffic(h.now, h.peer.address); });
  EXPECT_EQ(h.agent.state(), IceState::completed);
  h.advance(1500ms, [&] { h.agent.note_traffic(h.now, h.peer.address); });
  EXPECT_EQ(h.agent.state(), IceState::failed);
  EXPECT_FALSE(h.agent.selected());
  ASSERT_EQ(h.selections.size(), 1u);
  EXPECT_FALSE(h.selections[0]);
  EXPECT_FALSE(h.agent.poll_timeout());

  const auto sent_before = h.sent.size();
  h.from_peer(h.peer.check(h.agent, {.use_candidate = true}));
  h.advance(10s);
  EXPECT_EQ(h.sent.size(), sent_before) << "nothing may be sent once consent is lost";
}

struct DeadlineCase {
  const char* name;
  // What the peer does after the answer; it may let time pass, up to 29 s.
  std::function<void(Harness&)> peer;
  bool fails;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) {
  *os << c.name;
}

class rtc_ice_nomination_deadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(rtc_ice_nomination_deadline, no_nomination_within_thirty_seconds_fails) {
  Harness h;
  const auto start = h.now;
  GetParam().peer(h);
  // A nominated peer keeps its media flowing, so only a missing nomination can fail the agent.
  const auto media = [&] {
    if (h.agent.selected()) h.agent.note_traffic(h.now, h.peer.address);
  };
  h.advance(std::chrono::duration_cast<std::chrono::milliseconds>(start + 29900ms - h.now), media);
  EXPECT_NE(h.agent.state(), IceState::failed);
  h.advance(200ms, media);
  EXPECT_EQ(h.agent.state() == IceState::failed, GetParam().fails);
  if (!GetParam().fails) return;
  EXPECT_EQ(h.states.back(), IceState::failed);
  EXPECT_FALSE(h.agent.poll_timeout());
  // A failed agent answers no one and checks nothing, whatever arrives late.
  const auto sent_before = h.sent.size();
  h.from_peer(h.peer.check(h.agent, {.use_candidate = true}));
  h.advance(5s);
  EXPECT_EQ(h.sent.size(), sent_before);
  EXPECT_FALSE(h.agent.selected());
}

INSTANTIATE_TEST_SUITE_P(
    cases, rtc_ice_nomination_deadline,
    ::testing::Values(DeadlineCase{"never_heard_from", [](Harness&) {}, true},
                      DeadlineCase{"signalled_candidate_never_answers",
                                   [](Harness& h) {
                                     h.peer.answer_checks = false;
                                     ASSERT_TRUE(h.agent.add_remote_candidate(
                                         "candidate:1 1 udp 2122260223 10.0.0.2 6000 typ host"));
                                   },
                                   true},
                      DeadlineCase{"checks_succeed_but_no_nomination",
                                   [](Harness& h) {
                                     h.from_peer(h.peer.check(h.agent, {}));
                                     h.advance(200ms);
                                     ASSERT_TRUE(h.agent.validated(h.peer.address));
                                   },
                                   true},
                      DeadlineCase{"nominated_at_once", [](Harness& h) { connect(h); }, false},
                      DeadlineCase{"nominated_just_in_time",
                                   [](Harness& h) {
                                     h.advance(29s);
                                     connect(h);
                                   },
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(rtc_ice_agent, only_an_answered_check_validates_a_remote_address) {
  Harness h;
  h.peer.answer_checks = false;
  // The peer's own check proves only that someone holds our password, not where it is.
  h.from_peer(h.peer.check(h.agent, {}));
  h.advance(100ms);
  EXPECT_FALSE(h.agent.validated(h.peer.address));
  h.peer.answer_checks = true;
  h.advance(3s);
  EXPECT_TRUE(h.agent.validated(h.peer.address));
  EXPECT_FALSE(h.agent.validated(addr("10.0.0.99", 6000)));
  EXPECT_FALSE(h.agent.validated(addr("10.0.0.2", 6001))) << "another port is another address";
}

struct BadCheck {
  const char* name;
  Peer::CheckOptions options;
  std::optional<int> error;  // expected error response, if any
};

void PrintTo(const BadCheck& c, std::ostream* os) {
  *os << c.name;
}

class rtc_ice_credentials : public ::testing::TestWithParam<BadCheck> {};

TEST_P(rtc_ice_credentials, wrong_credentials_are_refused_and_never_selected) {
  Harness h;
  auto options = GetParam().options;
  options.use_candidate = true;
  for (int i = 0; i < 3; ++i) h.from_peer(h.peer.check(h.agent, options));
  h.advance(2s);
  EXPECT_FALSE(h.agent.selected());
  EXPECT_TRUE(h.selections.empty());
  EXPECT_GE(h.agent.stats().unauthenticated + h.agent.stats().role_conflicts, 3u);
  auto response = response_to(h, tid(1));
  if (GetParam().error) {
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->error);
    EXPECT_EQ(response->error->code, *GetParam().error);
  }
  // No success response, and no check of ours toward an unproven peer.
  for (const auto& d : h.sent) {
    auto m = stun::parse(d.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cls, stun::Class::error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, rtc_ice_credentials,
    ::testing::Values(BadCheck{"wrong_password", {.key = "not-the-password-at-all"}, 401},
                      BadCheck{"wrong_local_ufrag", {.username = "XXXX:PEER"}, 401},
                      BadCheck{"ufrag_without_colon", {.username = "nocolon"}, 401},
                      BadCheck{"no_integrity", {.integrity = false}, 400},
                      BadCheck{"no_username", {.username = ""}, 400},
                      BadCheck{"both_controlled", {.controlled = true}, 487}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(rtc_ice_credentials, response_signed_with_wrong_password_does_not_succeed) {
  Harness h;
  h.peer.answer_key = "a-password-the-agent-never-saw";
  h.from_peer(h.peer.check(h.agent, {.use_candidate = true}));
  h.advance(20s);
  EXPECT_FALSE(h.agent.selected());
  EXPECT_GT(h.agent.stats().unauthenticated, 0u);
}

TEST(rtc_ice_checks, unanswered_check_is_retransmitted_with_backoff_then_given_up) {
  Harness h;
  h.peer.answer_checks = false;
  ASSERT_TRUE(h.agent.add_remote_candidate("candidate:1 1 udp 2122260223 10.0.0.2 6000 typ host"));
  h.advance(30s);
  auto requests = h.requests_to_peer();
  ASSERT_GE(requests.size(), 3u);
  ASSERT_LE(requests.size(), 10u);
  for (const auto& r : requests) EXPECT_EQ(r.transaction, requests[0].transaction);
  std::vector<Instant> times;
  for (std::size_t i = 0; i < h.sent.size(); ++i)
    if (h.sent[i].destination == h.peer.address) times.push_back(h.sent_at[i]);
  for (std::size_t i = 2; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], times[i - 1] - times[i - 2]) << "gaps never shrink";
  EXPECT_FALSE(h.agent.poll_timeout()) << "nothing left to do once the only pair failed";
  EXPECT_FALSE(h.agent.selected());
}

TEST(rtc_ice_checks, pairs_are_checked_highest_priority_first) {
  Harness h;
  h.peer.answer_checks = false;
  ASSERT_TRUE(h.agent.add_remote_candidate("candidate:2 1 udp 100 10.0.0.3 6000 typ relay"));
  ASSERT_TRUE(h.agent.add_remote_candidate("candidate:1 1 udp 2122260223 10.0.0.2 6000 typ host"));
  ASSERT_TRUE(h.agent.add_remote_candidate("candidate:3 1 udp 1686052607 10.0.0.4 6000 typ srflx"));
  h.advance(120ms);
  std::vector<SocketAddr> order;
  for (const auto& d : h.sent) order.push_back(d.destination);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], addr("10.0.0.2", 6000));
  EXPECT_EQ(order[1], addr("10.0.0.4", 6000));
  EXPECT_EQ(order[2], addr("10.0.0.3", 6000));
}

struct CandidateLine {
  const char* name;
  const char* line;
  bool accepted;
};

void PrintTo(const CandidateLine& c, std::ostream* os) {
  *os << c.name;
}

class rtc_ice_remote_candidates : public ::testing::TestWithParam<CandidateLine> {};

TEST_P(rtc_ice_remote_candidates, usable_lines_accepted_others_refused) {
  IceAgent agent;
  agent.add_local_candidate(addr("10.0.0.1", 5000));
  agent.add_local_candidate(addr("fd00::1", 5000));
  const Instant start = Instant{} + 1h;
  agent.set_remote_credentials(start, "PEER", "peerpasswordpeerpassword");
  EXPECT_EQ(agent.add_remote_candidate(GetParam().line).has_value(), GetParam().accepted);
  // An accepted candidate is checked; a refused one leaves the agent idle but for its wait
  // for a nomination.
  const auto next = agent.poll_timeout();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next < start + 1s, GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    cases, rtc_ice_remote_candidates,
    ::testing::Values(
        CandidateLine{"host_v4", "candidate:1 1 udp 2122260223 10.0.0.2 6000 typ host", true},
        CandidateLine{"a_prefix_with_extensions",
                      "a=candidate:1 1 UDP 2122260223 10.0.0.2 6000 typ host generation 0 "
                      "network-id 1",
                      true},
        CandidateLine{"srflx_v4",
                      "candidate:2 1 udp 1686052607 203.0.113.5 40000 typ srflx raddr 10.0.0.2 "
                      "rport 6000",
                      true},
        CandidateLine{"host_v6", "candidate:3 1 udp 2122262783 fd00::2 6001 typ host", true},
        CandidateLine{"mdns", "candidate:1 1 udp 2122260223 abc-def.local 6000 typ host", false},
        CandidateLine{"tcp", "candidate:1 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active",
                      false},
        CandidateLine{"rtcp_component", "candidate:1 2 udp 2122260222 10.0.0.2 6001 typ host",
                      false},
        CandidateLine{"no_typ", "candidate:1 1 udp 2122260223 10.0.0.2 6000 kind host", false},
        CandidateLine{"port_zero", "candidate:1 1 udp 2122260223 10.0.0.2 0 typ host", false},
        CandidateLine{"port_overflow", "candidate:1 1 udp 2122260223 10.0.0.2 70000 typ host",
                      false},
        CandidateLine{"priority_garbage", "candidate:1 1 udp 12x 10.0.0.2 6000 typ host", false},
        CandidateLine{"not_a_candidate", "end-of-candidates", false},
        CandidateLine{"truncated", "candidate:1 1 udp", false}, CandidateLine{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(rtc_ice_agent, local_candidate_line_reads_back_as_a_remote_candidate) {
  IceAgent a;
  IceAgent b;
  const auto line = a.add_local_candidate(addr("192.168.5.6", 40000));
  EXPECT_TRUE(line.starts_with("candidate:")) << line;
  EXPECT_NE(line.find(" typ host"), std::string::npos) << line;
  EXPECT_EQ(a.add_local_candidate(addr("192.168.5.6", 40000)), line) << "same address, same line";
  b.add_local_candidate(addr("192.168.5.1", 40000));
  b.set_remote_credentials(Instant{} + 1h, "x", "y");
  ASSERT_TRUE(b.add_remote_candidate(line));
  b.handle_timeout(Instant{} + 1h);
  auto d = b.poll_transmit();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->destination, addr("192.168.5.6", 40000));
  // Host candidates outrank everything else a peer could offer (type preference 126).
  const auto priority = std::stoul(line.substr(line.find(" udp ") + 5));
  EXPECT_GE(priority, 126ul << 24);
}

TEST(rtc_ice_agent, local_credentials_are_fresh_ice_chars_of_allowed_length) {
  IceAgent a;
  IceAgent b;
  const auto ice_chars = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
  };
  for (const auto* agent : {&a, &b}) {
    const auto& c = agent->local_credentials();
    EXPECT_GE(c.ufrag.size(), 4u);
    EXPECT_LE(c.ufrag.size(), 256u);
    EXPECT_GE(c.pwd.size(), 22u);
    EXPECT_LE(c.pwd.size(), 256u);
    EXPECT_TRUE(ice_chars(c.ufrag)) << c.ufrag;
    EXPECT_TRUE(ice_chars(c.pwd)) << c.pwd;
  }
  EXPECT_NE(a.local_credentials().ufrag, b.local_credentials().ufrag);
  EXPECT_NE(a.local_credentials().pwd, b.local_credentials().pwd);
}

TEST(rtc_ice_agent, renomination_follows_the_controlling_agent) {
  Harness h;
  connect(h);
  const SocketAddr second_local = addr("10.0.0.1", 5002);
  h.agent.add_local_candidate(second_local);
  h.agent.handle_stun(h.now, {h.peer.address, second_local, h.peer.check(h.agent, {})});
  h.advance(200ms);
  EXPECT_EQ(h.agent.selected()->local, h.local) << "a new pair is not used before nomination";
  h.agent.handle_stun(
      h.now, {h.peer.address, second_local, h.peer.check(h.agent, {.use_candidate = true})});
  h.pump();
  EXPECT_EQ(h.agent.selected()->local, second_local);
  EXPECT_EQ(h.selections.size(), 2u);
}

TEST(rtc_ice_agent, datagram_to_unknown_local_address_is_ignored) {
  Harness h;
  h.agent.handle_stun(h.now, {h.peer.address, addr("10.9.9.9", 5000),
                              h.peer.check(h.agent, {.use_candidate = true})});
  h.advance(1s);
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.agent.stats().not_local, 1u);
}

// Hostile datagrams: random mutations of valid checks and responses never crash the agent, are
// never answered with success unless still authentic, and never select a pair on their own.
TEST(rtc_ice_fuzz, mutated_datagrams_never_crash_or_select) {
  Harness h;
  // A mutation may leave a check authentic (a flip in the FINGERPRINT header, say); with the
  // peer answering nothing, only a genuine exchange could select a pair.
  h.peer.answer_checks = false;
  std::mt19937 rng(8445);
  std::vector<Bytes> seeds;
  seeds.push_back(h.peer.check(h.agent, {.use_candidate = true}));
  {
    stun::Builder b(stun::Class::success, stun::binding, tid(9));
    b.xor_mapped_address(h.local).integrity(h.peer.pwd).fingerprint();
    seeds.push_back(b.bytes);
  }
  for (int round = 0; round < 5000; ++round) {
    Bytes b = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      if (rng() % 3 == 0) {
        b.resize(at);
      } else {
        b[at] = static_cast<std::uint8_t>(rng());
      }
    }
    if (b == seeds[0]) continue;
    h.from_peer(b);
    if (round % 100 == 0) h.advance(10ms);
  }
  h.pump();
  EXPECT_FALSE(h.agent.selected());
  EXPECT_GT(h.agent.stats().malformed + h.agent.stats().unauthenticated, 0u);
}

// aioice (which aiortc, our phone stand-in, is built on) plays the controlling agent against a
// small UDP loop over loopback: the two must agree on every byte of STUN for the pair to be
// nominated and for application data to flow both ways.
constexpr const char* aioice_script = R"(
import asyncio, sys, aioice
async def main():
    ufrag, pwd, cand = sys.argv[1], sys.argv[2], sys.argv[3]
    c = aioice.Connection(ice_controlling=True, use_ipv6=False)
    await c.gather_candidates()
    if not c.local_candidates:
        print("skip", flush=True)
        return
    print(c.local_username, c.local_password, flush=True)
    for x in c.local_candidates:
        print(x.to_sdp(), flush=True)
    print("end", flush=True)
    c.remote_username = ufrag
    c.remote_password = pwd
    await c.add_remote_candidate(aioice.Candidate.from_sdp(cand.removeprefix("candidate:")))
    await c.add_remote_candidate(None)
    await asyncio.wait_for(c.connect(), 10)
    await c.send(b"ping")
    data = await asyncio.wait_for(c.recv(), 10)
    print("ok" if data == b"pong" else "bad", flush=True)
    await c.close()
asyncio.run(main())
)";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string read_line(FILE* f) {
  char buf[1024];
  if (!std::fgets(buf, sizeof buf, f)) return {};
  std::string line(buf);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

TEST(rtc_ice_interop, aioice_controlling_agent_nominates_and_data_flows) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  Fd sock{::socket(AF_INET, SOCK_DGRAM, 0)};
  ASSERT_GE(sock.fd, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const SocketAddr local = addr("127.0.0.1", ntohs(bound.sin_port));

  IceAgent agent;
  const auto line = agent.add_local_candidate(local);
  char script_path[] = "/tmp/rtc_ice_interop_XXXXXX";
  Fd script{::mkstemp(script_path)};
  ASSERT_GE(script.fd, 0);
  { std::ofstream(script_path) << aioice_script; }
  const auto command = "/usr/bin/python3 " + std::string(script_path) + " '" +
                       agent.local_credentials().ufrag + "' '" + agent.local_credentials().pwd +
                       "' '" + line + "'";
  FILE* python = ::popen(command.c_str(), "r");
  ASSERT_NE(python, nullptr);
  const auto finish = [&] {
    const int status = ::pclose(python);
    ::unlink(script_path);
    return status;
  };

  const auto credentials = read_line(python);
  if (credentials == "skip" || credentials.empty()) {
    finish();
    GTEST_SKIP() << "aioice unavailable or without a usable interface";
  }
  const auto space = credentials.find(' ');
  ASSERT_NE(space, std::string::npos) << credentials;
  agent.set_remote_credentials(std::chrono::steady_clock::now(), credentials.substr(0, space),
                               credentials.substr(space + 1));
  int remotes = 0;
  for (auto l = read_line(python); !l.empty() && l != "end"; l = read_line(python))
    remotes += agent.add_remote_candidate("candidate:" + l).has_value();
  EXPECT_GT(remotes, 0);

  std::string verdict;
  std::vector<IceState> states;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (verdict.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    agent.handle_timeout(now);
    while (auto d = agent.poll_transmit()) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(d->destination.port);
      to.sin_addr.s_addr = htonl(d->destination.ip.to_v4().to_uint());
      ::sendto(sock.fd, d->bytes.data(), d->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    while (auto e = agent.poll_event())
      if (e->kind == IceEvent::Kind::state_changed) states.push_back(e->state);
    int wait_ms = 50;
    if (auto next = agent.poll_timeout()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, 50));
    }
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {::fileno(python), POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) <= 0) continue;
    if (fds[1].revents != 0) verdict = read_line(python) + "(exited)";
    if (fds[0].revents & POLLIN) {
      Bytes buf(2048);
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const auto n = ::recvfrom(sock.fd, buf.data(), buf.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      const SocketAddr source{boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                              ntohs(from.sin_port)};
      const auto arrived = std::chrono::steady_clock::now();
      if (rtc::is_stun(buf)) {
        agent.handle_stun(arrived, {source, local, buf});
      } else {
        agent.note_traffic(arrived, source);
        const auto selected = agent.selected();
        if (buf == Bytes{'p', 'i', 'n', 'g'} && selected && selected->remote == source) {
          const Bytes pong{'p', 'o', 'n', 'g'};
          ::sendto(sock.fd, pong.data(), pong.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_len);
        }
      }
    }
  }
  const int status = finish();
  EXPECT_EQ(verdict, "ok(exited)");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(agent.selected());
  EXPECT_NE(std::find(states.begin(), states.end(), IceState::connected), states.end());
  EXPECT_EQ(agent.stats().unauthenticated, 0u);
  EXPECT_EQ(agent.stats().malformed, 0u);
}

}  // namespace
