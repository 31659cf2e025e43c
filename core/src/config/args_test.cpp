/*
 * Runs JSON argument texts through the enum templates and compares either the word read or the
 * whole error text, so a change of one character in a message fails a test. The required form is
 * checked first, then the optional one, where absence and null are results and not errors. Each
 * case parses its own text, so the cases share no state.
 */
#include "config/args.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

json::Value args(std::string_view text) {
  // A text that does not parse marks the test as failed but lets it run on with a default Value,
  // because this helper has to return something.
  Result<json::Value> v = json::parse(text);
  if (!v) ADD_FAILURE() << v.error().text();
  return v ? *v : json::Value{};
}

TEST(EnumArgs, ReadWordsAndWordObjectsAndNameWhatIsWrong) {
  struct Case {
    std::string args;
    std::string want;  // the word read, or the whole error text
  };
  const std::string pre = "invalid args `mode` for command `add_pair`: ";
  const Case cases[] = {
      {R"({"mode":"backup"})", "backup"},
      {R"({"mode":{"two-way":null}})", "two-way"},
      {R"({"mode":"sync"})", pre + "unknown variant `sync`, expected `two-way` or `backup`"},
      {R"({"mode":{"sync":null}})", pre + "unknown variant `sync`, expected `two-way` or `backup`"},
      {R"({"mode":5})", pre + "invalid type: integer `5`, expected string or map"},
      {R"({"mode":null})", pre + "invalid type: null, expected string or map"},
      {R"({"mode":["backup"]})", pre + "invalid type: sequence, expected string or map"},
      {R"({"mode":false})", pre + "invalid type: boolean `false`, expected string or map"},
      {R"({"mode":{"backup":1}})", pre + "invalid type: integer `1`, expected unit"},
      {R"({"mode":{}})", pre + "invalid value: map, expected map with a single key"},
      {R"({"mode":{"backup":null,"two-way":null}})",
       pre + "invalid value: map, expected map with a single key"},
      {R"({"firstSync":"merge"})", pre + "command add_pair missing required key mode"},
  };
  for (const Case& c : cases) {
    Result<Mode> r = enum_arg<Mode>(args(c.args), "add_pair", "mode");
    // word_of turns the enum back into its word, so success and failure compare as plain strings;
    // the argument text names the failing row.
    EXPECT_EQ(r ? std::string(word_of(*r)) : r.error().text(), c.want) << c.args;
  }

  // Three words are listed after "one of", where the two words of Mode are joined by "or".
  Result<FirstSync> f =
      enum_arg<FirstSync>(args(R"({"firstSync":"mine"})"), "add_pair", "firstSync");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(),
            "invalid args `firstSync` for command `add_pair`: unknown variant `mine`, expected one "
            "of `merge`, `computer-wins`, `server-wins`");
  Result<TransferOrder> o =
      enum_arg<TransferOrder>(args(R"({"order":"smallest"})"), "set_order", "order");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, TransferOrder::Smallest);
}

TEST(EnumArgs, AnOptionalArgumentMayBeNullOrLeftOut) {
  struct Case {
    std::string args;
    std::string want;  // the word read, "none", or the whole error text
  };
  const Case cases[] = {
      {R"({"id":"x"})", "none"},
      {R"({"mode":null})", "none"},
      {R"({"mode":"backup"})", "backup"},
      {R"({"mode":7})",
       "invalid args `mode` for command `update_pair`: invalid type: integer `7`, expected string "
       "or map"},
  };
  for (const Case& c : cases) {
    Result<std::optional<Mode>> r = opt_enum_arg<Mode>(args(c.args), "update_pair", "mode");
    // The outer result is tested before the optional inside it, since a failed result holds no
    // optional to look at.
    std::string got = !r ? r.error().text() : *r ? std::string(word_of(**r)) : "none";
    EXPECT_EQ(got, c.want) << c.args;
  }
}

}  // namespace
}  // namespace zorv
