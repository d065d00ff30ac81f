#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/stun.hpp"

namespace {

using rtc::Bytes;
using rtc::ByteView;
using rtc::SocketAddr;
namespace stun = rtc::stun;

// RFC 5769 test vectors; the padding after odd-length values is 0x20 there.
const Bytes sample_request = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

const Bytes sample_ipv4_response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

const Bytes sample_ipv6_response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

constexpr std::string_view vector_password = "VOkJxbRl1RmTxUk/WvJxBt";
const stun::TransactionId vector_transaction = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                                0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

SocketAddr addr(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

struct ResponseVector {
  const char* name;
  const Bytes* bytes;
  SocketAddr mapped;
};

void PrintTo(const ResponseVector& c, std::ostream* os) {
  *os << c.name;
}

class rtc_stun_vectors : public ::testing::TestWithParam<ResponseVector> {};

TEST(rtc_stun_vectors_request, parses_verifies_and_rebuilds_byte_for_byte) {
  auto m = stun::parse(sample_request);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->cls, stun::Class::request);
  EXPECT_EQ(m->method, stun::binding);
  EXPECT_EQ(m->transaction, vector_transaction);
  EXPECT_EQ(m->username, "evtj:h6vY");
  EXPECT_EQ(m->software, "STUN test client");
  EXPECT_EQ(m->priority, 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled, 0x932ff9b151263b36u);
  EXPECT_FALSE(m->ice_controlling);
  EXPECT_FALSE(m->use_candidate);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_TRUE(stun::verify_integrity(sample_request, *m, vector_password));
  EXPECT_FALSE(stun::verify_integrity(sample_request, *m, "VOkJxbRl1RmTxUk/WvJxBT"));

  stun::Builder b(stun::Class::request, stun::binding, vector_transaction);
  b.software("STUN test client")
      .priority(0x6e0001ff)
      .ice_controlled(0x932ff9b151263b36)
      .add(stun::attr::username, std::string_view("evtj:h6vY"), 0x20)
      .integrity(vector_password)
      .fingerprint();
  EXPECT_EQ(b.bytes, sample_request);
  EXPECT_TRUE(rtc::is_stun(sample_request));
}

TEST_P(rtc_stun_vectors, response_parses_verifies_and_rebuilds_byte_for_byte) {
  const auto& v = GetParam();
  auto m = stun::parse(*v.bytes);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->cls, stun::Class::success);
  EXPECT_EQ(m->transaction, vector_transaction);
  EXPECT_EQ(m->software, "test vector");
  EXPECT_EQ(m->xor_mapped_address, v.mapped);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_TRUE(stun::verify_integrity(*v.bytes, *m, vector_password));

  stun::Builder b(stun::Class::success, stun::binding, vector_transaction);
  b.software("test vector", 0x20)
      .xor_mapped_address(v.mapped)
      .integrity(vector_password)
      .fingerprint();
  EXPECT_EQ(b.bytes, *v.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    rfc5769, rtc_stun_vectors,
    ::testing::Values(ResponseVector{"ipv4", &sample_ipv4_response, addr("192.0.2.1", 32853)},
                      ResponseVector{"ipv6", &sample_ipv6_response,
                                     addr("2001:db8:1234:5678:11:2233:4455:6677", 32853)}),
    [](const auto& info) { return std::string(info.param.name); });

// Flipping any one byte before FINGERPRINT must be caught, by parse() or by the HMAC. (A flip in
// the FINGERPRINT header turns it into an unknown attribute after MESSAGE-INTEGRITY, which the
// receiver ignores, so that region is left out.)
TEST(rtc_stun_integrity, any_flipped_byte_is_caught) {
  for (std::size_t i = 0; i + 8 < sample_request.size(); ++i) {
    Bytes b = sample_request;
    b[i] ^= 0x01;
    auto m = stun::parse(b);
    if (m) {
      EXPECT_FALSE(stun::verify_integrity(b, *m, vector_password)) << "byte " << i;
    }
  }
  // Without FINGERPRINT, only the HMAC protects the message.
  stun::Builder plain(stun::Class::request, stun::binding, vector_transaction);
  plain.username("a:b").priority(7).integrity("secret");
  for (std::size_t i = 0; i + 24 < plain.bytes.size(); ++i) {
    Bytes b = plain.bytes;
    b[i] ^= 0x80;
    auto m = stun::parse(b);
    if (m) {
      EXPECT_FALSE(stun::verify_integrity(b, *m, "secret")) << "byte " << i;
    }
  }
  auto clean = stun::parse(plain.bytes);
  ASSERT_TRUE(clean);
  EXPECT_TRUE(stun::verify_integrity(plain.bytes, *clean, "secret"));
  EXPECT_FALSE(stun::verify_integrity(plain.bytes, *clean, "Secret"));
  EXPECT_FALSE(stun::verify_integrity(plain.bytes, *clean, ""));
}

TEST(rtc_stun_integrity, message_without_integrity_never_verifies) {
  stun::Builder b(stun::Class::request, stun::binding, vector_transaction);
  b.username("a:b").fingerprint();
  auto m = stun::parse(b.bytes);
  ASSERT_TRUE(m);
  EXPECT_FALSE(stun::verify_integrity(b.bytes, *m, ""));
}

Bytes header(std::uint16_t type, std::uint16_t length) {
  Bytes b = {static_cast<std::uint8_t>(type >> 8),
             static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(length >> 8),
             static_cast<std::uint8_t>(length),
             0x21,
             0x12,
             0xa4,
             0x42};
  b.insert(b.end(), vector_transaction.begin(), vector_transaction.end());
  return b;
}

Bytes with(Bytes b, std::initializer_list<std::uint8_t> tail) {
  b.insert(b.end(), tail);
  return b;
}

struct Refused {
  const char* name;
  Bytes bytes;
};

void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.name;
}

class rtc_stun_refused : public ::testing::TestWithParam<Refused> {};

TEST_P(rtc_stun_refused, is_refused) {
  EXPECT_FALSE(stun::parse(GetParam().bytes)) << GetParam().name;
}

Bytes tail_cut(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.end() - n);
}

INSTANTIATE_TEST_SUITE_P(
    cases, rtc_stun_refused,
    ::testing::Values(
        Refused{"empty", {}}, Refused{"short_header", tail_cut(header(0x0001, 0), 1)},
        Refused{"top_bits_set", header(0x4001, 0)},
        Refused{"no_cookie", [] {
                  auto b = header(0x0001, 0);
                  b[4] = 0;
                  return b;
                }()},
        Refused{"length_not_multiple_of_four", with(header(0x0001, 2), {0, 0})},
        Refused{"length_longer_than_datagram", header(0x0001, 4)},
        Refused{"length_shorter_than_datagram", with(header(0x0001, 0), {0, 0, 0, 0})},
        Refused{"truncated_attribute_header", with(header(0x0001, 4), {0x00, 0x06, 0x00, 0x08})},
        Refused{"attribute_overruns", with(header(0x0001, 8), {0x00, 0x06, 0x00, 0x08, 1, 2, 3, 4})},
        Refused{"attribute_length_near_max",
                with(header(0x0001, 8), {0x80, 0x22, 0xff, 0xfd, 1, 2, 3, 4})},
        Refused{"priority_too_short", with(header(0x0001, 4), {0x00, 0x24, 0x00, 0x00})},
        Refused{"use_candidate_with_value",
                with(header(0x0001, 8), {0x00, 0x25, 0x00, 0x04, 0, 0, 0, 0})},
        Refused{"ice_controlled_short",
                with(header(0x0001, 8), {0x80, 0x29, 0x00, 0x04, 0, 0, 0, 0})},
        Refused{"integrity_short",
                with(header(0x0001, 8), {0x00, 0x08, 0x00, 0x04, 0, 0, 0, 0})},
        Refused{"xor_address_bad_family",
                with(header(0x0101, 12), {0x00, 0x20, 0x00, 0x08, 0, 3, 0, 0, 0, 0, 0, 0})},
        Refused{"xor_address_ipv6_too_short",
                with(header(0x0101, 12), {0x00, 0x20, 0x00, 0x08, 0, 2, 0, 0, 0, 0, 0, 0})},
        Refused{"error_code_class_out_of_range",
                with(header(0x0111, 8), {0x00, 0x09, 0x00, 0x04, 0, 0, 7, 1})},
        Refused{"error_code_number_out_of_range",
                with(header(0x0111, 8), {0x00, 0x09, 0x00, 0x04, 0, 0, 4, 100})},
        Refused{"error_response_without_code", header(0x0111, 0)},
        Refused{"fingerprint_wrong", [] {
                  auto b = sample_request;
                  b.back() ^= 1;
                  return b;
                }()},
        Refused{"fingerprint_not_last",
                with(header(0x0001, 16), {0x80, 0x28, 0x00, 0x04, 0, 0, 0, 0, 0x80, 0x22, 0x00,
                                          0x04, 1, 2, 3, 4})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(rtc_stun_attributes, unknown_optional_skipped_unknown_required_reported) {
  stun::Builder b(stun::Class::request, stun::binding, vector_transaction);
  b.add(0xC057, std::string_view("xyz")).username("u:v").add(0x0033, std::string_view("q"));
  b.add(0x8022, std::string_view("")).priority(9);
  auto m = stun::parse(b.bytes);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->username, "u:v");
  EXPECT_EQ(m->priority, 9u);
  EXPECT_EQ(m->unknown_required, std::vector<std::uint16_t>{0x0033});
}

TEST(rtc_stun_attributes, first_occurrence_wins_and_after_integrity_ignored) {
  stun::Builder b(stun::Class::request, stun::binding, vector_transaction);
  b.priority(1).priority(2).integrity("k").username("late").fingerprint();
  auto m = stun::parse(b.bytes);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->priority, 1u);
  EXPECT_FALSE(m->username);
  // The HMAC covers only what precedes it, so a later attribute does not disturb it.
  EXPECT_TRUE(stun::verify_integrity(b.bytes, *m, "k"));
}

struct RoundTrip {
  const char* name;
  stun::Class cls;
  SocketAddr mapped;
};

void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.name;
}

class rtc_stun_round_trip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(rtc_stun_round_trip, every_field_survives) {
  const auto& p = GetParam();
  stun::TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  stun::Builder b(p.cls, stun::binding, tid);
  b.username("abcd:efgh")
      .xor_mapped_address(p.mapped)
      .priority(0xfffefdfc)
      .use_candidate()
      .ice_controlling(0x0102030405060708)
      .ice_controlled(0xf1f2f3f4f5f6f7f8);
  if (p.cls == stun::Class::error) b.error_code(487, "Role Conflict");
  b.integrity("pw").fingerprint();
  auto m = stun::parse(b.bytes);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->cls, p.cls);
  EXPECT_EQ(m->transaction, tid);
  EXPECT_EQ(m->username, "abcd:efgh");
  EXPECT_EQ(m->xor_mapped_address, p.mapped);
  EXPECT_EQ(m->priority, 0xfffefdfcu);
  EXPECT_TRUE(m->use_candidate);
  EXPECT_EQ(m->ice_controlling, 0x0102030405060708u);
  EXPECT_EQ(m->ice_controlled, 0xf1f2f3f4f5f6f7f8u);
  if (p.cls == stun::Class::error) {
    ASSERT_TRUE(m->error);
    EXPECT_EQ(m->error->code, 487);
    EXPECT_EQ(m->error->reason, "Role Conflict");
  }
  EXPECT_TRUE(stun::verify_integrity(b.bytes, *m, "pw"));
  EXPECT_TRUE(rtc::is_stun(b.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    cases, rtc_stun_round_trip,
    ::testing::Values(RoundTrip{"request_v4", stun::Class::request, addr("10.1.2.3", 1)},
                      RoundTrip{"success_v6", stun::Class::success, addr("fe80::1", 65535)},
                      RoundTrip{"indication_v4", stun::Class::indication,
                                addr("255.255.255.255", 0)},
                      RoundTrip{"error_v6", stun::Class::error, addr("::", 443)}),
    [](const auto& info) { return std::string(info.param.name); });

struct Classify {
  const char* name;
  Bytes bytes;
  bool stun;
};

void PrintTo(const Classify& c, std::ostream* os) {
  *os << c.name;
}

class rtc_stun_classify : public ::testing::TestWithParam<Classify> {};

TEST_P(rtc_stun_classify, by_first_byte_and_cookie) {
  EXPECT_EQ(rtc::is_stun(GetParam().bytes), GetParam().stun);
}

INSTANTIATE_TEST_SUITE_P(
    cases, rtc_stun_classify,
    ::testing::Values(Classify{"binding_request", header(0x0001, 0), true},
                      Classify{"first_byte_3", header(0x0301, 0), true},
                      Classify{"dtls_handshake", with(Bytes{22, 0xfe, 0xfd}, {}), false},
                      Classify{"dtls_sized_with_cookie", header(0x1601, 0), false},
                      Classify{"rtp", header(0x8060, 0), false},
                      Classify{"short", {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42}, false},
                      Classify{"no_cookie",
                               [] {
                                 auto b = header(0x0001, 0);
                                 b[7] = 0;
                                 return b;
                               }(),
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// Random mutations of valid messages: parse must refuse or accept without reading out of bounds;
// the sanitizers in the test build turn any stray read into a failure.
TEST(rtc_stun_fuzz, mutations_never_crash) {
  std::mt19937 rng(5769);
  const std::vector<const Bytes*> seeds = {&sample_request, &sample_ipv4_response,
                                           &sample_ipv6_response};
  for (int round = 0; round < 20000; ++round) {
    Bytes b = *seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0:
          b[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          b.resize(at);
          break;
        case 2:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
          break;
        default:
          // Keep the header's length in step with a truncation so attribute walking is reached.
          b.resize(b.size() & ~std::size_t{3});
          if (b.size() >= 20) {
            b[2] = static_cast<std::uint8_t>((b.size() - 20) >> 8);
            b[3] = static_cast<std::uint8_t>(b.size() - 20);
          }
          break;
      }
    }
    auto m = stun::parse(b);
    if (m) {
      (void)stun::verify_integrity(b, *m, vector_password);
      (void)rtc::is_stun(b);
    }
  }
}

}  // namespace
