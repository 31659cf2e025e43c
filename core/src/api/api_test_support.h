// A fixture for tests against the project's test server: one server per test suite,
// emptied before each test, with the user "alice" signed in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "api/client.h"
#include "harness/async.h"
#include "harness/test_server.h"

namespace zorv::api {

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::TestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    server().reset();
    server().add_user("alice", "secret-pw");
    token_ = server().issue_token("alice");
  }

  static testing::TestServer& server() { return *server_; }

  // A client of the test server; without a token unless asked. Proxies from the
  // environment are ignored so that no test depends on them.
  ApiClient client(bool signed_in = true, ApiClientOptions options = {}) {
    if (!options.proxies) options.proxies = http::ProxySettings{};
    Result<ApiClient> c = new_api_client(
        server().url(), signed_in ? std::optional(token_) : std::nullopt, std::move(options));
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
  }

  template <class F>
  static auto run(F make) {
    return testing::run_async(std::move(make));
  }

  std::string token_;

 private:
  static inline std::unique_ptr<testing::TestServer> server_;
};

}  // namespace zorv::api
