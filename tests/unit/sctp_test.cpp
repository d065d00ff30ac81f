#include "rtc/sctp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string_view>

namespace {

using namespace std::chrono_literals;
using rtc::Bytes;
using rtc::ByteView;
using rtc::DcepOpen;
using rtc::Reliability;
using rtc::SctpAssociation;
using rtc::SctpEvent;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// usrsctp's timer wheel is process-wide, so every test shares one simulated clock that only
// moves forward.
rtc::Instant& sim_now() {
  static rtc::Instant now = std::chrono::steady_clock::now();
  return now;
}

// ---------------------------------------------------------------------------------------------
// DCEP encoding

Bytes open_bytes(std::uint8_t type, std::uint16_t priority, std::uint32_t param,
                 std::string_view label, std::string_view protocol) {
  Bytes b{0x03, type, static_cast<std::uint8_t>(priority >> 8),
          static_cast<std::uint8_t>(priority)};
  for (int shift = 24; shift >= 0; shift -= 8)
    b.push_back(static_cast<std::uint8_t>(param >> shift));
  b.push_back(static_cast<std::uint8_t>(label.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(label.size()));
  b.push_back(static_cast<std::uint8_t>(protocol.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(protocol.size()));
  b.insert(b.end(), label.begin(), label.end());
  b.insert(b.end(), protocol.begin(), protocol.end());
  return b;
}

TEST(rtc_sctp_dcep, ParsesWellFormedOpens) {
  struct Case {
    const char* name;
    Bytes wire;
    DcepOpen expected;
  };
  const Case cases[] = {
      {"reliable ordered", open_bytes(0x00, 256, 0, "input", ""),
       DcepOpen{true, Reliability::reliable, 0, 256, "input", ""}},
      // A reliable channel's parameter means nothing and must not leak into the result.
      {"reliable ignores its parameter", open_bytes(0x80, 0, 77, "tick", "x"),
       DcepOpen{false, Reliability::reliable, 0, 0, "tick", "x"}},
      {"unordered retransmit limit", open_bytes(0x81, 0, 0, "tick", ""),
       DcepOpen{false, Reliability::max_retransmits, 0, 0, "tick", ""}},
      {"ordered lifetime", open_bytes(0x02, 1, 0x01020304, "a", "proto"),
       DcepOpen{true, Reliability::max_lifetime, 0x01020304, 1, "a", "proto"}},
      {"empty label", open_bytes(0x00, 0, 0, "", ""), DcepOpen{}},
      {"label bytes kept as they are", open_bytes(0x00, 0, 0, std::string_view("\xff\x00z", 3), ""),
       DcepOpen{true, Reliability::reliable, 0, 0, std::string("\xff\x00z", 3), ""}},
  };
  for (const auto& c : cases) {
    auto parsed = rtc::parse_dcep(c.wire);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    ASSERT_TRUE(std::holds_alternative<DcepOpen>(*parsed)) << c.name;
    EXPECT_EQ(std::get<DcepOpen>(*parsed), c.expected) << c.name;
    auto encoded = rtc::encode_dcep_open(c.expected);
    ASSERT_TRUE(encoded) << c.name;
    EXPECT_EQ(rtc::parse_dcep(*encoded), rtc::DcepMessage{c.expected}) << c.name;
  }
  EXPECT_EQ(rtc::parse_dcep(Bytes{0x02}), rtc::DcepMessage{rtc::DcepAck{}});
  EXPECT_EQ(rtc::encode_dcep_ack(), Bytes{0x02});
}

TEST(rtc_sctp_dcep, RefusesMalformedMessages) {
  Bytes trailing = open_bytes(0x00, 0, 0, "input", "");
  trailing.push_back('!');
  Bytes truncated = open_bytes(0x00, 0, 0, "input", "");
  truncated.pop_back();
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", Bytes{}},
      {"unknown type", Bytes{0x04}},
      {"ack with a body", Bytes{0x02, 0x00}},
      {"open header cut short", Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"unknown channel type", open_bytes(0x03, 0, 0, "input", "")},
      {"unknown unordered channel type", open_bytes(0x83, 0, 0, "input", "")},
      {"label past the end", truncated},
      {"bytes after the protocol", trailing},
  };
  for (const auto& [name, wire] : cases) {
    EXPECT_FALSE(rtc::parse_dcep(wire)) << name;
  }
  Bytes huge_lengths = open_bytes(0x00, 0, 0, "ab", "");
  huge_lengths[8] = huge_lengths[9] = huge_lengths[10] = huge_lengths[11] = 0xff;
  EXPECT_FALSE(rtc::parse_dcep(huge_lengths));

  DcepOpen too_long;
  too_long.label.assign(70000, 'l');
  EXPECT_FALSE(rtc::encode_dcep_open(too_long));
}

// ---------------------------------------------------------------------------------------------
// SCTP packet surgery, so tests can play a peer that sends hostile but well-checksummed packets.

std::uint32_t crc32c(ByteView data) {
  std::uint32_t crc = 0xffffffff;
  for (const std::uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82f63b78 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::uint32_t stored_checksum(ByteView packet) {
  return std::uint32_t{packet[8]} | std::uint32_t{packet[9]} << 8 |
         std::uint32_t{packet[10]} << 16 | std::uint32_t{packet[11]} << 24;
}

std::uint32_t computed_checksum(Bytes packet) {
  std::fill(packet.begin() + 8, packet.begin() + 12, 0);
  return crc32c(packet);
}

void fix_checksum(Bytes& packet) {
  const std::uint32_t crc = computed_checksum(packet);
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

std::uint16_t be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t be32(ByteView b, std::size_t at) {
  return std::uint32_t{be16(b, at)} << 16 | be16(b, at + 2);
}

struct DataChunk {
  std::size_t offset;  // of the chunk header in the packet
  std::uint16_t sid;
  std::uint32_t ppid;
  std::size_t payload;  // offset of the user data
  std::size_t payload_size;
};

std::vector<DataChunk> data_chunks(ByteView packet) {
  std::vector<DataChunk> out;
  std::size_t at = 12;
  while (at + 4 <= packet.size()) {
    const std::size_t length = be16(packet, at + 2);
    if (length < 4 || at + length > packet.size()) break;
    if (packet[at] == 0 && length >= 16) {
      out.push_back({at, be16(packet, at + 8), be32(packet, at + 12), at + 16, length - 16});
    }
    at += (length + 3) & ~std::size_t{3};
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Two associations linked in memory: `a` starts the association (DTLS client), `b` accepts it.

struct Side {
  SctpAssociation assoc;
  std::vector<SctpEvent> events;

  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  std::optional<rtc::ChannelInfo> opened(std::string_view label) const {
    for (const auto& o : all<rtc::ChannelOpen>()) {
      if (o.channel.label == label) return o.channel;
    }
    return std::nullopt;
  }
  std::vector<rtc::ChannelData> data_on(std::uint16_t id) const {
    std::vector<rtc::ChannelData> out;
    for (const auto& d : all<rtc::ChannelData>()) {
      if (d.id == id) out.push_back(d);
    }
    return out;
  }
  bool closed(std::uint16_t id) const {
    return std::ranges::any_of(all<rtc::ChannelClosed>(), [&](auto& c) { return c.id == id; });
  }
};

struct Link {
  Side a;
  Side b;
  // Sees each packet in flight (true when it goes from a to b); false drops it.
  std::function<bool(bool, Bytes&)> wire = [](bool, Bytes&) { return true; };
  std::size_t largest_packet = 0;

  static Link make(std::size_t max_packet = 1200) {
    auto a = SctpAssociation::create({.we_connect = true, .max_packet = max_packet}, sim_now());
    auto b = SctpAssociation::create({.we_connect = false, .max_packet = max_packet}, sim_now());
    if (!a || !b) throw std::runtime_error(a ? b.error() : a.error());
    return Link{Side{std::move(*a), {}}, Side{std::move(*b), {}}};
  }

  void collect() {
    while (auto e = a.assoc.poll_event()) a.events.push_back(std::move(*e));
    while (auto e = b.assoc.poll_event()) b.events.push_back(std::move(*e));
  }

  // Carries packets until both sides are quiet.
  void shuttle() {
    for (bool moved = true; moved;) {
      moved = false;
      for (const bool from_a : {true, false}) {
        Side& from = from_a ? a : b;
        Side& to = from_a ? b : a;
        while (auto packet = from.assoc.poll_transmit()) {
          moved = true;
          largest_packet = std::max(largest_packet, packet->size());
          if (wire(from_a, *packet)) to.assoc.handle_packet(*packet);
        }
      }
    }
    collect();
  }

  void step() {
    sim_now() += 10ms;
    a.assoc.handle_timeout(sim_now());
    b.assoc.handle_timeout(sim_now());
    shuttle();
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    shuttle();
    for (auto waited = 0ms; !done(); waited += 10ms) {
      if (waited > limit) return false;
      step();
    }
    return true;
  }

  void settle(std::chrono::milliseconds span) {
    for (auto waited = 0ms; waited < span; waited += 10ms) step();
  }

  bool connect() {
    return run_until([&] { return a.assoc.connected() && b.assoc.connected(); });
  }
};

DcepOpen channel(std::string label, bool ordered = true,
                 Reliability reliability = Reliability::reliable, std::uint32_t param = 0) {
  return DcepOpen{ordered, reliability, param, 0, std::move(label), ""};
}

// Opens "input" and "tick" from a, the way the phone does, and waits until b has both.
struct Opened {
  std::uint16_t input;
  std::uint16_t tick;
};

Opened open_both(Link& link) {
  auto input = link.a.assoc.open_channel(channel("input"));
  auto tick = link.a.assoc.open_channel(channel("tick", false, Reliability::max_retransmits, 0));
  if (!input || !tick) throw std::runtime_error("open_channel failed");
  link.run_until([&] { return link.b.opened("input") && link.b.opened("tick"); });
  return {*input, *tick};
}

TEST(rtc_sctp_link, ConnectsAndAnnouncesChannelsThePeerOpens) {
  Link link = Link::make();
  ASSERT_TRUE(link.connect());
  EXPECT_EQ(link.a.all<rtc::SctpConnected>().size(), 1u);
  EXPECT_EQ(link.b.all<rtc::SctpConnected>().size(), 1u);

  auto input =
      link.a.assoc.open_channel(DcepOpen{true, Reliability::reliable, 0, 256, "input", "json"});
  auto tick = link.a.assoc.open_channel(channel("tick", false, Reliability::max_retransmits, 0));
  auto timed = link.a.assoc.open_channel(channel("timed", true, Reliability::max_lifetime, 1500));
  ASSERT_TRUE(input && tick && timed);
  ASSERT_TRUE(link.run_until([&] { return link.b.all<rtc::ChannelOpen>().size() == 3; }));

  const auto in = *link.b.opened("input");
  EXPECT_EQ(in.id, *input);
  EXPECT_EQ(in.protocol, "json");
  EXPECT_EQ(in.priority, 256);
  EXPECT_TRUE(in.ordered);
  EXPECT_EQ(in.reliability, Reliability::reliable);
  const auto tk = *link.b.opened("tick");
  EXPECT_EQ(tk.id, *tick);
  EXPECT_FALSE(tk.ordered);
  EXPECT_EQ(tk.reliability, Reliability::max_retransmits);
  EXPECT_EQ(tk.reliability_param, 0u);
  const auto tm = *link.b.opened("timed");
  EXPECT_EQ(tm.reliability, Reliability::max_lifetime);
  EXPECT_EQ(tm.reliability_param, 1500u);
  // The DTLS client takes even streams, the server odd ones, so both may open at once.
  for (const auto id : {*input, *tick, *timed}) EXPECT_EQ(id % 2, 0) << id;
  auto from_b = link.b.assoc.open_channel(channel("back"));
  ASSERT_TRUE(from_b);
  EXPECT_EQ(*from_b % 2, 1);
  ASSERT_TRUE(link.run_until([&] { return link.a.opened("back").has_value(); }));
  EXPECT_TRUE(link.a.all<rtc::ChannelOpen>().size() == 1);
  EXPECT_EQ(link.a.assoc.stats().malformed_dcep + link.b.assoc.stats().malformed_dcep, 0u);
}

TEST(rtc_sctp_link, MessagesCrossBothWaysIntact) {
  Link link = Link::make();
  ASSERT_TRUE(link.connect());
  const Opened ids = open_both(link);

  Bytes big(64 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes largest(256 * 1024, 'x');
  largest.back() = 'y';
  struct Case {
    const char* name;
    bool text;
    Bytes payload;
  };
  const std::vector<Case> cases = {
      {"json text", true, bytes_of(R"({"t":"pointer","phase":"down","x":0.5,"y":0.25})")},
      {"binary with a zero", false, Bytes{0x00, 0x01, 0xff}},
      {"empty text", true, Bytes{}},
      {"empty binary", false, Bytes{}},
      // A lone zero byte is what an empty message carries on the wire; it must stay a byte.
      {"one zero byte", false, Bytes{0x00}},
      {"utf-8 text", true, bytes_of("Grüße ✓")},
      {"64 KiB binary", false, big},
      {"largest text", true, largest},
  };
  for (Side* sender : {&link.a, &link.b}) {
    Side& receiver = sender == &link.a ? link.b : link.a;
    for (const auto& c : cases) {
      ASSERT_TRUE(sender->assoc.send(ids.input, c.text, c.payload)) << c.name;
    }
    ASSERT_TRUE(sender->assoc.send(ids.tick, false, Bytes{0x00}));
    ASSERT_TRUE(link.run_until([&] { return receiver.data_on(ids.input).size() == cases.size(); }));
    const auto got = receiver.data_on(ids.input);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(got[i].text, cases[i].text) << cases[i].name;
      EXPECT_EQ(got[i].bytes, cases[i].payload) << cases[i].name;
    }
    ASSERT_TRUE(link.run_until([&] { return receiver.data_on(ids.tick).size() == 1; }));
    EXPECT_EQ(receiver.data_on(ids.tick)[0].bytes, Bytes{0x00});
    receiver.events.clear();
  }
  EXPECT_LE(link.largest_packet, 1200u);
}

// Under DTLS each packet grows by a record's overhead, so the ceiling must be the caller's.
TEST(rtc_sctp_link, PacketsStayWithinTheConfiguredCeiling) {
  for (const std::size_t ceiling : {1100u, 1200u}) {
    Link link = Link::make(ceiling);
    ASSERT_TRUE(link.connect());
    const Opened ids = open_both(link);
    const Bytes big(20000, 0x5a);
    ASSERT_TRUE(link.a.assoc.send(ids.input, false, big));
    ASSERT_TRUE(link.b.assoc.send(ids.input, false, big));
    ASSERT_TRUE(link.run_until([&] {
      return link.a.data_on(ids.input).size() == 1 && link.b.data_on(ids.input).size() == 1;
    }));
    EXPECT_EQ(link.b.data_on(ids.input)[0].bytes, big);
    EXPECT_LE(link.largest_packet, ceiling);
    // Full-sized DATA chunks: the ceiling is used, not undercut.
    EXPECT_GT(link.largest_packet, ceiling - 64);
  }
}

TEST(rtc_sctp_link, RefusesWhatCannotBeSent) {
  Link link = Link::make();
  EXPECT_FALSE(link.a.assoc.open_channel(channel("early"))) << "before the association is up";
  ASSERT_TRUE(link.connect());
  const Opened ids = open_both(link);
  EXPECT_FALSE(link.a.assoc.send(ids.input, false, Bytes(256 * 1024 + 1)));
  EXPECT_FALSE(link.a.assoc.send(41, true, bytes_of("nobody")));
  EXPECT_FALSE(link.b.assoc.send(ids.input + 1, true, bytes_of("nobody")));
  EXPECT_TRUE(link.a.assoc.send(ids.input, true, bytes_of("still fine")));
  ASSERT_TRUE(link.run_until([&] { return link.b.data_on(ids.input).size() == 1; }));
}

TEST(rtc_sctp_link, DroppedPacketsAreRecovered) {
  Link link = Link::make();
  bool drop_init = true;
  bool drop_data = false;
  link.wire = [&](bool from_a, Bytes& packet) {
    if (from_a && drop_init && packet.size() > 12 && packet[12] == 1) {
      drop_init = false;
      return false;
    }
    if (from_a && drop_data && !data_chunks(packet).empty()) {
      drop_data = false;
      return false;
    }
    return true;
  };
  // A lost INIT is sent again when its timer runs out.
  ASSERT_TRUE(link.connect());
  EXPECT_FALSE(drop_init);
  const Opened ids = open_both(link);

  // A lost message is sent again once the acknowledgements of later ones show the gap.
  drop_data = true;
  const std::vector<std::string> messages = {"lost", "two", "three", "four", "five", "six"};
  for (const auto& m : messages) ASSERT_TRUE(link.a.assoc.send(ids.input, true, bytes_of(m)));
  ASSERT_TRUE(link.run_until([&] { return link.b.data_on(ids.input).size() == messages.size(); }));
  EXPECT_FALSE(drop_data);
  const auto got = link.b.data_on(ids.input);
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(got[i].bytes, bytes_of(messages[i]));
}

TEST(rtc_sctp_link, ChannelsCloseByStreamReset) {
  Link link = Link::make();
  ASSERT_TRUE(link.connect());
  const Opened ids = open_both(link);

  ASSERT_TRUE(link.a.assoc.close_channel(ids.tick));
  ASSERT_TRUE(link.run_until([&] { return link.a.closed(ids.tick) && link.b.closed(ids.tick); }));
  EXPECT_FALSE(link.a.assoc.send(ids.tick, false, Bytes{0}));
  EXPECT_FALSE(link.b.assoc.send(ids.tick, false, Bytes{0}));
  EXPECT_FALSE(link.a.closed(ids.input));

  // The other channel is untouched, and the accepting side may close too.
  ASSERT_TRUE(link.b.assoc.send(ids.input, true, bytes_of("after")));
  ASSERT_TRUE(link.run_until([&] { return link.a.data_on(ids.input).size() == 1; }));
  ASSERT_TRUE(link.b.assoc.close_channel(ids.input));
  ASSERT_TRUE(link.run_until([&] { return link.a.closed(ids.input) && link.b.closed(ids.input); }));
  EXPECT_EQ(link.a.all<rtc::ChannelClosed>().size(), 2u);
  EXPECT_EQ(link.b.all<rtc::ChannelClosed>().size(), 2u);

  // A stream freed by a reset carries a new channel.
  auto again = link.a.assoc.open_channel(channel("again"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(link.run_until([&] { return link.b.opened("again").has_value(); }));
  ASSERT_TRUE(link.a.assoc.send(*again, true, bytes_of("new")));
  ASSERT_TRUE(link.run_until([&] { return link.b.data_on(*again).size() == 1; }));
}

TEST(rtc_sctp_link, RefusesMalformedOpenFromThePeer) {
  struct Case {
    const char* name;
    std::function<void(Bytes&, const DataChunk&)> mutate;
    bool as_text;  // the message no longer reads as DCEP at all
  };
  const Case cases[] = {
      {"unknown message type", [](Bytes& p, const DataChunk& c) { p[c.payload] = 0x07; }, false},
      {"unknown channel type", [](Bytes& p, const DataChunk& c) { p[c.payload + 1] = 0x05; },
       false},
      {"label longer than the message",
       [](Bytes& p, const DataChunk& c) { p[c.payload + 8] = p[c.payload + 9] = 0xff; }, false},
      {"protocol shorter than the message",
       [](Bytes& p, const DataChunk& c) { p[c.payload + 11] = 0; }, false},
      {"an ack in place of the open", [](Bytes& p, const DataChunk& c) { p[c.payload] = 0x02; },
       false},
      {"open sent as text", [](Bytes& p, const DataChunk& c) { p[c.offset + 15] = 51; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link = Link::make();
    ASSERT_TRUE(link.connect());
    bool tampered = false;
    link.wire = [&](bool from_a, Bytes& packet) {
      if (!from_a || tampered) return true;
      for (const auto& chunk : data_chunks(packet)) {
        if (chunk.ppid != 50 || chunk.payload_size < 12 || packet[chunk.payload] != 0x03) continue;
        EXPECT_EQ(stored_checksum(packet), computed_checksum(packet));
        c.mutate(packet, chunk);
        fix_checksum(packet);
        tampered = true;
      }
      return true;
    };
    auto victim =
        link.a.assoc.open_channel(DcepOpen{true, Reliability::reliable, 0, 0, "victim", "p"});
    ASSERT_TRUE(victim);
    link.settle(500ms);
    ASSERT_TRUE(tampered);
    EXPECT_TRUE(link.b.all<rtc::ChannelOpen>().empty());
    EXPECT_EQ(link.b.assoc.stats().malformed_dcep, c.as_text ? 0u : 1u);
    EXPECT_EQ(link.b.assoc.stats().unknown_stream, c.as_text ? 1u : 0u);

    // Data on the refused stream is dropped and counted; a good channel still opens and works.
    ASSERT_TRUE(link.a.assoc.send(*victim, true, bytes_of("lost")));
    const Opened ids = open_both(link);
    ASSERT_TRUE(link.a.assoc.send(ids.input, true, bytes_of("kept")));
    ASSERT_TRUE(link.run_until([&] { return link.b.data_on(ids.input).size() == 1; }));
    EXPECT_EQ(link.b.assoc.stats().unknown_stream, c.as_text ? 2u : 1u);
    EXPECT_TRUE(link.b.data_on(*victim).empty());
  }
}

// Captures a's packets while two messages cross, for tests that replay or mangle them.
struct Captured {
  Link link = Link::make();
  Opened ids{};
  std::vector<Bytes> from_a;

  Captured() {
    link.wire = [&](bool a_sent, Bytes& packet) {
      if (a_sent) from_a.push_back(packet);
      return true;
    };
    if (!link.connect()) throw std::runtime_error("no association");
    ids = open_both(link);
    (void)link.a.assoc.send(ids.input, false, Bytes(3000, 0x5a));
    link.run_until([&] { return link.b.data_on(ids.input).size() == 1; });
    link.wire = [](bool, Bytes&) { return true; };
  }

  bool still_carries_messages() {
    const std::size_t at_b = link.b.data_on(ids.input).size();
    const std::size_t at_a = link.a.data_on(ids.input).size();
    if (!link.a.assoc.send(ids.input, true, bytes_of("to b")) ||
        !link.b.assoc.send(ids.input, true, bytes_of("to a"))) {
      return false;
    }
    return link.run_until([&] {
      return link.b.data_on(ids.input).size() == at_b + 1 &&
             link.a.data_on(ids.input).size() == at_a + 1;
    });
  }
};

TEST(rtc_sctp_link, ForeignPacketsLeaveTheAssociationWorking) {
  Captured c;
  std::mt19937 rng(7);
  std::vector<Bytes> garbage = {Bytes{}, Bytes{0x13}, Bytes(11, 0xff)};
  for (const std::size_t size : {12, 16, 100, 1200, 70000}) {
    Bytes random(size);
    for (auto& byte : random) byte = static_cast<std::uint8_t>(rng());
    garbage.push_back(random);
  }
  for (const Bytes& real : c.from_a) {
    garbage.push_back(real);  // stale duplicates, INIT and COOKIE ECHO included
    Bytes bad_checksum = real;
    bad_checksum.back() ^= 0x01;
    garbage.push_back(bad_checksum);
    Bytes wrong_tag = real;
    wrong_tag[4] ^= 0x40;
    fix_checksum(wrong_tag);
    garbage.push_back(wrong_tag);
  }
  for (const Bytes& g : garbage) {
    c.link.b.assoc.handle_packet(g);
    c.link.a.assoc.handle_packet(g);
  }
  EXPECT_EQ(c.link.b.assoc.stats().short_packets, 3u);
  EXPECT_TRUE(c.still_carries_messages());
  EXPECT_TRUE(c.link.a.all<rtc::SctpClosed>().empty());
  EXPECT_TRUE(c.link.b.all<rtc::SctpClosed>().empty());
}

// The peer may break SCTP itself (SCTP rides in authenticated DTLS, so only the peer can send
// packets with the right tag). Such packets may end the association, but only cleanly.
TEST(rtc_sctp_link, MalformedChunksFromThePeerEndAtWorstCleanly) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&, const DataChunk&)> mangle;
  };
  const Case cases[] = {
      {"chunk length past the packet",
       [](const Bytes& p, const DataChunk& d) {
         Bytes out = p;
         out[d.offset + 2] = out[d.offset + 3] = 0xff;
         return out;
       }},
      {"chunk cut inside its header",
       [](const Bytes& p, const DataChunk& d) {
         return Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(d.offset + 10));
       }},
      {"chunk length below a chunk header",
       [](const Bytes& p, const DataChunk& d) {
         Bytes out = p;
         out[d.offset + 2] = 0;
         out[d.offset + 3] = 1;
         return out;
       }},
      {"data chunk without user data",
       [](const Bytes& p, const DataChunk& d) {
         Bytes out(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(d.offset + 16));
         out[d.offset + 2] = 0;
         out[d.offset + 3] = 16;
         return out;
       }},
      {"stream id beyond the negotiated streams",
       [](const Bytes& p, const DataChunk& d) {
         Bytes out = p;
         out[d.offset + 8] = out[d.offset + 9] = 0xff;
         return out;
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Captured c;
    std::size_t mangled = 0;
    for (const Bytes& real : c.from_a) {
      for (const auto& chunk : data_chunks(real)) {
        Bytes bad = test.mangle(real, chunk);
        fix_checksum(bad);
        c.link.b.assoc.handle_packet(bad);
        ++mangled;
      }
    }
    ASSERT_GT(mangled, 0u);
    c.link.settle(1s);
    if (c.link.b.assoc.connected()) {
      EXPECT_TRUE(c.still_carries_messages());
    } else {
      EXPECT_EQ(c.link.b.all<rtc::SctpClosed>().size(), 1u);
      EXPECT_FALSE(c.link.b.assoc.poll_timeout());
      EXPECT_FALSE(c.link.b.assoc.send(c.ids.input, true, bytes_of("x")));
      ASSERT_TRUE(c.link.run_until([&] { return !c.link.a.all<rtc::SctpClosed>().empty(); }))
          << "the peer hears of the end";
    }
  }
}

TEST(rtc_sctp_link, ClosingTheAssociationTellsThePeer) {
  for (const bool closer_is_a : {true, false}) {
    SCOPED_TRACE(closer_is_a ? "connecting side closes" : "accepting side closes");
    Link link = Link::make();
    ASSERT_TRUE(link.connect());
    open_both(link);
    Side& closer = closer_is_a ? link.a : link.b;
    Side& peer = closer_is_a ? link.b : link.a;
    closer.assoc.close();
    ASSERT_TRUE(link.run_until([&] { return !peer.all<rtc::SctpClosed>().empty(); }));
    EXPECT_FALSE(peer.assoc.connected());
    EXPECT_FALSE(peer.assoc.poll_timeout());
    EXPECT_FALSE(closer.assoc.send(0, true, bytes_of("late")));
  }
}

TEST(rtc_sctp_link, TimeoutFollowsTheCallersClock) {
  Link link = Link::make();
  const auto first = link.a.assoc.poll_timeout();
  ASSERT_TRUE(first);
  EXPECT_GT(*first, sim_now());
  EXPECT_LE(*first, sim_now() + 1s);
  ASSERT_TRUE(link.connect());
  const auto later = link.a.assoc.poll_timeout();
  ASSERT_TRUE(later);
  EXPECT_GT(*later, sim_now());
}

// ---------------------------------------------------------------------------------------------
// Interop with aiortc's own SCTP stack, which plays the phone: it opens "input" and "tick" and
// sends messages that we echo; the script checks the echoes and closes "tick" by stream reset.
// Packets cross stdin/stdout as 4-byte big-endian lengths followed by the packet.

constexpr const char* kAiortcPeer = R"PY(
import asyncio, struct, sys
try:
    from aiortc import RTCSctpTransport, RTCSctpCapabilities, RTCDataChannel, RTCDataChannelParameters
except Exception:
    sys.exit(77)

out = sys.stdout.buffer

class Ice:
    def __init__(self, role): self.role = role

class Dtls:
    def __init__(self, role):
        self.state = "connected"; self.transport = Ice(role); self.receiver = None
    def _register_data_receiver(self, r): self.receiver = r
    def _unregister_data_receiver(self, r): self.receiver = None
    async def _send_data(self, data):
        out.write(struct.pack(">I", len(data)) + data); out.flush()

async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 22)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    dtls = Dtls(sys.argv[1])
    sctp = RTCSctpTransport(dtls)
    async def pump():
        while True:
            size = struct.unpack(">I", await reader.readexactly(4))[0]
            data = await reader.readexactly(size)
            if dtls.receiver: await dtls.receiver._handle_data(data)
    pump_task = asyncio.ensure_future(pump())
    await sctp.start(RTCSctpCapabilities(maxMessageSize=262144), 5000)
    inp = RTCDataChannel(sctp, RTCDataChannelParameters(label="input"))
    tick = RTCDataChannel(sctp, RTCDataChannelParameters(label="tick", ordered=False, maxRetransmits=0))
    got = asyncio.Queue()
    inp.on("message", lambda m: got.put_nowait(("input", m)))
    tick.on("message", lambda m: got.put_nowait(("tick", m)))
    closed = asyncio.Event()
    tick.on("close", closed.set)
    opened = asyncio.Event()
    inp.on("open", lambda: opened.set() if tick.readyState == "open" else None)
    tick.on("open", lambda: opened.set() if inp.readyState == "open" else None)
    await opened.wait()
    sent = ['{"t":"text","s":"hi"}', b"\x00\x01\xff", "", b"", bytes(range(256)) * 256]
    for m in sent: inp.send(m)
    want = [("input", m) for m in sent] + [("tick", b"\x00")]
    seen = [await got.get() for _ in want]
    if sorted(seen, key=repr) != sorted(want, key=repr):
        print("unexpected messages", [(l, type(m).__name__, len(m)) for l, m in seen], file=sys.stderr)
        sys.exit(1)
    tick.close()
    await closed.wait()
    await asyncio.sleep(0.2)
    await sctp.stop()
    pump_task.cancel()

asyncio.run(asyncio.wait_for(main(), 10))
)PY";

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};

Child spawn_python(const std::string& script, const std::string& arg, const std::string& err) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    for (const int f : {in[0], in[1], out[0], out[1], fd}) close(f);
    execl("/usr/bin/python3", "python3", "-c", script.c_str(), arg.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return {pid, in[1], out[0]};
}

TEST(rtc_sctp_interop, AiortcOpensInputAndTick) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  signal(SIGPIPE, SIG_IGN);
  // aiortc's "controlling" side starts the association, so each case puts us in one role.
  for (const bool we_connect : {false, true}) {
    SCOPED_TRACE(we_connect ? "we start the association" : "we accept the association");
    const std::string err = testing::TempDir() + "sctp_aiortc_stderr.txt";
    Child child = spawn_python(kAiortcPeer, we_connect ? "controlled" : "controlling", err);
    ASSERT_GT(child.pid, 0);
    auto created =
        SctpAssociation::create({.we_connect = we_connect}, std::chrono::steady_clock::now());
    ASSERT_TRUE(created) << created.error();
    SctpAssociation& assoc = *created;

    std::map<std::uint16_t, std::string> labels;
    std::set<std::uint16_t> closed;
    std::size_t echoed = 0;
    bool peer_ended = false;
    Bytes inbox;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    bool eof = false;
    while (!eof && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{child.from_child, POLLIN, 0};
      if (poll(&pfd, 1, 5) > 0) {
        std::uint8_t buf[65536];
        const ssize_t n = read(child.from_child, buf, sizeof buf);
        if (n <= 0) eof = true;
        if (n > 0) inbox.insert(inbox.end(), buf, buf + n);
      }
      while (inbox.size() >= 4) {
        const std::size_t size = be32(inbox, 0);
        if (inbox.size() < 4 + size) break;
        assoc.handle_packet(ByteView(inbox).subspan(4, size));
        inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(4 + size));
      }
      assoc.handle_timeout(std::chrono::steady_clock::now());
      while (auto event = assoc.poll_event()) {
        if (auto* open = std::get_if<rtc::ChannelOpen>(&*event)) {
          labels[open->channel.id] = open->channel.label;
          if (open->channel.label == "tick") {
            EXPECT_FALSE(open->channel.ordered);
            EXPECT_EQ(open->channel.reliability, Reliability::max_retransmits);
            EXPECT_TRUE(assoc.send(open->channel.id, false, Bytes{0x00}));
          }
        } else if (auto* data = std::get_if<rtc::ChannelData>(&*event)) {
          if (labels[data->id] == "input") {
            EXPECT_TRUE(assoc.send(data->id, data->text, data->bytes));
            ++echoed;
          }
        } else if (auto* gone = std::get_if<rtc::ChannelClosed>(&*event)) {
          closed.insert(gone->id);
        } else if (std::holds_alternative<rtc::SctpClosed>(*event)) {
          peer_ended = true;
        }
      }
      while (auto packet = assoc.poll_transmit()) {
        EXPECT_LE(packet->size(), 1200u);
        std::uint8_t head[4] = {static_cast<std::uint8_t>(packet->size() >> 24),
                                static_cast<std::uint8_t>(packet->size() >> 16),
                                static_cast<std::uint8_t>(packet->size() >> 8),
                                static_cast<std::uint8_t>(packet->size())};
        if (write(child.to_child, head, 4) != 4 ||
            write(child.to_child, packet->data(), packet->size()) !=
                static_cast<ssize_t>(packet->size())) {
          eof = true;
        }
      }
    }
    close(child.to_child);
    close(child.from_child);
    if (!eof) kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    std::ifstream file(err);
    const std::string stderr_text((std::istreambuf_iterator<char>(file)), {});
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "aiortc cannot be imported";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stderr_text;
    std::set<std::string> seen;
    for (const auto& [id, label] : labels) seen.insert(label);
    EXPECT_EQ(seen, (std::set<std::string>{"input", "tick"}));
    EXPECT_EQ(echoed, 5u);
    std::uint16_t tick_id = 0;
    for (const auto& [id, label] : labels) {
      if (label == "tick") tick_id = id;
    }
    EXPECT_TRUE(closed.contains(tick_id));
    EXPECT_TRUE(peer_ended) << "aiortc's abort at the end";
    EXPECT_EQ(assoc.stats().malformed_dcep + assoc.stats().unknown_stream, 0u);
  }
}

}  // namespace
