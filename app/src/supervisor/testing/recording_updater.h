// An Updater for tests: it records the calls and answers the install with a preset
// result.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/updater.h"

namespace zorv::supervisor::testing {

class RecordingUpdater final : public Updater {
 public:
  runtime::Task<void> run_update_checks() override {
    ++periodic_runs;
    co_return;
  }
  runtime::Task<void> check_for_update(bool user_started) override {
    std::lock_guard lock(mu_);
    checks_.push_back(user_started);
    co_return;
  }
  runtime::Task<Result<void>> install_update() override {
    ++installs;
    if (install_error) co_return fail(*install_error);
    co_return Result<void>{};
  }

  // The user_started flag of each check, in order.
  std::vector<bool> checks() const {
    std::lock_guard lock(mu_);
    return checks_;
  }

  std::atomic<int> periodic_runs{0};
  std::atomic<int> installs{0};
  std::optional<std::string> install_error;  // set before the install is called

 private:
  mutable std::mutex mu_;
  std::vector<bool> checks_;
};

}  // namespace zorv::supervisor::testing
