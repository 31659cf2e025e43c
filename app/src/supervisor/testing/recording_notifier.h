// A notification plugin for tests: it records each notification, and refuses them all
// while told to.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/plugins.h"

namespace zorv::supervisor::testing {

struct Shown {
  std::string title;
  std::string body;
  bool operator==(const Shown&) const = default;
};

class RecordingNotifier final : public shell::Notifier {
 public:
  Result<void> notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    if (refusal_) return fail(*refusal_);
    shown_.push_back({std::string(title), std::string(body)});
    return {};
  }

  // Every later notification fails with this text; nothing: they are shown again.
  void refuse(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(error);
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> refusal_;
  std::vector<Shown> shown_;
};

}  // namespace zorv::supervisor::testing
