#include "model/text.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(UnicodeLower, FullMapping) {
  EXPECT_EQ(unicode_lower("Report.PDF"), "report.pdf");
  EXPECT_EQ(unicode_lower("\xC3\x84rger"), "\xC3\xA4rger");          // Ä → ä
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // ΟΣ → ος (final sigma)
  EXPECT_EQ(unicode_lower("bad\xff"), "bad\xff");
}

TEST(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(lossy_utf8("/home/\xC3\xA4"), "/home/\xC3\xA4");
  EXPECT_EQ(lossy_utf8("/home/\xFF/x"), "/home/\xEF\xBF\xBD/x");
  EXPECT_EQ(lossy_utf8("\xC3"), "\xEF\xBF\xBD");  // a cut sequence
}

TEST(TrimUnicodeSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"  abc\r\n", "abc"},
      {"\tа б\v", "а б"},                      // inner space stays
      {"\xC2\xA0tok\xE3\x80\x80", "tok"},      // U+00A0, U+3000
      {"\xE2\x80\xA8tok\xC2\x85", "tok"},      // U+2028, U+0085
      {"\xE2\x80\x8Btok", "\xE2\x80\x8Btok"},  // U+200B is not white space
      {" \n\t ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zorv
