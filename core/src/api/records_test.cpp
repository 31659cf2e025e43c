/*
 * Feeds hand-written JSON bodies to the reply readers and checks which are accepted and what the
 * accepted ones hold. No server is involved. Tables pair each body with the expected outcome and
 * print the body on a mismatch, while values that need a closer look are read separately after the
 * table.
 */
#include "api/records.h"

#include <gtest/gtest.h>

namespace zorv::api {
namespace {

TEST(Records, AccountAndServerReplies) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Unknown keys such as "x" are ignored, but an id has to be a whole number that fits int64_t:
  // 9223372036854775808 is one above the maximum and fails.
  const Case me[] = {
      {R"({"user":{"id":7,"username":"al","avatar":null}})", true},
      {R"({"user":{"id":7,"username":"al","avatar":"v1","accent":"teal","x":[1]}})", true},
      {R"({"user":{"id":7.5,"username":"al"}})", false},
      {R"({"user":{"id":9223372036854775808,"username":"al"}})", false},
      {R"({"user":null})", false},
      {R"({})", false},
  };
  for (const Case& c : me) EXPECT_EQ(read_me_reply(c.body).has_value(), c.ok) << c.body;
  // A null avatar and an absent accent both read as no value, and a negative id is accepted.
  Result<UserInfo> plain = read_me_reply(R"({"user":{"id":-3,"username":"al","avatar":null}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (UserInfo{-3, "al", std::nullopt, std::nullopt}));

  Result<LoginResponse> no_token = read_login_response(R"({"user":{"id":1,"username":"a"}})");
  ASSERT_TRUE(no_token);
  EXPECT_FALSE(no_token->token);
  EXPECT_FALSE(read_login_response(R"({"token":"t"})"));

  // Absent features, or an absent flag inside them, mean false; an explicit null is refused.
  struct Info {
    const char* body;
    bool ok;
    bool quick;
  } infos[] = {
      {R"({"version":"1","partSize":5})", true, false},
      {R"({"version":"1","partSize":5,"features":{}})", true, false},
      {R"({"version":"1","partSize":5,"features":{"quickTransfers":true}})", true, true},
      {R"({"version":"1","partSize":5,"features":null})", false, false},
      {R"({"version":"1","partSize":-5})", false, false},
      {R"({"version":"1"})", false, false},
  };
  for (const Info& i : infos) {
    Result<ServerInfo> r = read_server_info(i.body);
    ASSERT_EQ(r.has_value(), i.ok) << i.body;
    if (r) {
      EXPECT_EQ(r->features.quick_transfers, i.quick) << i.body;
    }
  }
}

TEST(Records, ListingAndChangeFeedReplies) {
  // A complete entry, spliced in both as the folder and as a child.
  const std::string e =
      R"({"id":"i","name":"n","path":"/n","type":"dir","size":0,"mtime":0,"etag":"e"})";
  struct Case {
    std::string body;
    bool ok;
  } pages[] = {
      {R"({"dir":)" + e + R"(,"entries":[]})", true},
      {R"({"dir":)" + e + R"(,"entries":[)" + e + R"(],"nextPage":null})", true},
      {R"({"entries":[]})", false},
      {R"({"dir":)" + e + R"(,"entries":null})", false},
  };
  for (const Case& c : pages) EXPECT_EQ(read_list_page(c.body).has_value(), c.ok) << c.body;
  // An empty token stays a present value, distinct from none.
  Result<ListPage> last = read_list_page(R"({"dir":)" + e + R"(,"entries":[],"nextPage":""})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->next_page, "");

  // hasMore must be a JSON boolean, so 1 and "true" fail, as does leaving it out.
  const Case feeds[] = {
      {R"({"changes":[],"deleted":[],"cursor":"c","hasMore":false})", true},
      {R"({"changes":[)" + e + R"(],"deleted":["x"],"cursor":"c","hasMore":true})", true},
      {R"({"changes":[],"deleted":[],"cursor":"c"})", false},
      {R"({"changes":[],"deleted":[],"cursor":"c","hasMore":1})", false},
      {R"({"changes":[],"deleted":[],"cursor":"c","hasMore":"true"})", false},
      {R"({"changes":[],"deleted":[1],"cursor":"c","hasMore":false})", false},
      {R"({"changes":[],"deleted":[],"cursor":5,"hasMore":false})", false},
  };
  for (const Case& c : feeds) {
    EXPECT_EQ(read_changes_response(c.body).has_value(), c.ok) << c.body;
  }
  EXPECT_EQ(read_cursor_reply(R"({"cursor":"a&b"})").value_or(""), "a&b");
  EXPECT_FALSE(read_cursor_reply(R"({"cursor":null})"));
}

}  // namespace
}  // namespace zorv::api
