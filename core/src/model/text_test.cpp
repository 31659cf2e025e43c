#include "model/text.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(UnicodeLower, FullMapping) {
  EXPECT_EQ(unicode_lower("Report.PDF"), "report.pdf");
  EXPECT_EQ(unicode_lower("\xC3\x84rger"), "\xC3\xA4rger");                  // Ä → ä
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");          // ΟΣ → ος (final sigma)
  EXPECT_EQ(unicode_lower("bad\xff"), "bad\xff");
}

}  // namespace
}  // namespace zorv
