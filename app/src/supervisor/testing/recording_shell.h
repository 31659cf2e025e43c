// A Shell for tests: it records every event and every tray update, and lets a test wait
// until one has come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "supervisor/shell.h"

namespace zorv::supervisor::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class RecordingShell final : public Shell {
 public:
  void apply_tray(const AppSnapshot& snapshot) override {
    std::lock_guard lock(mu_);
    trays_.push_back(snapshot);
    calls_.push_back("tray");
    cv_.notify_all();
  }
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu_);
    calls_.push_back("event " + std::string(name));
    events_.push_back({std::string(name), std::move(payload)});
    cv_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<AppSnapshot> trays() const {
    std::lock_guard lock(mu_);
    return trays_;
  }
  // "tray" and "event {name}", in the order of the calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The payloads of the "snapshot" events, parsed.
  std::vector<nlohmann::json> snapshots() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const RecordedEvent& e : events_) {
      if (e.name == "snapshot") out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  }
  size_t event_count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

  // Waits until `ready(events)` holds; false after 20 s (a broken test, not a timing).
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& ready) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ready(events_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<AppSnapshot> trays_;
  std::vector<std::string> calls_;
};

}  // namespace zorv::supervisor::testing
