// text_test.cpp: tests of base/text.h.
#include "base/text.h"

#include <gtest/gtest.h>

namespace vantoric::base {
namespace {

// The set alone decides what goes, and only at the two ends: "  a b  " keeps its inner blank, and
// in the last row the carriage return, which is not in " \t", also shields the blank before it.
TEST(Trim, Cases) {
  struct tc {
    std::string_view in, set, want;
  };
  const tc cases[] = {
      {"", ASCIISpace, ""},
      {" \t\n\v\f\r", ASCIISpace, ""},
      {"  a b  ", ASCIISpace, "a b"},
      {"\r\nline\r\n", ASCIISpace, "line"},
      {"x", ASCIISpace, "x"},
      // A no-break space and a NUL are not ASCII white space.
      {"\xc2\xa0x\xc2\xa0", ASCIISpace, "\xc2\xa0x\xc2\xa0"},
      {std::string_view("\0x\0", 3), ASCIISpace, std::string_view("\0x\0", 3)},
      // HTTP's set: blanks and tabs go, a line break stays.
      {" \tv\t \r", " \t", "v\t \r"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.set), c.want) << '"' << c.in << '"';
}

// A run counts as one separator whatever mix it holds, and runs at the start or end produce no
// empty field. Input without a field gives an empty vector, not one empty string.
TEST(Fields, SplitAtAnyRunOfASCIISpace) {
  using v = std::vector<std::string_view>;
  EXPECT_EQ(Fields(""), v{});
  EXPECT_EQ(Fields(" \t\r\n"), v{});
  EXPECT_EQ(Fields("a"), v{"a"});
  EXPECT_EQ(Fields("  ssh-ed25519\tAAAA \v c\f\n"), (v{"ssh-ed25519", "AAAA", "c"}));
  EXPECT_FALSE(IsASCIISpace('\0'));
  // This char is negative where char is signed, so the row also covers bytes above 0x7F.
  EXPECT_FALSE(IsASCIISpace('\xa0'));
}

TEST(DecodeRune, ValidInvalidOverlongTruncated) {
  struct tc {
    const char* name;
    std::string in;
    size_t want;    // length, 0 for invalid
    char32_t rune;  // when valid
  };
  // The refused rows sit just past the limits: e0 9f bf would give 0x7FF, which fits two bytes, f0
  // 8f bf bf 0xFFFF, which fits three, ed a0 80 the first surrogate 0xD800, and f4 90 80 80
  // 0x110000.
  const tc cases[] = {
      {"ASCII", "a", 1, U'a'},
      {"NUL is valid UTF-8", std::string(1, '\0'), 1, 0},
      {"two bytes", "\xc3\xa9", 2, 0xE9},
      {"three bytes", "\xe2\x82\xac", 3, 0x20AC},
      {"four bytes", "\xf0\x9f\x98\x80", 4, 0x1F600},
      {"last code point", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"only the first rune counts", "\xc3\xa9xyz", 2, 0xE9},
      {"empty", "", 0, 0},
      {"stray continuation byte", "\x80", 0, 0},
      {"lead byte 0xFF", "\xff", 0, 0},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", 0, 0},
      {"overlong slash in two bytes", "\xc0\xaf", 0, 0},
      {"overlong 0x7F in two bytes", "\xc1\xbf", 0, 0},
      {"overlong in three bytes", "\xe0\x9f\xbf", 0, 0},
      {"overlong in four bytes", "\xf0\x8f\xbf\xbf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"truncated two", "\xc3", 0, 0},
      {"truncated three", "\xe2\x82", 0, 0},
      {"truncated four", "\xf0\x9f\x98", 0, 0},
      {"continuation replaced by ASCII", "\xe2\x82x", 0, 0},
  };
  for (const auto& c : cases) {
    // No row decodes to this value, so a write on failure would show.
    char32_t r = 0x1234;
    EXPECT_EQ(DecodeRune(c.in, &r), c.want) << c.name;
    EXPECT_EQ(r, c.want ? c.rune : 0x1234) << c.name << ": an invalid sequence leaves *r alone";
  }
}

TEST(DecodeUTF8, WholeTextOrNothing) {
  std::u32string out;
  EXPECT_TRUE(DecodeUTF8("h\xc3\xa9\xf0\x9f\x98\x80", &out));
  EXPECT_EQ(out, (std::u32string{U'h', 0xE9, 0x1F600}));
  EXPECT_FALSE(DecodeUTF8("ok\xe2\x82", &out));
  // These bytes would give 0xDFFF, the last surrogate.
  EXPECT_FALSE(DecodeUTF8("\xed\xbf\xbf", &out));
}

TEST(AppendUTF8, RoundTripsThroughDecodeRune) {
  // The values stand on both sides of each change in length: 0x7F takes one byte and 0x80 two,
  // 0x7FF two and 0x800 three, 0xFFFF three and 0x10000 four.
  for (char32_t c : {char32_t(0), char32_t(0x7F), char32_t(0x80), char32_t(0x7FF), char32_t(0x800),
                     char32_t(0xFFFD), char32_t(0xFFFF), char32_t(0x10000), char32_t(0x10FFFF)}) {
    std::string s;
    AppendUTF8(s, c);
    char32_t r = 0;
    // DecodeRune refuses overlong forms, so a full-length match also proves the shortest encoding.
    EXPECT_EQ(DecodeRune(s, &r), s.size()) << unsigned(c);
    EXPECT_EQ(r, c);
  }
}

}  // namespace
}  // namespace vantoric::base
