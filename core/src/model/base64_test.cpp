#include "model/base64.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zorv {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// `size` bytes running through every value, differently for each size.
Bytes bytes_of_size(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 97 + size * 31);
  return out;
}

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
      EXPECT_EQ(text_of(*got), *c.want) << c.in;
    }
  }
}

TEST(Base64, EncodesCanonicallyAndRoundTripsEveryLength) {
  EXPECT_EQ(encode_base64(bytes_of("foobar")), "Zm9vYmFy");
  EXPECT_EQ(encode_base64(bytes_of("fooba")), "Zm9vYmE=");
  EXPECT_EQ(encode_base64(bytes_of("foob")), "Zm9vYg==");
  for (size_t n = 0; n < 70; ++n) {
    const auto bytes = bytes_of_size(n);
    const std::string text = encode_base64(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(decode_base64(text), bytes) << text;
  }
}

}  // namespace
}  // namespace zorv
