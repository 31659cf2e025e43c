// The profile refresh against the test server: the accent, the picture and when they
// are fetched, stored and published.
#include <gtest/gtest.h>

#include "api/account.h"
#include "supervisor/profile.h"
#include "supervisor/testing/harness.h"

namespace zorv::supervisor {
namespace {

using Json = nlohmann::json;
using testing::eventually;
using testing::SupervisorHarness;
using testing::test_config;

class ProfileTest : public ::testing::Test {
 protected:
  ProfileTest() {
    server_.call("POST", "/_test/users",
                 Json{{"username", "alice"}, {"password", "pw"}, {"accent", "green"}}.dump());
    token_ = server_.issue_token("alice");
  }

  // Signed in without an engine: the profile needs only the session.
  void hold_session(const std::string& token) {
    StateGuard s = h_.supervisor().lock_state();
    s->config = test_config(server_.url());
    s->token = token;
  }
  void fetch() {
    h_.run([&] {
      return Supervisor::fetch_profile(h_.supervisor().weak_from_this(),
                                       Session{server_.url(), token_},
                                       h_.supervisor().api_options());
    });
  }
  size_t picture_requests() { return server_.requests_to("/api/v1/users/1/avatar").size(); }

  zorv::testing::TestServer server_;
  SupervisorHarness h_;
  std::string token_;
};

TEST_F(ProfileTest, AFetchStoresTheAccentAndPictureAndPublishesWhatChanged) {
  hold_session(token_);
  server_.set_avatar("alice", "a b/c-._~9", "WEBP");
  fetch();
  AppSnapshot snap = h_.supervisor().build_snapshot();
  EXPECT_EQ(snap.accent, "green");
  EXPECT_EQ(snap.avatar, "data:image/webp;base64,V0VCUA==");
  ASSERT_EQ(picture_requests(), 1u);
  // A space and a slash are encoded, letters, digits and - . _ ~ are not.
  EXPECT_EQ(server_.requests_to("/api/v1/users/1/avatar")[0].query, "v=a%20b%2Fc-._~9");
  ASSERT_EQ(h_.shell().snapshots().size(), 1u);
  EXPECT_EQ(h_.shell().snapshots()[0]["avatar"], "data:image/webp;base64,V0VCUA==");

  // The same picture is not fetched again; nothing changed, nothing is published.
  fetch();
  EXPECT_EQ(picture_requests(), 1u);
  EXPECT_EQ(h_.shell().snapshots().size(), 1u);
  // Only the accent changed: published, still no picture request.
  Result<api::ApiClient> client =
      api::new_api_client(server_.url(), token_, h_.supervisor().api_options());
  ASSERT_TRUE(client);
  ASSERT_TRUE(h_.run([&] { return api::update_accent(*client, "pink"); }));
  fetch();
  EXPECT_EQ(picture_requests(), 1u);
  ASSERT_EQ(h_.shell().snapshots().size(), 2u);
  EXPECT_EQ(h_.shell().snapshots()[1]["accent"], "pink");
}

TEST_F(ProfileTest, FailuresKeepThePictureAndAProfileWithoutOneClearsIt) {
  hold_session(token_);
  server_.set_avatar("alice", "v1", "one");
  fetch();
  const std::optional<std::string> first = h_.supervisor().build_snapshot().avatar;
  ASSERT_TRUE(first);
  const size_t published = h_.shell().snapshots().size();

  struct Case {
    const char* what;
    Json fault;  // null: none
  };
  const Case cases[] = {
      {"a 404 for the picture", {{"path", "/api/v1/users/*"}, {"status", 404}}},
      {"a cut picture", {{"path", "/api/v1/users/*"}, {"cutAfter", 1}}},
      {"a 500 for the profile", {{"path", "/api/v1/me"}, {"status", 500}}},
      {"a profile that isn't one", {{"path", "/api/v1/me"}, {"status", 200}, {"body", "{}"}}},
  };
  server_.set_avatar("alice", "v2", "two");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.add_fault(c.fault);
    fetch();
    server_.clear_faults();
    EXPECT_EQ(h_.supervisor().build_snapshot().avatar, first);
    EXPECT_EQ(h_.supervisor().build_snapshot().accent, "green");
    EXPECT_EQ(h_.shell().snapshots().size(), published);
  }
  // The failed picture is fetched at the next try.
  fetch();
  EXPECT_EQ(h_.supervisor().build_snapshot().avatar, avatar_data_url("two"));

  server_.set_avatar("alice", "", "");
  fetch();
  EXPECT_EQ(h_.supervisor().build_snapshot().avatar, std::nullopt);
  EXPECT_TRUE(h_.shell().snapshots().back()["avatar"].is_null());
}

TEST_F(ProfileTest, APictureOverOneMebibyteIsNotCached) {
  hold_session(token_);
  const std::string limit(kAvatarLimit, 'x');
  server_.set_avatar("alice", "big", limit);
  fetch();
  EXPECT_EQ(h_.supervisor().build_snapshot().avatar, avatar_data_url(limit));
  server_.set_avatar("alice", "bigger", limit + "x");
  fetch();
  EXPECT_EQ(h_.supervisor().build_snapshot().avatar, std::nullopt);
  EXPECT_TRUE(h_.shell().snapshots().back()["avatar"].is_null());
}

// A fetch that ends after its session is gone stores nothing: the signed-out window, or
// the next account, never shows the previous user's picture or colour.
TEST_F(ProfileTest, AFetchWhoseSessionEndedStoresNothing) {
  server_.set_avatar("alice", "v1", "one");
  for (const char* path : {"/api/v1/me", "/api/v1/users/*"}) {
    SCOPED_TRACE(path);
    h_.supervisor().clear_profile();
    hold_session(token_);
    server_.add_fault({{"path", path}, {"hold", "late"}});
    std::future<void> done = h_.spawn([&] {
      return Supervisor::fetch_profile(h_.supervisor().weak_from_this(),
                                       Session{server_.url(), token_},
                                       h_.supervisor().api_options());
    });
    const std::string held =
        std::string(path) == "/api/v1/me" ? "/api/v1/me" : "/api/v1/users/1/avatar";
    ASSERT_TRUE(eventually([&] { return !server_.requests_to(held).empty(); }));
    {
      StateGuard s = h_.supervisor().lock_state();
      s->token = "another-token";
    }
    h_.supervisor().clear_profile();
    const size_t published = h_.shell().snapshots().size();
    server_.release("late");
    done.get();
    server_.clear_faults();
    server_.clear_requests();
    EXPECT_EQ(h_.supervisor().build_snapshot().avatar, std::nullopt);
    EXPECT_EQ(h_.supervisor().build_snapshot().accent, std::nullopt);
    EXPECT_EQ(h_.shell().snapshots().size(), published);
  }
}

// The user's own colour, set while a fetch was on its way, is newer than that fetch's
// answer: the answer leaves it, and the next fetch is taken again.
TEST_F(ProfileTest, AnAnswerAskedForBeforeTheUsersOwnColourLeavesIt) {
  hold_session(token_);
  server_.add_fault({{"path", "/api/v1/me"},
                     {"status", 200},
                     {"body", R"({"user":{"id":1,"username":"alice","accent":"green"}})"},
                     {"hold", "late"}});
  std::future<void> done = h_.spawn([&] {
    return Supervisor::fetch_profile(h_.supervisor().weak_from_this(),
                                     Session{server_.url(), token_}, h_.supervisor().api_options());
  });
  ASSERT_TRUE(eventually([&] { return !server_.requests_to("/api/v1/me").empty(); }));
  h_.supervisor().store_accent("pink");
  server_.release("late");
  done.get();
  EXPECT_EQ(h_.supervisor().build_snapshot().accent, "pink");
  EXPECT_TRUE(h_.shell().snapshots().empty());

  fetch();
  EXPECT_EQ(h_.supervisor().build_snapshot().accent, "green");
  ASSERT_EQ(h_.shell().snapshots().size(), 1u);
}

TEST_F(ProfileTest, FocusRefreshesAtMostOnceAMinuteAndNotWhileSignedOut) {
  // Signed out: the cached items go and nothing is asked of the server.
  h_.supervisor().store_avatar("data:image/webp;base64,AA==");
  h_.supervisor().store_accent("pink");
  EXPECT_TRUE(h_.supervisor().refresh_profile_if_stale());
  EXPECT_EQ(h_.supervisor().build_snapshot().avatar, std::nullopt);
  EXPECT_EQ(h_.supervisor().build_snapshot().accent, std::nullopt);
  EXPECT_TRUE(server_.requests_to("/api/v1/me").empty());

  // Signed in: the next focus fetches at once, as no fetch time was noted.
  hold_session(token_);
  EXPECT_TRUE(h_.supervisor().refresh_profile_if_stale());
  ASSERT_TRUE(h_.shell().wait_for([](auto& events) { return !events.empty(); }));
  EXPECT_EQ(h_.supervisor().build_snapshot().accent, "green");
  EXPECT_FALSE(h_.supervisor().refresh_profile_if_stale());
  h_.clock().advance(kProfileRefreshInterval - runtime::Millis(1));
  EXPECT_FALSE(h_.supervisor().refresh_profile_if_stale());
  h_.clock().advance(runtime::Millis(1));
  EXPECT_TRUE(h_.supervisor().refresh_profile_if_stale());
  EXPECT_TRUE(eventually([&] { return server_.requests_to("/api/v1/me").size() == 2; }));
}

}  // namespace
}  // namespace zorv::supervisor
