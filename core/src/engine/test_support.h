// Helpers of the engine's tests: configurations, options and opened engines in
// temporary folders.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/engine.h"
#include "harness/test_server.h"
#include "runtime/clock.h"

namespace zorv::engine::testing {

inline PairConfig test_pair(std::string id, std::filesystem::path local, std::string remote,
                            bool paused = false) {
  PairConfig p;
  p.id = std::move(id);
  p.local_path = std::move(local);
  p.remote_path = std::move(remote);
  p.paused = paused;
  return p;
}

inline AgentConfig test_config(std::string server_url, std::vector<PairConfig> pairs = {}) {
  AgentConfig c;
  c.server_url = std::move(server_url);
  c.username = "alice";
  c.device_id = "0123456789abcdef";
  c.device_name = "Test Laptop";
  c.pairs = std::move(pairs);
  return c;
}

// Options for a test: the state in `state`, the given clock, no proxies.
inline EngineOptions test_options(std::filesystem::path state,
                                  std::shared_ptr<runtime::Clock> clock = runtime::system_clock()) {
  EngineOptions o;
  o.state_folder = std::move(state);
  o.clock = std::move(clock);
  o.api.proxies = http::ProxySettings{};
  return o;
}

inline OpenedEngine open_test_engine(AgentConfig config, EngineOptions options,
                                     std::optional<std::string> token = "token") {
  Result<OpenedEngine> opened =
      open_engine(std::move(config), std::move(token), std::move(options));
  if (!opened) throw std::runtime_error(opened.error().text());
  return std::move(*opened);
}

// One test server per suite, emptied before each test, with the user "alice" and a
// device token of hers.
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<zorv::testing::TestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    server().reset();
    server().add_user("alice", "secret-pw");
    token_ = server().issue_token("alice");
  }

  static zorv::testing::TestServer& server() { return *server_; }

  std::string token_;

 private:
  static inline std::unique_ptr<zorv::testing::TestServer> server_;
};

}  // namespace zorv::engine::testing
