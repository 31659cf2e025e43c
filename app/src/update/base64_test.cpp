#include "update/base64.h"

#include <gtest/gtest.h>

#include "update/test_support.h"

namespace zorv::update {
namespace {

using testing::bytes_of;

TEST(Base64, DecodesOnlyCanonicalText) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nothing: refused
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},        // padding left out
      {"Zg=", std::nullopt},       // too little padding
      {"Zm9v====", std::nullopt},  // padding where none is due
      {"Zm8==", std::nullopt},     // too much
      {"Zh==", std::nullopt},      // unused bits not zero
      {"Zm9=", std::nullopt},      // the same before one "="
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},     // "=" inside
      {"Zm 9v", std::nullopt},        // a blank inside
      {"Zm9v\n", std::nullopt},       // a line end, not trimmed here
      {"-_-_", std::nullopt},         // URL-safe alphabet
      {"Zm9\xc3\xa9", std::nullopt},  // not ASCII
      {std::string("Zm9\0", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = decode_base64(c.in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(testing::text_of(*got), *c.want) << c.in;
    }
  }
}

TEST(Base64, EncodesCanonicallyAndRoundTripsEveryLength) {
  EXPECT_EQ(encode_base64(bytes_of("foobar")), "Zm9vYmFy");
  EXPECT_EQ(encode_base64(bytes_of("fooba")), "Zm9vYmE=");
  EXPECT_EQ(encode_base64(bytes_of("foob")), "Zm9vYg==");
  for (size_t n = 0; n < 70; ++n) {
    const auto bytes = testing::seeded_bytes(n, n);
    const std::string text = encode_base64(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(decode_base64(text), bytes) << text;
  }
}

}  // namespace
}  // namespace zorv::update
