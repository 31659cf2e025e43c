/*
 * Checks strict JSON reading at two levels: `parse` on its own, then `RecordReader` through the
 * small record `Rec` and its helper `read_rec`. The table-driven tests stream the input text into
 * each check, so a failing row can be told from its neighbours. Positions matter as much as
 * wording here, because several expected messages name the line and column where reading stopped.
 * The tests share no state and can run in any order.
 */
#include "model/json_read.h"

#include <gtest/gtest.h>

namespace zorv::json {
namespace {

// `text` is a std::string and not a C string so that a case can carry a NUL byte in its middle.
struct RefusedCase {
  std::string text;
  std::string message;  // the whole error text
};

TEST(JsonParse, RefusesWhatALenientParserAccepts) {
  const RefusedCase cases[] = {
      {std::string("{\"a\":1}\0x", 9), "trailing characters at line 1 column 8"},
      {"{\"a\":1} {}", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n x", "trailing characters at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
  };
  for (const auto& c : cases) {
    Result<Value> r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    // The place must also be available as data, not just inside the message, so the error has to
    // carry a ReadError.
    ASSERT_NE(r.error().detail<ReadError>(), nullptr);
  }
}

TEST(JsonParse, RefusesSyntaxErrorsAndDeepNesting) {
  for (std::string text : {"{\"a\":}", "[1,]", "{\"a\":1,}", "{'a':1}", "[NaN]", "// x\n{}",
                           "\"a\x01\"", "\"\xff\""}) {
    // Only the refusal is checked, not its message, so the wording for these syntax errors can
    // change without breaking this test.
    EXPECT_FALSE(parse(text)) << text;
  }
  // The pair of checks pins the limit from both sides: 129 nested arrays are refused, 128 still
  // pass.
  EXPECT_FALSE(parse(std::string(129, '[') + std::string(129, ']')));
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
}

TEST(JsonParse, KeepsDuplicatesOrderAndNumberKinds) {
  Result<Value> r = parse(
      R"({"b":1,"a":-2,"b":18446744073709551615,"c":18446744073709551616,"d":1.0,"e":"x\u00e9"})");
  ASSERT_TRUE(r) << r.error().text();
  // Stops the test on a wrong count, since the lines below index up to members[5].
  ASSERT_EQ(r->members.size(), 6u);
  EXPECT_EQ(r->members[0].key, "b");
  EXPECT_EQ(r->members[2].key, "b");
  EXPECT_EQ(r->members[1].value.type, Value::Type::Int);
  EXPECT_EQ(r->members[1].value.integer, -2);
  EXPECT_EQ(r->members[2].value.type, Value::Type::UInt);
  EXPECT_EQ(r->members[2].value.unsigned_, UINT64_MAX);
  // The text is 2^64, one more than the UINT64_MAX read just above, so it falls back to Float and
  // not to an error.
  EXPECT_EQ(r->members[3].value.type, Value::Type::Float);  // beyond every integer range
  EXPECT_EQ(r->members[4].value.type, Value::Type::Float);
  EXPECT_EQ(r->members[5].value.text, "x\xc3\xa9");
}

TEST(JsonParse, PositionsAreWhereReadingStood) {
  Result<Value> r = parse("{\n  \"k\": 12,\n  \"s\": \"v\"\n}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->members[0].key_pos.line, 2);
  EXPECT_EQ(r->members[0].key_pos.column, 5);    // the key's closing quote
  EXPECT_EQ(r->members[0].value.pos.column, 9);  // the number's last digit
  EXPECT_EQ(r->members[1].value.pos.column, 10);
  EXPECT_EQ(r->pos.line, 4);  // the closing brace
  EXPECT_EQ(r->pos.column, 1);
}

struct Rec {
  std::string name;
  std::optional<std::string> note;
  uint64_t size = 0;
  int64_t time = 0;
};

Result<Rec> read_rec(std::string_view body) {
  // The return type is spelled out because `read_body` takes its own result type from this lambda,
  // and a bare `return rec` would not give a Result.
  return read_body(body, [](const Value& v) -> Result<Rec> {
    Rec rec;
    RecordReader r("Rec");
    // The order of these calls is the declaration order: a body with only `size` lacks both `name`
    // and `time`, and the error names `name`. The reader takes references into `rec`, so `rec` has
    // to exist before it and outlive the read.
    r.text("name", rec.name).opt_text("note", rec.note).u64("size", rec.size).i64("time", rec.time);
    ZORV_TRY(r.read(v));
    return rec;
  });
}

TEST(RecordReader, FollowsTheCommonRules) {
  struct Case {
    std::string body;
    std::string error;  // empty: read fine
  };
  // Columns show when a rule strikes: a duplicate is reported at the closing quote of the second
  // key (column 36), a missing field only at the closing brace (column 10 for the ten characters
  // of `{"size":1}`).
  const Case cases[] = {
      {R"({"name":"a","size":1,"time":-1})", ""},
      {R"({"time":9223372036854775807,"size":18446744073709551615,"name":"a","note":null})", ""},
      {R"({"name":"a","size":1,"time":1,"x":{"y":[1,2]},"x":3})", ""},
      {R"({"name":"a","size":1,"time":1,"name":"a"})",
       "duplicate field `name` at line 1 column 36"},
      {R"({"size":1})", "missing field `name` at line 1 column 10"},
      {R"({"name":"a","size":1})", "missing field `time` at line 1 column 21"},
      {R"({"NAME":"a","size":1,"time":1})", "missing field `name`"},
      {R"({"name":null,"size":1,"time":1})", "invalid type: null, expected a string"},
      {R"({"name":"a","size":-1,"time":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","size":1.0,"time":1})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"name":"a","size":1e3,"time":1})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"name":"a","size":"12","time":1})", "invalid type: string \"12\", expected u64"},
      {R"({"name":"a","size":"\u0000\t\u0001\u007f\u0085\"\\\u00e9","time":1})",
       "invalid type: string \"\\0\\t\\u{1}\\u{7f}\\u{85}\\\"\\\\\xc3\xa9\", expected u64"},
      {R"({"name":"a","size":-0,"time":1})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"name":"a","size":1.5E-7,"time":1})", "invalid type: floating point `1.5e-7`"},
      {R"({"name":"a","size":12.50,"time":1})", "invalid type: floating point `12.5`"},
      {R"({"name":"a","size":18446744073709551616,"time":1})", "expected u64"},
      {R"({"name":"a","size":1,"time":9223372036854775808})", "invalid value: integer"},
      {R"([1])", "invalid type: sequence, expected struct Rec"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec"},
      // The first failure in document order wins over a later one.
      {R"({"size":-1,"name":null})", "invalid value: integer `-1`"},
  };
  for (const Case& c : cases) {
    Result<Rec> r = read_rec(c.body);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so `error()` is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.body << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.body;
      // A substring search lets the table leave out the position where it is not the point. It
      // also explains the separate branch for the empty text, which would be found in every
      // message.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << c.body << " gave " << r.error().message();
    }
  }
}

TEST(RecordReader, NullAndAbsentOptionalsReadAlike) {
  Result<Rec> a = read_rec(R"({"name":"a","size":1,"time":1})");
  Result<Rec> b = read_rec(R"({"name":"a","size":1,"time":1,"note":null})");
  Result<Rec> c = read_rec(R"({"name":"a","size":1,"time":1,"note":"n"})");
  // Must stop the test on failure, because the lines below dereference all three results.
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(a->note);
  EXPECT_FALSE(b->note);
  EXPECT_EQ(c->note, "n");
}

}  // namespace
}  // namespace zorv::json
