// bytes_test.cpp: tests of base/bytes.h.
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantoric::base {
namespace {

TEST(BigEndian, RoundTripsAtEveryWidth) {
  struct tc {
    size_t n;
    uint64_t v;
    std::vector<uint8_t> bytes;
  };
  const tc cases[] = {
      {0, 0, {}},
      {1, 0xAB, {0xAB}},
      {2, 0x0102, {0x01, 0x02}},
      {2, 0xFFFF, {0xFF, 0xFF}},
      {3, 0x010203, {0x01, 0x02, 0x03}},
      {4, 0x80000001, {0x80, 0x00, 0x00, 0x01}},
      {8, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {8, ~uint64_t(0), std::vector<uint8_t>(8, 0xFF)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetBE(c.bytes.data(), c.n), c.v) << c.n;
    // The 0x55 filling shows up in the comparison if PutBE leaves a byte unwritten.
    std::vector<uint8_t> put(c.n, 0x55);
    PutBE(put.data(), c.v, c.n);
    EXPECT_EQ(put, c.bytes) << c.n;
    std::vector<uint8_t> vec{0xEE};
    AppendBE(vec, c.v, c.n);
    // AppendBE adds behind what is already there, so the comparison starts after the 0xEE.
    EXPECT_EQ(std::vector<uint8_t>(vec.begin() + 1, vec.end()), c.bytes) << c.n;
    std::string str = "x";
    AppendBE(str, c.v, c.n);
    EXPECT_EQ(str, "x" + std::string(c.bytes.begin(), c.bytes.end())) << c.n;
  }
}

TEST(BigEndian, HighBitsOfWideValuesAreDropped) {
  std::string s;
  AppendBE(s, 0x123456789, 2);  // a length that does not fit is cut, not spread
  EXPECT_EQ(s, "\x67\x89");
  uint8_t b[4];
  PutBE(b, 0xAABBCCDDEE, 4);
  EXPECT_EQ(GetBE32(b), 0xBBCCDDEEu);
  // Signed chars in a string read as bytes, not as negative numbers.
  std::string neg = "\xff\xfe";
  EXPECT_EQ(GetBE16(neg.data()), 0xFFFE);
}

}  // namespace
}  // namespace vantoric::base
