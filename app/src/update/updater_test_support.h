// Shared by the updater's flow tests: a signed-in supervisor with stand-in engines, the
// test server offering releases signed at test time with the committed test keys
// (minisign -S, and ML-DSA-65 by the @noble/post-quantum oracle), and the update states
// the tray saw.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/test_server.h"
#include "model/base64.h"
#include "platform/test_files.h"
#include "platform/test_process.h"
#include "supervisor/testing/harness.h"
#include "supervisor/testing/recording_notifier.h"
#include "update/test_support.h"
#include "update/updater.h"

// Update states in test messages as their JSON.
namespace zorv::supervisor::update_state {
#define ZORV_PRINT_UPDATE_STATE(T)                    \
  inline void PrintTo(const T& s, std::ostream* os) { \
    *os << update_state_json(UpdateState(s)).dump();  \
  }
ZORV_PRINT_UPDATE_STATE(Idle)
ZORV_PRINT_UPDATE_STATE(Checking)
ZORV_PRINT_UPDATE_STATE(UpToDate)
ZORV_PRINT_UPDATE_STATE(Available)
ZORV_PRINT_UPDATE_STATE(Downloading)
ZORV_PRINT_UPDATE_STATE(Installing)
ZORV_PRINT_UPDATE_STATE(Failed)
#undef ZORV_PRINT_UPDATE_STATE
}  // namespace zorv::supervisor::update_state

namespace zorv::update::testing {

using Json = nlohmann::json;
using supervisor::UpdateState;
namespace us = supervisor::update_state;
using zorv::testing::read_file;
using zorv::testing::write_file;

// The consecutive distinct update states the tray was given.
inline std::vector<UpdateState> update_states(const supervisor::testing::RecordingShell& shell) {
  std::vector<UpdateState> out;
  for (const supervisor::AppSnapshot& s : shell.trays()) {
    if (out.empty() || !(out.back() == s.update)) out.push_back(s.update);
  }
  return out;
}

inline std::string state_text(const UpdateState& s) {
  return supervisor::update_state_json(s).dump();
}

inline std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

class UpdaterFixture : public ::testing::Test {
 protected:
  UpdaterFixture()
      : h_(supervisor::testing::Engines::Fake, nullptr, "",
           [this](supervisor::SupervisorOptions& o) { o.notifier = &notifier_; }) {
    server_.add_user("alice", "alice-pw");
    token_ = server_.issue_token("alice");
    options_.hooks.exit_process = [this](pid_t pid) {
      installer_pid_ = pid;
      exited_ = true;
    };
  }

  void sign_in() {
    h_.sign_in(supervisor::testing::test_config(server_.url()), token_);
    ASSERT_TRUE(supervisor::testing::eventually([&] { return h_.engine_handle().has_value(); }));
  }

  // The release offered by server_ from now on, its installer served as `name`.
  void offer(const std::string& version, const SignedFile& f, const std::string& name = "inst",
             bool chunked = false) {
    server_.put_installer(name, f.bytes, chunked);
    server_.set_update(release(version, server_.url() + "/downloads/" + name, f).dump());
  }

  Result<void> install() {
    return h_.run([this] { return install_offered_update(h_.supervisor(), options_); });
  }
  void check(bool user_started) {
    ShellUpdater updater(h_.supervisor(), options_);
    h_.run([&updater, user_started] { return updater.check_for_update(user_started); });
  }
  UpdateState state() { return h_.supervisor().current_update_state(); }
  std::optional<supervisor::PendingUpdate> take_pending() {
    return h_.run([this] { return h_.supervisor().take_pending_update(); });
  }
  std::filesystem::path updates_dir() { return h_.state_dir() / "updates"; }

  supervisor::testing::RecordingNotifier notifier_;
  supervisor::testing::SupervisorHarness h_;
  zorv::testing::TestServer server_;
  std::string token_;
  UpdaterOptions options_;
  std::atomic<bool> exited_{false};
  pid_t installer_pid_ = -1;
};

}  // namespace zorv::update::testing
