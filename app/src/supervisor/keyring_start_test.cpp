// A supervisor that starts signed in through the real keyring (a D-Bus session with
// gnome-keyring, see app/src/secret/testing/session-bus.sh) and the real engine against
// the test server: how the program's own start looks to a test.
#include <gtest/gtest.h>

#include "secret/keyring_store.h"
#include "secret/token.h"
#include "supervisor/testing/harness.h"

namespace zorv::supervisor {
namespace {

using testing::Engines;
using testing::eventually;
using testing::SupervisorHarness;
using testing::test_config;

TEST(KeyringStartTest, AStoredTokenAndConfigJsonStartTheEngine) {
  zorv::testing::TestServer server;
  server.add_user("alice", "secret-pw");
  const std::string token = server.issue_token("alice");
  secret::KeyringStore keyring;
  ASSERT_TRUE(secret::store_token(keyring, "  " + token + "\n"));

  SupervisorHarness h(Engines::Real, &keyring);
  h.write_config(test_config(server.url()));
  h.supervisor().start_supervisor();
  std::optional<engine::EngineHandle> handle = h.engine_handle();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(h.supervisor().build_snapshot().signed_in);
  EXPECT_TRUE(eventually([&] { return handle->status_rx.get().online; }));
  EXPECT_EQ(h.supervisor().session()->token, token);
  h.run([&]() { return h.supervisor().shut_down_engine(); });
  EXPECT_EQ(h.log().text().find(token), std::string::npos);
}

}  // namespace
}  // namespace zorv::supervisor
