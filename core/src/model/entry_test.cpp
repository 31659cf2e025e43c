/*
 * Checks how item replies become Entry values: a full record, the limits on each field, missing
 * keys, the two wrappers and the kind words. Most tests start from one valid entry made by
 * entry_json and change a single piece of its text, so a failure points at that piece.
 */
#include "model/entry.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

// Swaps the first occurrence of replace_from for replace_to; an empty replace_from leaves the
// valid entry as it is.
std::string entry_json(const std::string& replace_from, const std::string& replace_to) {
  std::string s = R"({"id":"i1","parentId":"p","name":"a.txt","path":"/D/a.txt","type":"file",)"
                  R"("size":5,"mtime":-1,"etag":"e1","hash":"h"})";
  if (!replace_from.empty()) {
    size_t at = s.find(replace_from);
    EXPECT_NE(at, std::string::npos) << replace_from;
    s.replace(at, replace_from.size(), replace_to);
  }
  return s;
}

TEST(Entry, ReadsEveryField) {
  // The newline and blank after the object must be accepted.
  Result<Entry> e = read_item_reply("{\"item\":" + entry_json("", "") + "}\n ");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->id, "i1");
  EXPECT_EQ(e->parent_id, "p");
  EXPECT_EQ(e->name, "a.txt");
  EXPECT_EQ(e->path, "/D/a.txt");
  EXPECT_EQ(e->kind, EntryKind::File);
  EXPECT_EQ(e->size, 5u);
  EXPECT_EQ(e->mtime, -1);
  EXPECT_EQ(e->etag, "e1");
  EXPECT_EQ(e->hash, "h");
}

TEST(Entry, RefusesWhatTheRulesRefuse) {
  struct Case {
    std::string from, to;
    bool ok;
  };
  // Number rows sit on both sides of a limit. 18446744073709551615 is the largest uint64_t; one
  // more no longer fits an integer and arrives as floating point. 9223372036854775807 is the
  // largest int64_t; one more is still a valid unsigned number, but out of range for mtime. An
  // unknown key may repeat, a known one may not.
  const Case cases[] = {
      {"\"parentId\":\"p\",", "", true},
      {"\"parentId\":\"p\"", "\"parentId\":null", true},
      {",\"hash\":\"h\"", "", true},
      {"\"type\":\"file\"", "\"type\":\"dir\"", true},
      {"\"type\":\"file\"", "\"type\":\"folder\"", false},
      {"\"type\":\"file\"", "\"type\":\"Dir\"", false},
      {"\"type\":\"file\"", "\"type\":\"FILE\"", false},
      {"\"type\":\"file\"", "\"type\":null", false},
      {"\"size\":5", "\"size\":-1", false},
      {"\"size\":5", "\"size\":1.0", false},
      {"\"size\":5", "\"size\":1e3", false},
      {"\"size\":5", "\"size\":\"12\"", false},
      {"\"size\":5", "\"size\":18446744073709551615", true},
      {"\"size\":5", "\"size\":18446744073709551616", false},
      {"\"mtime\":-1", "\"mtime\":9223372036854775807", true},
      {"\"mtime\":-1", "\"mtime\":9223372036854775808", false},
      {"\"id\":\"i1\"", "\"id\":\"i1\",\"x\":{\"a\":[1]},\"x\":[]", true},
      {"\"id\":\"i1\"", "\"id\":\"i1\",\"id\":\"i1\"", false},
      {",\"etag\":\"e1\"", "", false},
      {"\"id\":\"i1\"", "\"ID\":\"i1\"", false},
  };
  for (const Case& c : cases) {
    Result<json::Value> v = json::parse(entry_json(c.from, c.to));
    // Each row has to be valid JSON, so that a refusal comes from the record rules and not from
    // the parser.
    ASSERT_TRUE(v);
    Result<Entry> e = read_entry(*v);
    EXPECT_EQ(bool(e), c.ok) << c.to << (e ? "" : ": " + e.error().text());
  }
}

TEST(Entry, MissingKeysNamedInDeclarationOrder) {
  // Both `id` and `etag` are absent; `id` is registered first, so it is the one named.
  Result<json::Value> v =
      json::parse(R"({"name":"n","path":"/n","type":"dir","size":0,"mtime":0})");
  ASSERT_TRUE(v);
  Result<Entry> e = read_entry(*v);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("missing field `id`"), std::string::npos);
}

TEST(Entry, Wrappers) {
  Result<std::vector<Entry>> empty = read_items_reply(R"({"items":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  Result<std::vector<Entry>> two = read_items_reply("{\"items\":[" + entry_json("", "") + "," +
                                                    entry_json("\"i1\"", "\"i2\"") + "]}");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].id, "i2");
  // Each text must fail both readers: `{"item":null}` lacks the key for one and holds null under
  // it for the other.
  for (std::string bad : {R"({"items":null})", R"({})", R"({"item":null})", "", "{} {}"}) {
    EXPECT_FALSE(read_items_reply(bad)) << bad;
    EXPECT_FALSE(read_item_reply(bad)) << bad;
  }
}

TEST(Entry, KindWords) {
  EXPECT_EQ(kind_word(EntryKind::Dir), "dir");
  EXPECT_EQ(kind_word(EntryKind::File), "file");
  EXPECT_EQ(kind_from_db("dir"), EntryKind::Dir);
  EXPECT_EQ(kind_from_db("DIR"), EntryKind::File);
  EXPECT_EQ(kind_from_db("folder"), EntryKind::File);
}

}  // namespace
}  // namespace zorv
