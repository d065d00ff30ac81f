/*
 * Checks status::encode's percent-encoding, the fixed parameter order of status::pairing_link with
 * each value encoded, and api::format_time's three fixed decimals.
 */
#include "service/status.hpp"

#include <gtest/gtest.h>

#include "service/api.hpp"

namespace {

TEST(Encode, KeepsOnlyTheUnreservedSet) {
  struct Case {
    std::string_view in, out;
  };
  // Only letters, digits and "-._~" pass through. Everything else, including % itself and each
  // byte of a multi-byte UTF-8 character (three for U+2019), becomes uppercase %XX.
  for (auto c : {Case{"owner@example.com", "owner%40example.com"}, Case{"a/b c", "a%2Fb%20c"},
                 Case{"Lea\u2019s Mac", "Lea%E2%80%99s%20Mac"},
                 Case{"mac-1.tail.ts.net", "mac-1.tail.ts.net"}, Case{"~_-.", "~_-."},
                 Case{"%+&=?", "%25%2B%26%3D%3F"}}) {
    EXPECT_EQ(status::encode(c.in), c.out) << c.in;
  }
}

TEST(PairingLink, FixedShapeWithEncodedValues) {
  EXPECT_EQ(status::pairing_link("mac.tail.ts.net", "100.64.0.1", "Lea\u2019s Mac", "a@b.c"),
            "plovrane://pair?v=1&host=mac.tail.ts.net&ip=100.64.0.1&name=Lea%E2%80%99s%20Mac&"
            "owner=a%40b.c");
}

TEST(Time, ThreeZerosAfterThePoint) {
  EXPECT_EQ(api::format_time(0), "0.000");
  EXPECT_EQ(api::format_time(5), "5.000");
  // A 13-digit value keeps all its digits, with no exponent notation.
  EXPECT_EQ(api::format_time(1765540000123), "1765540000123.000");
}

}  // namespace
