/*
 * Brings the sync engine up and down and keeps the state that the snapshot reports about it. A
 * start reads the configuration, publishes, then reads the token and starts the engine; while the
 * keyring fails, a task tries again with growing pauses. Three locks share the work: state_mu_
 * guards the fields for short moments, start_mu_ lets one engine start run at a time, and op_lock_
 * keeps stops, ends and restarts from overlapping. Each engine gets a generation number, by which
 * a late report of its end is told from the engine now running. A thread that misses its stop
 * deadline waits in stopping_, and a new engine must wait for it.
 */
#include "supervisor/supervisor.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "logging/log.h"
#include "model/text.h"
#include "platform/file_io.h"
#include "runtime/blocking.h"
#include "runtime/select.h"
#include "secret/token.h"
#include "supervisor/within.h"
#include "zorv/version.h"

namespace zorv::supervisor {

using runtime::Millis;
using runtime::Task;

namespace {

spdlog::logger& log() { return logging::logger(logging::kSupervisorTarget); }

// Whether the thread ended by `deadline`, waiting on the calling thread (not a task).
bool wait_blocking(engine::EngineThread& thread, runtime::Clock& clock, Millis deadline) {
  // Spares the event loop for a thread that has already ended, which also lets such a thread count
  // as ended when the deadline has passed.
  if (thread.has_ended()) return true;
  runtime::asio::io_context io;
  bool ended = false;
  // The coroutine may refer to the locals because io.run() below keeps this function from
  // returning until it has finished.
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

// The status shown while the keyring has not answered yet.
engine::Status waiting_for_keyring_status(const Error& e) {
  engine::Status s;
  s.state = EngineState::Starting;
  s.detail = "Waiting for the keyring: " + e.message();
  return s;
}

// The status shown while the engine stays stopped after ending by itself.
engine::Status stopped_status(std::optional<engine::Status> last) {
  // Keeps the pairs, conflicts and history of the last status, so the window still has them to
  // show; only the state, the detail and the busy mark are replaced.
  engine::Status s = last ? std::move(*last) : engine::Status{};
  s.state = EngineState::Error;
  s.detail = "Syncing stopped: the sync engine ended unexpectedly";
  s.busy = false;
  return s;
}

}  // namespace

// The supervisor has to be owned by a shared_ptr: its background tasks get weak_from_this(), which
// is empty for an object owned in another way.
std::shared_ptr<Supervisor> Supervisor::create(SupervisorOptions options) {
  return std::make_shared<Supervisor>(Tag{}, std::move(options));
}

Supervisor::Supervisor(Tag, SupervisorOptions options) : options_(std::move(options)) {
  auto [tx, rx] = runtime::Watch<bool>::make(false);
  quitting_tx_ = std::move(tx);
  quitting_rx_ = std::move(rx);
  // Tasks hold a copy of this receiver and take a change in it as the sign that the supervisor is
  // gone, which wakes them from a long wait.
  auto [alive_tx, alive_rx] = runtime::Watch<bool>::make(true);
  alive_tx_ = std::move(alive_tx);
  alive_rx_ = std::move(alive_rx);
}

Supervisor::~Supervisor() {
  std::optional<RunningEngine> running;
  std::vector<std::unique_ptr<engine::EngineThread>> stopping;
  {
    // The threads are only taken out under the lock and joined after it is released. A thread that
    // still needed state_mu_ could not end while this destructor held it.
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

// Built anew for each start. adjust_engine runs last, so it can override every value set here.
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

// A missing file is the ordinary signed-out case and sets no status. An error with another code,
// or with none, counts as a damaged file: it is moved aside and stopped_status tells the user why
// they are signed out.
std::optional<AgentConfig> Supervisor::read_config_at_start() {
  Result<AgentConfig> loaded = load_config(options_.state_dir);
  if (loaded) return std::move(*loaded);
  const std::error_code* code = loaded.error().find<std::error_code>();
  if (code != nullptr && *code == std::errc::no_such_file_or_directory) return std::nullopt;
  // Nothing that could not be read is deleted: the file goes aside, whole.
  const std::string reason = loaded.error().text();
  Result<std::string> aside = platform::move_aside(options_.state_dir, "config.json", "damaged");
  std::string detail;
  if (aside) {
    const std::string where = lossy_utf8((options_.state_dir / *aside).string());
    log().error(
        "config.json can't be read ({}); this program writes it whole through a temporary "
        "file and flushes it, so it was damaged from outside (a disk fault or an edit by "
        "hand): moved it to {}; signed out",
        reason, where);
    detail = "You were signed out because your settings file couldn't be read (" + reason +
             "). It was kept as " + where + ".";
  } else {
    log().error(
        "config.json can't be read ({}); this program writes it whole through a temporary "
        "file and flushes it, so it was damaged from outside (a disk fault or an edit by "
        "hand); it can't be moved aside either ({}); signed out",
        reason, aside.error().text());
    detail = "You were signed out because your settings file couldn't be read (" + reason +
             "). It was left in " + lossy_utf8(options_.state_dir.string()) + ".";
  }
  engine::Status status;
  status.state = EngineState::Error;
  status.signed_out = true;
  status.detail = std::move(detail);
  std::lock_guard lock(state_mu_);
  state_.stopped_status = std::move(status);
  return std::nullopt;
}

void Supervisor::start_supervisor() {
  begin_start();
  finish_start();
}

// Must run before finish_start, which acts on the token_pending set here. That flag is true just
// when a configuration was read, as only then is there a sign-in to complete.
void Supervisor::begin_start() {
  std::optional<AgentConfig> config = read_config_at_start();
  const bool has_config = config.has_value();
  {
    std::lock_guard lock(state_mu_);
    state_.config = std::move(config);
    state_.token.reset();
    state_.token_pending = has_config;
  }
  // The window shows the start at once; the keyring may take its time.
  publish_snapshot();
}

void Supervisor::finish_start() {
  bool pending = false;
  {
    std::lock_guard lock(state_mu_);
    pending = state_.token_pending;
  }
  if (!pending) {
    refresh_profile();
    return;
  }
  if (read_token_once(/*last=*/false)) return;
  publish_snapshot();  // the status says what the start waits for
  // A weak pointer, so that the retry task does not keep the supervisor alive through its pauses.
  std::weak_ptr<Supervisor> self = weak_from_this();
  options_.runtime->spawn(
      [self, alive = alive_rx_]() -> Task<void> { co_await retry_token(self, alive); });
}

// True means the token question is settled, whatever the answer; false means try again. With
// `last` set a failure settles it too, as signed out, so that call returns true on every path.
bool Supervisor::read_token_once(bool last) {
  // Read without state_mu_, since the keyring may take its time; token_pending is therefore
  // checked again under the lock before the answer is used.
  Result<std::optional<std::string>> read = secret::read_token(*options_.tokens);
  if (!read && !last) {
    log().warn("can't read the sign-in token yet: {}; trying again", read.error().message());
    std::lock_guard lock(state_mu_);
    if (state_.token_pending) state_.stopped_status = waiting_for_keyring_status(read.error());
    return false;
  }
  if (!read) log().warn("can't read the sign-in token: {}", read.error().message());
  bool adopted = false;
  {
    std::lock_guard lock(state_mu_);
    // A sign-in or sign-out meanwhile has settled the token already.
    if (!state_.token_pending) return true;
    state_.token_pending = false;
    state_.stopped_status.reset();
    if (!read) {
      engine::Status status;
      status.state = EngineState::Error;
      status.signed_out = true;
      status.detail =
          "You were signed out because the keyring didn't give Zorv Sync its sign-in "
          "token: " +
          read.error().message();
      state_.stopped_status = std::move(status);
    } else if (*read) {
      // A read that succeeds but finds no token passes both branches: the token stays unset and no
      // error status is shown.
      state_.token = std::move(**read);
      adopted = true;
    }
  }
  // Outside the lock, which start_or_report takes itself, and before the publish, so that the
  // snapshot already tells whether the start worked.
  if (adopted) start_or_report();
  publish_snapshot();
  refresh_profile();
  return true;
}

// The pause doubles after each try up to kTokenRetryMost: with a first pause d the tries come
// after d, 3d and 7d of waiting, until the cap is reached. Once the pauses add up to
// kTokenRetryFor the try is the last one, which ends the loop. The time spent reading is not
// counted.
Task<void> Supervisor::retry_token(std::weak_ptr<Supervisor> self,
                                   runtime::WatchReceiver<bool> alive) {
  Millis delay = kTokenRetryFirst;
  Millis waited{0};
  for (;;) {
    // Only the clock is held during the pause; the strong pointer to the supervisor is dropped
    // first, so that it can be destroyed meanwhile.
    std::shared_ptr<runtime::Clock> clock;
    {
      std::shared_ptr<Supervisor> s = self.lock();
      if (!s) co_return;
      clock = s->options_.clock;
    }
    auto fired = co_await runtime::select(runtime::on_change(alive),
                                          runtime::on_deadline(*clock, clock->now() + delay));
    if (fired.index() == 0) co_return;  // the supervisor is gone
    waited += delay;
    delay = std::min(delay * 2, kTokenRetryMost);
    std::shared_ptr<Supervisor> s = self.lock();
    if (!s) co_return;
    const bool last = waited >= kTokenRetryFor;
    auto read = [&s, last] { return s->read_token_once(last); };
    if (co_await runtime::run_blocking(s->options_.runtime->blocking_pool(), read)) co_return;
    s->publish_snapshot();
  }
}

// The case of an old engine still stopping is recognised by its message, so start_engine has to
// pass kStillStopping on unchanged. That case shows Starting and is tried again by a task; any
// other failure stays as an error status.
void Supervisor::start_or_report() {
  Result<void> started = start_engine();
  if (started) return;
  log().error("can't start syncing: {}", started.error().message());
  const bool stopping = started.error().message() == kStillStopping;
  {
    std::lock_guard lock(state_mu_);
    engine::Status status;
    status.state = stopping ? EngineState::Starting : EngineState::Error;
    status.detail = stopping ? "Waiting for the previous sync engine to stop"
                             : "Can't start syncing: " + started.error().text();
    state_.stopped_status = std::move(status);
  }
  if (!stopping) return;
  // Started once the old engine's thread has ended.
  std::weak_ptr<Supervisor> self = weak_from_this();
  options_.runtime->spawn([self, alive = alive_rx_]() mutable -> Task<void> {
    // The receivers are gathered under the lock and awaited without it, because
    // wait_for_stopping_engines may swap the list away at any time.
    std::vector<runtime::WatchReceiver<bool>> ends;
    {
      std::shared_ptr<Supervisor> s = self.lock();
      if (!s) co_return;
      std::lock_guard lock(s->state_mu_);
      for (const auto& t : s->stopping_) ends.push_back(t->ended());
    }
    for (runtime::WatchReceiver<bool>& end : ends) {
      // The value is looked at before each wait: an end that came earlier would bring no further
      // change.
      while (!end.get()) {
        auto fired = co_await runtime::select(runtime::on_change(end), runtime::on_change(alive));
        if (fired.index() == 1) co_return;  // the supervisor is gone
        if (!std::get<0>(fired)) break;     // the thread's watch closed: it has ended
      }
    }
    std::shared_ptr<Supervisor> s = self.lock();
    if (!s) co_return;
    // Held until the restart is done. restart_engine looks at the state again, so after a sign-out
    // or another start in the meantime it only publishes.
    runtime::Semaphore::Permit permit = co_await s->op_lock_.acquire();
    auto restart = [&s] { s->restart_engine(); };
    co_await runtime::run_blocking(s->options_.runtime->blocking_pool(), restart);
  });
}

// start_mu_ is held throughout, state_mu_ only in short pieces, because waiting for old threads
// can take up to kStopLimit. An engine that already runs counts as success.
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
  if (!wait_for_stopping_engines()) return fail(kStillStopping);
  uint64_t generation = 0;
  {
    std::lock_guard lock(state_mu_);
    // handle_engine_end compares this number: if engine 4 reports its end when engine 5 is
    // running, the report is ignored.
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
    // Read under the same lock that stores the record. If the end was handled before the record
    // existed, that handler found no engine and did nothing, so it is reported again below; of two
    // reports, the second finds the record gone.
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
  // One deadline for all threads: two that hang cost kStopLimit once, not twice.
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
  // Added to the list, not assigned to it, as stop_engine may have put another thread there during
  // the wait.
  for (auto& t : alive) stopping_.push_back(std::move(t));
  return all_ended;
}

// Can block in start_engine, so the tasks run it on the blocking pool.
void Supervisor::restart_engine() {
  bool signed_in = false;
  {
    std::lock_guard lock(state_mu_);
    signed_in = state_.signed_in() && !state_.engine;
  }
  if (signed_in) start_or_report();
  publish_snapshot();
}

Task<void> Supervisor::stop_engine() {
  std::optional<RunningEngine> running;
  {
    std::lock_guard lock(state_mu_);
    running = std::move(state_.engine);
    // A moved-from optional still counts as set, so it needs the reset. The empty record is also
    // how handle_engine_end knows that this end was asked for.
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
  // The send task holds a copy of the handle. It is cancelled and awaited before the handle below
  // is dropped, so that an engine that never took Stop can still end for want of senders.
  send.abort_all();
  co_await send.join_next();
  running->handle = engine::EngineHandle{};
  if (ended) {
    std::unique_ptr<engine::EngineThread> thread = std::move(running->thread);
    // Destroying the object joins the thread, which would hold up an executor thread if done here
    // directly.
    auto join = [&thread] { thread.reset(); };
    co_await runtime::run_blocking(options_.runtime->blocking_pool(), join);
    co_return;
  }
  log().warn("the sync engine didn't stop within 5 s");
  std::lock_guard lock(state_mu_);
  // Not joined, as that could block without limit; the next start or the destructor deals with it.
  stopping_.push_back(std::move(running->thread));
}

Task<void> Supervisor::shut_down_engine() {
  // Sent before waiting for op_lock_, so that whoever watches it learns of the quit while another
  // operation still holds the lock.
  quitting_tx_.send(true);
  runtime::Semaphore::Permit permit = co_await op_lock_.acquire();
  co_await stop_engine();
}

// Only hands the end over to a task: handling it waits for op_lock_ and joins the thread, while
// start_engine calls this with start_mu_ held.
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
    // Measured from the previous unexpected end, whether or not that one led to a restart. With
    // the minute named in the log, ends at 0 s and 90 s both restart; ends at 0 s and 50 s restart
    // once, and one at 100 s would still be too soon.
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
  // Shows the stopped engine before the restart, which may take a while and publishes again
  // itself. The permit is still held then, so restart_engine must not ask for op_lock_.
  publish_snapshot();
  if (restart) {
    auto restart = [this] { restart_engine(); };
    co_await runtime::run_blocking(options_.runtime->blocking_pool(), restart);
  }
}

}  // namespace zorv::supervisor
