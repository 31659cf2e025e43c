/*
 * Checks the reader's decoding, its exact error texts and its places through one helper that reads
 * a record with a single optional text member. Declaring only "s" lets the same helper cover both
 * paths: a value under "s" goes through the string reader, and a value under another key goes
 * through skipping. Places are compared as part of the whole message, so a shifted column fails a
 * test as surely as a changed word.
 */
#include "config/json_stream.h"

#include <gtest/gtest.h>

namespace zorv::json {
namespace {

// Reads `text` as a record with one text member "s" and returns the text read, or the
// whole error text.
std::string read_s(std::string_view text) {
  StreamReader r(text);
  std::string s;
  const StreamReader::Field fields[] = {{"s", false, [&s](StreamReader& in) -> Read<void> {
                                           Read<std::string> v = in.string("a string");
                                           if (!v) return tl::unexpected(v.error());
                                           s = *v;
                                           return {};
                                         }}};
  Read<void> done = r.record("R", fields);
  // Trailing input is looked at only after the record was read, so the first failure is the one
  // reported.
  if (done) done = r.end();
  return done ? s : r.to_error(done.error()).text();
}

TEST(StreamReader, DecodesStrings) {
  // The expected text holds a zero byte, so its length is given: 9 one-byte characters, 2 bytes
  // for é, 4 for the surrogate pair, the zero and "z" make 17.
  EXPECT_EQ(read_s(R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z"})"),
            std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\0z", 17));
  EXPECT_EQ(read_s(R"({"s":"\x"})"), "invalid escape at line 1 column 8");
  EXPECT_EQ(read_s(R"({"s":"\ude00"})"),
            "lone leading surrogate in hex escape at line 1 column 12");
  EXPECT_EQ(read_s("{\"s\":\"a\nb\"}"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
  EXPECT_EQ(read_s(R"({"s":"abc)"), "EOF while parsing a string at line 1 column 9");
}

TEST(StreamReader, DescribesWrongValuesLikeTheMessagesExpect) {
  struct Case {
    std::string value;
    std::string found;
  };
  // The integers end at the signed 64-bit minimum and the unsigned 64-bit maximum; one step beyond
  // either is reported as floating point. Underflow gives 0.0, while overflow, tested below, is an
  // error of its own.
  const Case cases[] = {
      {"0", "integer `0`"},
      {"-0", "floating point `-0.0`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"1e3", "floating point `1000.0`"},
      {"0.00012", "floating point `0.00012`"},
      {"1.5E-7", "floating point `1.5e-7`"},
      {"1e-400", "floating point `0.0`"},
      {"true", "boolean `true`"},
  };
  for (const Case& c : cases) {
    std::string text = "{\"s\":" + c.value + "}";
    // The prefix {"s": takes five columns, so the value's last character stands at 5 plus its
    // length: `true` gives column 9.
    EXPECT_EQ(read_s(text), "invalid type: " + c.found + ", expected a string at line 1 column " +
                                std::to_string(5 + c.value.size()))
        << c.value;
  }
  EXPECT_EQ(read_s(R"({"s":1e400})"), "number out of range at line 1 column 10");
}

TEST(StreamReader, SkipsAnyValueButChecksIt) {
  // Far deeper than the reader's 128 levels, so skipping must neither count against that limit nor
  // fail on depth.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(read_s("{\"x\":" + deep + ",\"s\":\"ok\"}"), "ok");
  EXPECT_EQ(read_s(R"({"x":{"a":[1,{"b":null}],"c":-1.5e3,"d":"\u00e9"},"s":"ok","x":[]})"), "ok");
  struct Case {
    std::string text;
    std::string error;
  };
  // The same slip reads differently by path: a comma before the closing brace is "key must be a
  // string" inside a skipped object but "trailing comma" in the record itself.
  const Case cases[] = {
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"s":"a",})", "trailing comma at line 1 column 10"},
      {R"({"s":"a" "b"})", "expected `,` or `}` at line 1 column 10"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_s(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace zorv::json
