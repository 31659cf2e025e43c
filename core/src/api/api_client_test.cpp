/*
 * Tests what the API calls have in common: how failures become an ApiError, which paths, queries
 * and headers go out, and how addresses, timeouts and connections are handled. Most tests plant a
 * fault on the test server just before the call that is to meet it, then look at the error; others
 * read the requests the server recorded. Text forms and the sync-space suffix are checked without
 * a server.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include "api/account.h"
#include "api/api_test_support.h"
#include "api/changes.h"
#include "api/files.h"
#include "api/listing.h"

namespace zorv::api {
namespace {

using namespace std::chrono_literals;

class ApiClientTest : public ServerTest {};

// Proxy settings that name no proxy, so the requests go straight to the loopback addresses used
// here.
ApiClientOptions direct() {
  ApiClientOptions o;
  o.proxies = http::ProxySettings{};
  return o;
}

// message() leaves the cause out and text() appends it, while debug() shows the variant without
// the "can't reach the server" prefix. An Io error has no prefix in its message either.
TEST(ApiErrorText, FormsOfTheThreeVariants) {
  Error http = http_status_error(404, "error", "HTTP 404 Not Found", nullptr);
  EXPECT_EQ(http.message(), "HTTP 404 Not Found");
  EXPECT_EQ(api_error(http)->debug(),
            R"(Http { status: 404, code: "error", message: "HTTP 404 Not Found", details: null })");
  Error net = network_error(Error::with_detail("error sending request for url (http://x/)",
                                               http::HttpError{http::ErrorKind::Connect, "x"})
                                .caused_by(Error("Connection refused")));
  EXPECT_EQ(net.message(), "can't reach the server: error sending request for url (http://x/)");
  EXPECT_EQ(
      net.text(),
      "can't reach the server: error sending request for url (http://x/): Connection refused");
  EXPECT_EQ(api_error(net)->debug(), "Network(error sending request for url (http://x/))");
  Error io = io_error("empty move response");
  EXPECT_EQ(io.message(), "empty move response");
  EXPECT_EQ(api_error(io)->kind, ApiError::Kind::Io);
  EXPECT_EQ(reason_phrase(416), "Range Not Satisfiable");
  // A status without a known phrase gives nullopt; in the fallback message it reads "<unknown
  // status code>", as the 599 case below shows.
  EXPECT_EQ(reason_phrase(599), std::nullopt);
}

TEST(SyncSpace, AppendsAfterQuestionMarkOrAmpersand) {
  EXPECT_EQ(with_sync_space("/api/v1/files/stat"), "/api/v1/files/stat?space=sync");
  EXPECT_EQ(with_sync_space("/api/v1/x?a=1"), "/api/v1/x?a=1&space=sync");
}

TEST_F(ApiClientTest, StatusesAndBodiesBecomeHttpErrors) {
  // The code and the message fall back separately: a code of 5 isn't a string and becomes "error"
  // while its message "m" stays, and details survive without either. A body that isn't one whole
  // JSON value, such as one with a stray x after it, loses them all. Status 300 counts as a
  // failure too.
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
    nlohmann::json details;
    bool cut = false;
  } cases[] = {
      {404, "", "error", "HTTP 404 Not Found", nullptr},
      {400, R"({"error":"boom"})", "error", "HTTP 400 Bad Request", nullptr},
      {409, R"({"error":{"code":"conflict","message":"It exists"}})", "conflict", "It exists",
       nullptr},
      {422, R"({"error":{"code":5,"message":"m"}})", "error", "m", nullptr},
      {403, R"({"error":{"code":"x","message":"y","details":{"a":[1,2.5]}}})", "x", "y",
       nlohmann::json{{"a", {1, 2.5}}}},
      {412, R"({"error":{"details":"why"}})", "error", "HTTP 412 Precondition Failed", "why"},
      {599, "", "error", "HTTP 599 <unknown status code>", nullptr},
      {500, "<html><body>oops</body></html>", "error", "HTTP 500 Internal Server Error", nullptr},
      {401, R"({"error":{"code":"a","message":"b"}} x)", "error", "HTTP 401 Unauthorized", nullptr},
      {300, R"({"error":{"code":"many","message":"pick one"}})", "many", "pick one", nullptr},
      // A body that breaks off cannot be read: the status still stands.
      {502, R"({"error":{"code":"gw","message":"never read"}})", "error", "HTTP 502 Bad Gateway",
       nullptr, true},
  };
  ApiClient api = client();
  for (const Case& c : cases) {
    nlohmann::json fault = {{"path", "/api/v1/me"}, {"status", c.status}, {"body", c.body}};
    // Ten characters of that body are just {"error":{, so neither its code nor its message may
    // turn up in the result.
    if (c.cut) fault["cutAfter"] = 10;
    server().add_fault(fault);
    Result<UserInfo> r = run([&] { return get_me(api); });
    ASSERT_FALSE(r) << c.status;
    const ApiError* e = api_error(r.error());
    // Checked before the fields are read, as api_error gives a pointer that a null would make
    // unusable.
    ASSERT_NE(e, nullptr) << r.error().text();
    EXPECT_EQ(e->kind, ApiError::Kind::Http) << c.status;
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->code, c.code) << c.status;
    EXPECT_EQ(e->message, c.message) << c.status;
    EXPECT_EQ(e->details, c.details) << c.status;
    EXPECT_EQ(r.error().message(), c.message) << "the text is the message alone";
  }
}

TEST_F(ApiClientTest, UnreadableSuccessRepliesAreNetworkDecodeErrors) {
  ApiClient api = client();
  // In order: nothing, no JSON, a user without a name, an id that isn't an integer, and a second
  // value after a valid one. The status is 200, so the failure can't be of the Http kind.
  const char* bodies[] = {"", "not json", R"({"user":{"id":1}})",
                          R"({"user":{"id":1.5,"username":"a"}})",
                          R"({"user":{"id":1,"username":"a"}} {})"};
  for (const char* body : bodies) {
    server().add_fault({{"path", "/api/v1/me"}, {"status", 200}, {"body", body}});
    Result<UserInfo> r = run([&] { return get_me(api); });
    ASSERT_FALSE(r) << body;
    const ApiError* e = api_error(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, ApiError::Kind::Network) << body;
    EXPECT_EQ(r.error().message(),
              "can't reach the server: error decoding response body for url (" + server().url() +
                  "/api/v1/me)");
    // The reader's reason rides along as the cause, outside the text users see.
    ASSERT_NE(r.error().cause(), nullptr) << body;
  }
}

TEST_F(ApiClientTest, AddressesAreTrimmedAndCheckedOnlyWhenSending) {
  struct Case {
    std::string address;
    std::string base;
    bool reachable;
  } cases[] = {
      {server().url() + "//", server().url(), true},
      {server().url(), server().url(), true},
      {"/", "", false},
      {server().url().substr(7), server().url().substr(7), false},  // no scheme
      {"http://127.0.0.1:1", "http://127.0.0.1:1", false},          // nobody listens
      {"http://127.0.0.1:1 /x", "http://127.0.0.1:1 /x", false},
  };
  for (const Case& c : cases) {
    // No token is needed, since the server information is open to anyone; a failure below
    // therefore comes from the address.
    Result<ApiClient> api = new_api_client(c.address, std::nullopt, direct());
    ASSERT_TRUE(api) << c.address;
    EXPECT_EQ(api->base_address(), c.base);
    Result<ServerInfo> r = run([&] { return get_server_info(*api); });
    EXPECT_EQ(r.has_value(), c.reachable) << c.address;
    if (!c.reachable) {
      EXPECT_EQ(api_error(r.error())->kind, ApiError::Kind::Network) << c.address;
      EXPECT_TRUE(r.error().message().starts_with("can't reach the server: ")) << c.address;
    }
  }
}

TEST_F(ApiClientTest, RequestTimeoutCoversASlowBody) {
  ApiClientOptions quick = direct();
  quick.request_timeout = 400ms;
  ApiClient api = client(true, quick);
  // The head comes at once; the body would take 20 s.
  server().add_fault({{"path", "/api/v1/me"},
                      {"status", 200},
                      {"slowChunk", 1},
                      {"slowIntervalMs", 100},
                      {"body", std::string(200, ' ')}});
  Result<UserInfo> r = run([&] { return get_me(api); });
  ASSERT_FALSE(r);
  const ApiError* e = api_error(r.error());
  EXPECT_EQ(e->kind, ApiError::Kind::Network);
  // The kind alone would prove little: 200 spaces aren't JSON, so a body read to its end would
  // give a Network error as well. One byte per 100 ms lets about four through before the 400 ms
  // are over.
  EXPECT_EQ(e->network, http::ErrorKind::Timeout) << r.error().text();
}

TEST_F(ApiClientTest, SyncSpaceComesFirstAndQueryValuesAreFormEncoded) {
  nlohmann::json dir = server().mkdir("/D");
  std::string id = dir["id"];
  ApiClient api = client();
  struct Case {
    // The calls return different types, so each is wrapped in a coroutine without a result; only
    // the request matters here. Queries use form encoding: a space becomes + and ~ becomes %7E,
    // unlike the avatar's token, where they are %20 and ~. The two bytes of é are escaped one by
    // one.
    std::function<asio::awaitable<void>()> call;
    std::string path;
    std::string query;
  } cases[] = {
      {[&]() -> asio::awaitable<void> { (void)co_await stat_path(api, "/a b/\xC3\xA9*~"); },
       "/api/v1/files/stat", "space=sync&path=%2Fa+b%2F%C3%A9*%7E"},
      {[&]() -> asio::awaitable<void> { (void)co_await get_item(api, id); }, "/api/v1/items/" + id,
       "space=sync"},
      {[&]() -> asio::awaitable<void> { (void)co_await list_page(api, "/D", std::nullopt); },
       "/api/v1/files", "space=sync&path=%2FD&limit=1000"},
      {[&]() -> asio::awaitable<void> { (void)co_await get_latest_cursor(api); },
       "/api/v1/changes/latest", "space=sync"},
      {[&]() -> asio::awaitable<void> { (void)co_await get_changes(api, "a&b=c+d/e f"); },
       "/api/v1/changes", "space=sync&cursor=a%26b%3Dc%2Bd%2Fe+f&limit=1000"},
      {[&]() -> asio::awaitable<void> { (void)co_await get_me(api); }, "/api/v1/me", ""},
      {[&]() -> asio::awaitable<void> { (void)co_await get_server_info(api); }, "/api/v1/info", ""},
      {[&]() -> asio::awaitable<void> { (void)co_await update_accent(api, "teal"); },
       "/api/v1/me/accent", ""},
      {[&]() -> asio::awaitable<void> { (void)co_await logout(api); }, "/api/v1/auth/logout", ""},
  };
  // Signing out stands last in the table because it ends the token that the other calls send.
  for (const Case& c : cases) {
    // Cleared for each case, so the count of one below also shows that a call sends a single
    // request, with no retry or further page.
    server().clear_requests();
    run([&]() -> asio::awaitable<int> {
      co_await c.call();
      co_return 0;
    });
    auto recorded = server().requests();
    ASSERT_EQ(recorded.size(), 1u) << c.path;
    EXPECT_EQ(recorded[0].path, c.path);
    EXPECT_EQ(recorded[0].query, c.query) << c.path;
    EXPECT_EQ(recorded[0].header("User-Agent"), "ZorvSync/" + std::string(kVersion));
    // The token goes along outside the sync space too, even to the server information, which
    // doesn't need it.
    EXPECT_EQ(recorded[0].auth, "bearer:alice") << c.path;
  }
}

TEST_F(ApiClientTest, SendsNoAuthorizationWithoutAToken) {
  ApiClient anonymous = client(false);
  Result<UserInfo> me = run([&] { return get_me(anonymous); });
  ASSERT_FALSE(me);
  EXPECT_TRUE(is_status(me.error(), 401));
  Result<ServerInfo> info = run([&] { return get_server_info(anonymous); });
  ASSERT_TRUE(info) << info.error().text();
  for (const testing::RecordedRequest& r : server().requests()) {
    EXPECT_EQ(r.auth, "none") << r.path;
    // The header must be absent, not merely empty.
    EXPECT_FALSE(r.header("Authorization")) << r.path;
  }
}

TEST_F(ApiClientTest, TheTokenAppearsInNoErrorAndNoRecord) {
  ApiClient api = client();
  // Collects three kinds of failure: a success reply that can't be decoded, a refused token and a
  // server that can't be reached.
  std::vector<Error> errors;
  server().add_fault({{"path", "/api/v1/me"}, {"status", 200}, {"body", "{"}});
  errors.push_back(run([&] { return get_me(api); }).error());
  server().add_fault({{"path", "/api/v1/me"}, {"status", 401}, {"body", ""}});
  errors.push_back(run([&] { return get_me(api); }).error());
  ApiClient unreachable = *new_api_client("http://127.0.0.1:1", token_, direct());
  errors.push_back(run([&] { return get_me(unreachable); }).error());
  for (const Error& e : errors) {
    // text() includes the causes, so the token is looked for there as well as in the debug form.
    EXPECT_EQ(e.text().find(token_), std::string::npos);
    EXPECT_EQ(api_error(e)->debug().find(token_), std::string::npos);
  }
  for (const testing::RecordedRequest& r : server().requests()) {
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(token_), std::string::npos);
    // The server's record replaces the value, which is why the search through all headers can
    // expect no match.
    EXPECT_EQ(r.header("Authorization"), "[redacted]");
  }
}

TEST_F(ApiClientTest, CopiesShareOneConnection) {
  ApiClient api = client();
  ApiClient copy = api;
  for (int i = 0; i < 3; ++i) {
    // The copy sends the first and third request, the original the second.
    ASSERT_TRUE(run([&] { return get_server_info(i % 2 ? api : copy); }));
  }
  // Keep-alive: every request came over the connection the first one opened.
  auto recorded = server().requests_to("/api/v1/info");
  ASSERT_EQ(recorded.size(), 3u);
  // The peer port is the client's end of the connection; a new connection would normally come from
  // another port.
  EXPECT_EQ(recorded[0].peer_port, recorded[1].peer_port);
  EXPECT_EQ(recorded[0].peer_port, recorded[2].peer_port);
}

}  // namespace
}  // namespace zorv::api
