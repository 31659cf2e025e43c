// The sign-in command to a running engine, as the settings view's "sign in again" does
// it: the login, the engine's stop, config.json and the token stored, the real engine
// started again on its state.db, against the test server on 127.0.0.1. The baseline is
// the login request alone, so the ratio is what the command adds to the network's part.
// The token goes to the in-memory store: the keyring's own time is not the command's.
// Prints each row's median in seconds over N runs and the sign-in's ratio to the login.
//
//   bench_account [--runs N]   (default 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/account.h"
#include "commands/bodies.h"
#include "supervisor/testing/harness.h"

namespace zorv::commands {
namespace {

using supervisor::testing::Engines;
using supervisor::testing::SupervisorHarness;
using supervisor::testing::test_config;
using Clock = std::chrono::steady_clock;

class Unused : public shell::Opener, public shell::StartAtLogin, public shell::FolderDialog {
 public:
  Result<void> open_path(const std::filesystem::path&) override { return fail("unused"); }
  Result<void> open_link(std::string_view) override { return fail("unused"); }
  Result<void> reveal(const std::filesystem::path&) override { return fail("unused"); }
  Result<bool> is_enabled() override { return false; }
  Result<void> enable() override { return fail("unused"); }
  Result<void> disable() override { return fail("unused"); }
  void pick_folder(std::string, Done) override {}
};

class BenchApp : public AppHandle {
 public:
  void show_main_window() override {}
  shell::Opener& opener() override { return unused_; }
  shell::StartAtLogin& start_at_login() override { return unused_; }
  shell::FolderDialog& folder_dialog() override { return unused_; }

 private:
  Unused unused_;
};

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_account: %s\n", what);
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double seconds_of(F step) {
  const auto start = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace
}  // namespace zorv::commands

int main(int argc, char** argv) {
  using namespace zorv;
  using namespace zorv::commands;
  int runs = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  testing::TestServer server;
  server.add_user("alice", "alice-pw");
  SupervisorHarness h(Engines::Real);
  h.sign_in(test_config(server.url()), server.issue_token("alice"));
  require(h.engine_handle().has_value(), "the engine didn't start");
  BenchApp app;
  CommandBodies bodies;
  SignInArgs args{server.url(), "alice", "alice-pw", "Bench", std::nullopt};

  std::vector<double> sign_ins, logins;
  for (int i = 0; i < runs; ++i) {
    sign_ins.push_back(seconds_of([&] {
      Reply r = h.run([&] { return bodies.sign_in(app, h.supervisor(), args); });
      require(r.has_value(), "sign_in failed");
    }));
    require(h.engine_handle().has_value(), "no engine after the sign-in");
    Result<api::ApiClient> client =
        api::new_api_client(server.url(), std::nullopt, h.supervisor().api_options());
    require(client.has_value(), "no client");
    logins.push_back(seconds_of([&] {
      Result<api::LoginResponse> r =
          h.run([&] { return api::login(*client, "alice", "alice-pw", "Bench", std::nullopt); });
      require(r.has_value(), "login failed");
    }));
  }
  const double s = median(sign_ins), l = median(logins);
  std::printf("%-58s %10.6f s  runs %d  %6.1fx\n",
              "sign_in to a running engine (stop, store, start)", s, runs, l > 0 ? s / l : 0);
  std::printf("%-58s %10.6f s  runs %d  (baseline)\n", "the login request alone", l, runs);
  h.run([&] { return h.supervisor().shut_down_engine(); });
  return 0;
}
