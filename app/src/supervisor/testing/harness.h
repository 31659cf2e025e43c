// A supervisor for tests: a state folder and app.log in temporary folders, the shell's
// async runtime, a recording shell, an in-memory token store (or the keyring), a manual
// clock for the supervisor's limits, and either stand-in engines or the real engine
// against the test server.
//
//   SupervisorHarness h;                       // stand-in engines
//   h.write_config(config); h.tokens().write("tok");
//   h.supervisor().start_supervisor();
//
//   SupervisorHarness h(Engines::Real);        // the real engine; config pointing at
//   h.write_config(test_config(server.url())); // a TestServer
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "config/config.h"
#include "harness/async.h"
#include "harness/test_server.h"
#include "logging/test_log.h"
#include "main/crash.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "secret/memory_store.h"
#include "supervisor/supervisor.h"
#include "supervisor/testing/fake_engines.h"
#include "supervisor/testing/recording_shell.h"

namespace zorv::supervisor::testing {

// Records with one field set, for the tests' stores.
inline engine::Status status_with_detail(std::string detail) {
  engine::Status s;
  s.detail = std::move(detail);
  return s;
}

inline engine::Progress progress_of(std::string pair) {
  engine::Progress p;
  p.pair = std::move(pair);
  return p;
}

inline PendingUpdate update_of(std::string version) {
  PendingUpdate u;
  u.version = std::move(version);
  return u;
}

enum class Engines { Fake, Real };

// Polls `ready` until it holds; false after 20 s (a broken test, not a timing).
inline bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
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

class SupervisorHarness {
 public:
  // `state_leaf`: the state folder is that folder inside a temporary one. `adjust` changes
  // the options last (a forwarder, a notifier, another clock).
  explicit SupervisorHarness(Engines engines = Engines::Fake, secret::SecretStore* tokens = nullptr,
                             std::string state_leaf = "",
                             const std::function<void(SupervisorOptions&)>& adjust = {})
      : state_dir_(state_leaf.empty() ? state_.path() : state_.path() / state_leaf),
        rt_(runtime::RuntimeOptions{.name = "shell-runtime", .worker_threads = 2}) {
    SupervisorOptions o;
    o.state_dir = state_dir_;
    o.shell = &shell_;
    o.tokens = tokens != nullptr ? tokens : &memory_tokens_;
    o.runtime = &rt_;
    o.clock = clock_;
    o.computer_name = [] { return std::string("Build Box"); };
    o.start_thread = app::start_thread;
    o.adjust_engine = [](engine::EngineOptions& e) { e.api.proxies = http::ProxySettings{}; };
    if (engines == Engines::Fake) o.open_engine = fakes_->factory();
    if (adjust) adjust(o);
    supervisor_ = Supervisor::create(std::move(o));
  }
  // Background tasks of the supervisor end before the runtime, the shell and the
  // folders go.
  ~SupervisorHarness() {
    fakes_->release();
    supervisor_.reset();
    rt_.shutdown();
  }

  Supervisor& supervisor() { return *supervisor_; }
  RecordingShell& shell() { return shell_; }
  secret::MemorySecretStore& tokens() { return memory_tokens_; }
  FakeEngines& fakes() { return *fakes_; }
  runtime::ManualClock& clock() { return *clock_; }
  runtime::Runtime& rt() { return rt_; }
  const logging::testing::TestLog& log() const { return log_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }

  void write_config(const AgentConfig& config) {
    if (!save_config(config, state_dir_)) throw std::runtime_error("can't write config.json");
  }
  // Writes config.json, stores a token and starts the engine, as a signed-in start does.
  void sign_in(const AgentConfig& config, const std::string& token = "tok-1") {
    write_config(config);
    if (!memory_tokens_.write(token)) throw std::runtime_error("can't store the token");
    supervisor_->start_supervisor();
  }

  // Runs a coroutine of the supervisor on the shell's runtime and waits for it.
  template <class F>
  auto run(F fn) {
    return rt_.block_on(std::move(fn));
  }
  // Starts one and hands back its future.
  template <class F>
  auto spawn(F fn) {
    return rt_.spawn(std::move(fn), runtime::asio::use_future);
  }

  // The running engine's handle, or nothing.
  std::optional<engine::EngineHandle> engine_handle() {
    StateGuard s = supervisor_->lock_state();
    if (!s->engine) return std::nullopt;
    return s->engine->handle;
  }
  uint64_t generation() { return supervisor_->lock_state()->generation; }

  // Advances the manual clock once something waits on it.
  void advance_when_waiting(runtime::Millis by) {
    if (!eventually([&] { return clock_->pending_alarms() > 0; })) {
      throw std::runtime_error("nothing waits on the clock");
    }
    clock_->advance(by);
  }

 private:
  logging::testing::TestLog log_;
  zorv::testing::TempDir state_;
  std::filesystem::path state_dir_;
  runtime::Runtime rt_;
  RecordingShell shell_;
  secret::MemorySecretStore memory_tokens_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<FakeEngines> fakes_ = std::make_shared<FakeEngines>();
  std::shared_ptr<Supervisor> supervisor_;
};

}  // namespace zorv::supervisor::testing
