/*
 * Checks the white space test against a table over the whole code point range, then the trimming
 * at both ends with well-formed and broken input. The table drives the first two tests, and a
 * small encoder turns its code points into UTF-8 for the trimming.
 */
#include "update/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv::update {
namespace {

// UTF-8 of one code point.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xe0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  }
  return s;
}

// Must stay in ascending order, because the scan below matches the nth hit with the nth entry.
constexpr char32_t kWhiteSpace[] = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,
                                    0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028,
                                    0x2029, 0x202f, 0x205f, 0x3000};

TEST(WhiteSpace, IsExactlyTheTwentyFiveCodePoints) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    if (is_white_space(c)) {
      // Stops before a 26th hit would index past the table.
      ASSERT_LT(count, 25) << std::hex << static_cast<uint32_t>(c);
      EXPECT_EQ(c, kWhiteSpace[count]) << std::hex << static_cast<uint32_t>(c);
      ++count;
    }
  }
  // Catches a code point missing at the end of the range, which the comparisons inside the loop
  // would not notice.
  EXPECT_EQ(count, 25);
}

TEST(WhiteSpace, TrimsEachAtBothEndsAndKeepsTheInside) {
  for (char32_t c : kWhiteSpace) {
    const std::string ws = utf8(c);
    // Two in front show that trimming repeats; the one between the letters must survive.
    EXPECT_EQ(trim_white_space(ws + ws + "a" + ws + "b" + ws), "a" + ws + "b")
        << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(WhiteSpace, StopsAtLookAlikesAndAtBrokenOrOverlongSequences) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Some literals are split because a hex escape takes in every hex digit after it, and "a" is
  // one. The last case gives its length, as a plain C string would end at the NUL, which isn't
  // white space and so stays.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {utf8(0x200b) + "a", utf8(0x200b) + "a"},  // zero width space
      {"a" + utf8(0xfeff), "a" + utf8(0xfeff)},  // byte order mark
      {utf8(0x180e) + "a", utf8(0x180e) + "a"},  // Mongolian vowel separator, no longer one
      {"\xc2\xa0"
       "a\xc2\xa0",
       "a"},  // U+00A0
      {"\xc0\xa0"
       "a",
       "\xc0\xa0"
       "a"},                       // overlong U+0020
      {"a\xe3\x80", "a\xe3\x80"},  // U+3000 cut short
      {"\x80"
       "a",
       "\x80"
       "a"},                               // a lone continuation byte
      {"a\x80\xe3\x80\x80", "a\x80"},      // U+3000 after a stray byte
      {"a\xc2\xa0\x80", "a\xc2\xa0\x80"},  // a stray byte after U+00A0
      {std::string("\0a", 2), std::string("\0a", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zorv::update
