#include "supervisor/supervisor.h"

#include <boost/asio/io_context.hpp>

#include <utility>

#include "config/config.h"
#include "main/log.h"
#include "runtime/blocking.h"
#include "secret/token.h"
#include "supervisor/within.h"
#include "zorv/version.h"

namespace zorv::supervisor {

using runtime::Millis;
using runtime::Task;

namespace {

spdlog::logger& log() { return app::logger(app::kSupervisorTarget); }

// Whether the thread ended by `deadline`, waiting on the calling thread (not a task).
bool wait_blocking(engine::EngineThread& thread, runtime::Clock& clock, Millis deadline) {
  if (thread.has_ended()) return true;
  runtime::asio::io_context io;
  bool ended = false;
  runtime::asio::co_spawn(
      runtime::asio::make_strand(io),
      [&]() -> Task<void> {
        runtime::WatchReceiver<bool> ended_rx = thread.ended();
        ended = co_await wait_true_until(std::move(ended_rx), clock, deadline);
      },
      runtime::asio::detached);
  io.run();
  return ended || thread.has_ended();
}

// The status shown while the engine stays stopped after ending by itself.
engine::Status stopped_status(std::optional<engine::Status> last) {
  engine::Status s = last ? std::move(*last) : engine::Status{};
  s.state = EngineState::Error;
  s.detail = "Syncing stopped: the sync engine ended unexpectedly";
  s.busy = false;
  return s;
}

}  // namespace

std::shared_ptr<Supervisor> Supervisor::create(SupervisorOptions options) {
  return std::make_shared<Supervisor>(Tag{}, std::move(options));
}

Supervisor::Supervisor(Tag, SupervisorOptions options) : options_(std::move(options)) {}

Supervisor::~Supervisor() {
  std::optional<RunningEngine> running;
  std::vector<std::unique_ptr<engine::EngineThread>> stopping;
  {
    std::lock_guard lock(state_mu_);
    running = std::move(state_.engine);
    state_.engine.reset();
    stopping.swap(stopping_);
  }
  if (running) {
    running->handle = engine::EngineHandle{};  // the run loop ends once no sender is left
    running->thread.reset();
  }
  stopping.clear();
}

engine::EngineOptions Supervisor::engine_options() const {
  engine::EngineOptions o;
  o.state_folder = options_.state_dir;
  o.app_version = std::string(kVersion);
  o.trash_dir.reset();  // local deletions go to the Trash
  o.report_interval = Millis(60'000);
  o.pass_interval = Millis(15'000);
  o.deletes_floor = 20;
  if (options_.adjust_engine) options_.adjust_engine(o);
  return o;
}

void Supervisor::start_supervisor() {
  std::optional<AgentConfig> config;
  std::optional<std::string> token;
  if (Result<AgentConfig> loaded = load_config(options_.state_dir)) {
    config = std::move(*loaded);
    token = secret::load_token(*options_.tokens);
  }
  bool signed_in = false;
  {
    std::lock_guard lock(state_mu_);
    state_.config = std::move(config);
    state_.token = std::move(token);
  }
  {
    std::lock_guard lock(state_mu_);
    signed_in = state_.signed_in();
  }
  if (signed_in) {
    if (Result<void> started = start_engine(); !started) {
      log().error("can't start syncing: {}", started.error().message());
    }
  }
  publish_snapshot();
  refresh_profile();
}

Result<void> Supervisor::start_engine() {
  std::lock_guard start(start_mu_);
  AgentConfig config;
  std::string token;
  {
    std::lock_guard lock(state_mu_);
    if (state_.engine) return {};
    if (!state_.config) return fail("not signed in");
    config = clone_agent_config(*state_.config);
    if (!state_.token) return fail("not signed in");
    token = *state_.token;
  }
  if (!wait_for_stopping_engines()) return fail("the previous sync engine is still stopping");
  uint64_t generation = 0;
  {
    std::lock_guard lock(state_mu_);
    generation = ++state_.generation;
    state_.status.reset();
    state_.progress.reset();
  }
  EngineStart request{std::move(config), std::move(token), engine_options()};
  engine::EngineOpener opener =
      options_.open_engine
          ? options_.open_engine(std::move(request))
          : engine::real_engine(std::move(request.config), std::move(request.token),
                                std::move(request.options));
  engine::EngineThreadHooks hooks;
  hooks.spawn = options_.start_thread;
  if (options_.forward) {
    hooks.beside = [this, generation](engine::EngineHandle handle) {
      return options_.forward(*this, std::move(handle), generation);
    };
  }
  hooks.on_end = [self = weak_from_this(), generation] { engine_thread_ended(self, generation); };

  Result<std::unique_ptr<engine::EngineThread>> thread =
      engine::EngineThread::start(std::move(opener), std::move(hooks));
  if (!thread) return fail(std::move(thread).error());
  bool ended_already = false;
  {
    std::lock_guard lock(state_mu_);
    engine::EngineHandle handle = (*thread)->handle();
    ended_already = (*thread)->has_ended();
    state_.engine = RunningEngine{std::move(handle), std::move(*thread), generation};
    state_.stopped_status.reset();
  }
  // An engine that ended before its record was stored: its end was looked at too early.
  if (ended_already) engine_thread_ended(weak_from_this(), generation);
  return {};
}

bool Supervisor::wait_for_stopping_engines() {
  std::vector<std::unique_ptr<engine::EngineThread>> threads;
  {
    std::lock_guard lock(state_mu_);
    threads.swap(stopping_);
  }
  const Millis deadline = options_.clock->now() + kStopLimit;
  std::vector<std::unique_ptr<engine::EngineThread>> alive;
  for (std::unique_ptr<engine::EngineThread>& t : threads) {
    if (wait_blocking(*t, *options_.clock, deadline)) {
      t.reset();  // joins a thread that has ended
    } else {
      alive.push_back(std::move(t));
    }
  }
  const bool all_ended = alive.empty();
  std::lock_guard lock(state_mu_);
  for (auto& t : alive) stopping_.push_back(std::move(t));
  return all_ended;
}

void Supervisor::restart_engine() {
  bool signed_in = false;
  {
    std::lock_guard lock(state_mu_);
    signed_in = state_.signed_in();
  }
  if (signed_in) {
    if (Result<void> started = start_engine(); !started) {
      log().error("can't start syncing: {}", started.error().message());
    }
  }
  publish_snapshot();
}

Task<void> Supervisor::stop_engine() {
  std::optional<RunningEngine> running;
  {
    std::lock_guard lock(state_mu_);
    running = std::move(state_.engine);
    state_.engine.reset();
  }
  if (!running) co_return;
  runtime::Clock& clock = *options_.clock;
  const Millis deadline = clock.now() + kStopLimit;
  // Queueing Stop may wait for a slot for ever when the engine takes no commands: it runs
  // as a task of its own, and the whole stop waits for the thread's end until the deadline.
  runtime::JoinSet<void> send(options_.runtime->executor());
  send.spawn([handle = running->handle]() -> Task<void> {
    engine::EngineCommand stop = engine::command::Stop{};
    co_await send_command(handle, std::move(stop));
  });
  // Named: g++ 12 destroys class-type temporaries of a co_await expression twice.
  runtime::WatchReceiver<bool> ended_rx = running->thread->ended();
  const bool ended = co_await wait_true_until(std::move(ended_rx), clock, deadline);
  send.abort_all();
  co_await send.join_next();
  running->handle = engine::EngineHandle{};
  if (ended) {
    std::unique_ptr<engine::EngineThread> thread = std::move(running->thread);
    auto join = [&thread] { thread.reset(); };
    co_await runtime::run_blocking(options_.runtime->blocking_pool(), join);
    co_return;
  }
  log().warn("the sync engine didn't stop within 5 s");
  std::lock_guard lock(state_mu_);
  stopping_.push_back(std::move(running->thread));
}

Task<void> Supervisor::shut_down_engine() {
  runtime::Semaphore::Permit permit = co_await op_lock_.acquire();
  co_await stop_engine();
}

void Supervisor::engine_thread_ended(const std::weak_ptr<Supervisor>& self, uint64_t generation) {
  std::shared_ptr<Supervisor> s = self.lock();
  if (!s) return;
  runtime::Runtime& rt = *s->options_.runtime;
  rt.spawn([s, generation]() { return s->handle_engine_end(generation); });
}

Task<void> Supervisor::handle_engine_end(uint64_t generation) {
  runtime::Semaphore::Permit permit = co_await op_lock_.acquire();
  std::unique_ptr<engine::EngineThread> thread;
  bool restart = false;
  {
    std::lock_guard lock(state_mu_);
    if (!state_.engine || state_.engine->generation != generation) co_return;  // stopped
    thread = std::move(state_.engine->thread);
    std::optional<engine::Status> last = std::move(state_.status);
    state_.engine.reset();
    state_.status.reset();
    state_.progress.reset();
    const Millis now = options_.clock->now();
    restart = !last_unexpected_end_ || now - *last_unexpected_end_ >= kRestartWindow;
    last_unexpected_end_ = now;
    if (!restart) state_.stopped_status = stopped_status(std::move(last));
  }
  auto join = [&thread] { thread.reset(); };
  co_await runtime::run_blocking(options_.runtime->blocking_pool(), join);
  if (restart) {
    log().error("the sync engine stopped unexpectedly; starting it again");
  } else {
    log().error(
        "the sync engine stopped unexpectedly again within a minute; syncing stays stopped");
  }
  publish_snapshot();
  if (restart) {
    auto restart = [this] { restart_engine(); };
    co_await runtime::run_blocking(options_.runtime->blocking_pool(), restart);
  }
}

}  // namespace zorv::supervisor
