/*
 * Checks the account calls against the test server from both sides: the Result a caller gets, and
 * the request the server recorded. The fixture's run drives a coroutine to its end, and client
 * gives an ApiClient signed in as alice, or one without a token when passed false. Only the login
 * body is tested without a server.
 */
#include "api/account.h"

#include <gtest/gtest.h>

#include "api/api_test_support.h"

namespace zorv::api {
namespace {

class AccountTest : public ServerTest {};

// Whole strings are compared, so key order and compactness count too. White space inside the code
// stays, and a code of blanks gives the same body as none.
TEST(LoginBody, KeysInOrderAndCodeTrimmed) {
  struct Case {
    std::optional<std::string> code;
    std::string body;
  } cases[] = {
      {std::nullopt, R"({"client":"device","deviceName":"PC","password":"p w","username":"al"})"},
      {" 123 456\t",
       R"({"client":"device","code":"123 456","deviceName":"PC","password":"p w","username":"al"})"},
      {"   ", R"({"client":"device","deviceName":"PC","password":"p w","username":"al"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(login_body("al", "p w", "PC", c.code), c.body);
}

TEST_F(AccountTest, SignsInWithAndWithoutASecondFactor) {
  // The third argument gives bob a second factor, so his password alone isn't enough.
  server().add_user("bob", "pw2", std::string("424242"));
  ApiClient anonymous = client(false);
  struct Case {
    std::string user, password;
    std::optional<std::string> code;
    int status;  // 0: signed in
    std::string error_code;
  } cases[] = {
      {"alice", "secret-pw", std::nullopt, 0, ""},
      {"alice", "wrong", std::nullopt, 401, "invalid_credentials"},
      {"bob", "pw2", std::nullopt, 401, "two_factor_required"},
      {"bob", "pw2", "111111", 401, "invalid_code"},
      {"bob", "pw2", " 424242 ", 0, ""},
  };
  for (const Case& c : cases) {
    Result<LoginResponse> r =
        run([&] { return login(anonymous, c.user, c.password, "My PC", c.code); });
    if (c.status == 0) {
      ASSERT_TRUE(r) << c.user << ": " << r.error().text();
      EXPECT_EQ(r->user.username, c.user);
      ASSERT_TRUE(r->token);
      // The token it gave works as a bearer token.
      Result<ApiClient> signed_in = new_api_client(server().url(), r->token);
      ASSERT_TRUE(signed_in);
      Result<UserInfo> me = run([&] { return get_me(*signed_in); });
      ASSERT_TRUE(me) << me.error().text();
      EXPECT_EQ(me->username, c.user);
    } else {
      ASSERT_FALSE(r) << c.user;
      EXPECT_TRUE(is_status(r.error(), c.status));
      // The three refusals share status 401; only the code tells a wrong password from a missing
      // or a wrong second factor.
      EXPECT_EQ(api_error(r.error())->code, c.error_code);
    }
  }
  // The get_me calls go to another path, so these are the logins alone.
  for (const testing::RecordedRequest& r : server().requests_to("/api/v1/auth/login")) {
    EXPECT_EQ(r.auth, "none");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(AccountTest, ProfileAccentAndPicture) {
  ApiClient api = client();
  Result<UserInfo> me = run([&] { return get_me(api); });
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->username, "alice");
  EXPECT_FALSE(me->avatar);
  EXPECT_FALSE(me->accent);
  Result<UserInfo> teal = run([&] { return update_accent(api, "teal"); });
  ASSERT_TRUE(teal);
  EXPECT_EQ(teal->accent, "teal");
  EXPECT_EQ(server().requests_to("/api/v1/me/accent").at(0).body, R"({"accent":"teal"})");

  // The explicit length keeps the zero byte: 4 + 3 + 4 = 11. Without it the string would end after
  // RIFF.
  std::string picture("RIFF\0\x01\xFFWEBP", 11);
  server().set_avatar("alice", "v/1 ~x", picture);
  me = run([&] { return get_me(api); });
  ASSERT_TRUE(me && me->avatar);
  Result<std::string> bytes = run([&] { return fetch_avatar(api, me->id, *me->avatar); });
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_TRUE(*bytes == picture);
  // Read right after the fetch, so that back() is the picture's request. The slash and the space
  // in the token are escaped, the tilde isn't.
  auto sent = server().requests();
  EXPECT_EQ(sent.back().query, "v=v%2F1%20~x");
  server().set_avatar("alice", "empty", "");
  // An empty picture is a success; a failed fetch would yield "x" here.
  EXPECT_EQ(run([&] { return fetch_avatar(api, me->id, "empty"); }).value_or("x"), "");
  Result<std::string> none = run([&] { return fetch_avatar(api, 999, "x"); });
  ASSERT_FALSE(none);
  EXPECT_TRUE(is_status(none.error(), 404));
}

TEST_F(AccountTest, SignOutGivesTheTokenUp) {
  ApiClient api = client();
  ASSERT_TRUE(run([&] { return logout(api); }));
  Result<UserInfo> me = run([&] { return get_me(api); });
  ASSERT_FALSE(me);
  EXPECT_TRUE(is_status(me.error(), 401));
  // The first sign-out ended the token, so a second one is refused like any other call with it.
  Result<void> again = run([&] { return logout(api); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_status(again.error(), 401));
}

TEST_F(AccountTest, ServerInformation) {
  server().configure({{"version", "9.9"}, {"partSize", 4096}, {"quickTransfers", true}});
  ApiClient api = client(false);
  Result<ServerInfo> info = run([&] { return get_server_info(api); });
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->version, "9.9");
  EXPECT_EQ(info->part_size, 4096u);
  EXPECT_TRUE(info->features.quick_transfers);
}

}  // namespace
}  // namespace zorv::api
