/*
 * Checks capture::avcc_to_annexb against a table of cases built from five small units. Each case
 * builds its input with prefixed at a chosen length-field size and its expected output with coded.
 * Every call receives kSets. Only the key-frame cases expect those two sets ahead of their own
 * units.
 */
#include "live/annexb.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSps = {0x67, 0x64, 0x00, 0x1f};
const Bytes kPps = {0x68, 0xee, 0x3c};
const Bytes kIdr = {0x65, 0x88, 0x84};
const Bytes kSlice = {0x41, 0x9a, 0x02};
const Bytes kSei = {0x06, 0x05};

// Writes the unit's size big-endian into `size` bytes, then the unit itself. kIdr with size 4
// gives 00 00 00 03 followed by its three bytes; with size 1 only 03 comes first.
Bytes prefixed(const Bytes& unit, int size) {
  Bytes out;
  for (int i = size - 1; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Puts the four-byte start code 00 00 00 01 before the unit.
Bytes coded(const Bytes& unit) {
  return cat({{0, 0, 0, 1}, unit});
}

struct Case {
  std::string name;
  Bytes data;
  int length_size;
  Bytes expected;
  bool keyframe;
};

// gtest uses this to show a failing parameter by its name rather than its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<Bytes> kSets = {kSps, kPps};

std::vector<Case> cases() {
  // In the truncated cases a declared length of 9 is followed by fewer bytes, so that unit is
  // dropped while the complete units before it still come out.
  return {
      {"idr_gets_both_parameter_sets_first", cat({prefixed(kSei, 4), prefixed(kIdr, 4)}), 4,
       cat({coded(kSps), coded(kPps), coded(kSei), coded(kIdr)}), true},
      {"non_idr_gets_only_its_own_units", cat({prefixed(kSlice, 4), prefixed(kSei, 4)}), 4,
       cat({coded(kSlice), coded(kSei)}), false},
      {"truncated_body_keeps_the_complete_units_before_it",
       cat({prefixed(kSlice, 4), Bytes{0, 0, 0, 9, 0x41, 0x01}}), 4, coded(kSlice), false},
      {"truncated_length_field", cat({prefixed(kSlice, 4), Bytes{0, 0}}), 4, coded(kSlice), false},
      {"truncated_idr_is_not_a_key_frame", cat({prefixed(kSlice, 4), Bytes{0, 0, 0, 9, 0x65}}), 4,
       coded(kSlice), false},
      {"length_size_1", cat({prefixed(kIdr, 1), prefixed(kSlice, 1)}), 1,
       cat({coded(kSps), coded(kPps), coded(kIdr), coded(kSlice)}), true},
      {"length_size_2", prefixed(kSlice, 2), 2, coded(kSlice), false},
      {"length_size_0_must_not_loop", prefixed(kSlice, 4), 0, {}, false},
      {"length_size_3_gives_nothing", prefixed(kSlice, 3), 3, {}, false},
      {"empty_unit_is_no_key_frame", cat({prefixed({}, 4), prefixed(kSlice, 4)}), 4,
       cat({coded({}), coded(kSlice)}), false},
      {"empty_data", {}, 4, {}, false},
  };
}

class AvccToAnnexB : public testing::TestWithParam<Case> {};

TEST_P(AvccToAnnexB, Converts) {
  const auto& c = GetParam();
  auto got = capture::avcc_to_annexb(c.data, c.length_size, kSets);
  EXPECT_EQ(got.bytes, c.expected);
  EXPECT_EQ(got.keyframe, c.keyframe);
}

// The case names become test names, so each must stay letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AvccToAnnexB, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
