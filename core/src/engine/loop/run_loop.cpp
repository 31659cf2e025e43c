/*
 * Drives one engine from start to stop. run_engine runs a startup step and a first pass, then
 * repeats a cycle: wait for one input, let a burst settle, drain what else is queued, run a pass.
 * The inputs mostly mark state or queue folders, and the pass acts on them. The event listener,
 * the watcher and the report loop hand over their results by channel or hold copies, so the Engine
 * is changed from one place at a time. Long steps go through run_guarded, which lets a stop
 * request or a time limit end them.
 */
#include "engine/loop/run_loop.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "api/account.h"
#include "api/api_error.h"
#include "api/conflicts.h"
#include "engine/base/log.h"
#include "engine/base/status.h"
#include "engine/intake/commands.h"
#include "engine/intake/mirror.h"
#include "engine/loop/report.h"
#include "engine/pass/sync_pass.h"
#include "engine/transfers/conflicts.h"
#include "events/listener.h"
#include "platform/fs.h"
#include "runtime/join_set.h"
#include "state/synced.h"

namespace zorv::engine {

using runtime::Millis;
using runtime::Task;

namespace {

// Pause between the first input and the drain, so that a burst shares one pass: events 10 ms and
// 30 ms after the first are drained along with it.
constexpr Millis kSettle{50};
// How far a retry that the timer queued moves on, so it does not fire again before the
// pass schedules it anew.
constexpr Millis kRequeuedRetry{3'600'000};

// A closed stop watch counts as a request, so the engine also stops when the owner of the sender
// goes away without setting the flag.
bool stop_requested(Engine& engine) {
  return engine.stop_rx.is_closed() || *engine.stop_rx.borrow();
}

// How a guarded step ended.
enum class Ended { Done, Stopped, TimedOut, Failed };

template <class R>
struct Guarded {
  // Starts as Failed. The value is set only when the step ends as Done.
  Ended how = Ended::Failed;
  std::optional<R> value;
};

// Runs work() as a task of its own and waits for it to end, or for a stop request (when
// `stoppable`), or else for `limit` to pass. A task cut short is cancelled and awaited
// all the same, so the Engine is never used by two tasks at once. (`work` keeps its own
// type: g++ 12 mishandles converted temporaries inside co_await expressions.)
template <class R, class F>
Task<Guarded<R>> run_guarded(Engine& engine, F work, bool stoppable, Millis limit = Millis(0)) {
  Guarded<R> out;
  // A stop that is already set ends the step before a task is spawned for it.
  if (stoppable && stop_requested(engine)) {
    out.how = Ended::Stopped;
    co_return out;
  }
  // One slot is enough, as the task sends one value at most. If work() ends by an exception,
  // nothing is sent.
  auto done = runtime::Channel<R>::make(1);
  runtime::JoinSet<void> task(engine.runtime->executor());
  task.spawn([work = std::move(work), tx = std::move(done.sender)]() mutable -> Task<void> {
    R value = co_await work();
    tx.try_send(std::move(value));
  });
  runtime::Clock& clock = engine.clock();
  // Used only when the step is not stoppable. Such a caller must pass a limit, because the default
  // of 0 gives a deadline that is already due.
  const Millis deadline = clock.now() + limit;
  for (;;) {
    std::optional<R> value;
    if (stoppable) {
      auto fired = co_await runtime::select(runtime::on_receive(done.receiver),
                                            runtime::on_change(engine.stop_rx));
      if (fired.index() == 1) {
        // A change of the watch that is not a stop request just starts the wait again.
        if (!stop_requested(engine)) continue;
        out.how = Ended::Stopped;
        break;
      }
      value = std::move(std::get<0>(fired));
    } else {
      auto fired = co_await runtime::select(runtime::on_receive(done.receiver),
                                            runtime::on_deadline(clock, deadline));
      if (fired.index() == 1) {
        out.how = Ended::TimedOut;
        break;
      }
      value = std::move(std::get<0>(fired));
    }
    // An empty value means that the channel closed without a result, which is how a failed task
    // shows here. Its error comes from join_next below.
    out.how = value ? Ended::Done : Ended::Failed;
    out.value = std::move(value);
    break;
  }
  if (out.how == Ended::Stopped || out.how == Ended::TimedOut) task.abort_all();
  // Joined after a normal end too, so the task, whose work refers to the engine, is over before
  // the caller goes on.
  std::optional<Result<void>> end = co_await task.join_next();
  if (out.how == Ended::Failed && end && !*end) {
    engine_log().error("an engine step failed: {}", end->error().text());
  }
  co_return out;
}

// Runs one pass that a stop request can cut short. The pass itself returns nothing, so it is
// wrapped to yield a monostate: run_guarded tells Done from Failed by whether a value arrived.
Task<Guarded<std::monostate>> run_pass_guarded(Engine& engine) {
  auto pass = [&engine]() -> Task<std::monostate> {
    co_await run_sync_pass(engine);
    co_return std::monostate{};
  };
  Guarded<std::monostate> g = co_await run_guarded<std::monostate>(engine, pass, true);
  // Called after a failed pass as well, but not after one that was stopped.
  if (g.how != Ended::Stopped && engine.options.on_pass) engine.options.on_pass();
  co_return g;
}

// Applies every queued command in arrival order; true when one of them was Stop.
bool drain_commands(Engine& engine, runtime::Receiver<EngineCommand>& commands,
                    const runtime::Sender<WatcherResult>& watcher_tx) {
  bool stop = false;
  while (std::optional<EngineCommand> c = commands.try_receive()) {
    if (std::holds_alternative<command::Stop>(*c)) {
      // The loop goes on after a Stop, so commands queued behind it are applied as well.
      stop = true;
    } else {
      handle_command(engine, *c, watcher_tx);
    }
  }
  return stop;
}

// The drain after the settle; true when a Stop was among the commands.
bool drain(Engine& engine, runtime::Receiver<EngineCommand>& commands,
           runtime::Receiver<events::ServerEvent>& server_events,
           runtime::Receiver<WatcherResult>& watcher,
           const runtime::Sender<WatcherResult>& watcher_tx) {
  while (std::optional<WatcherResult> r = watcher.try_receive()) handle_local_events(engine, *r);
  while (std::optional<events::ServerEvent> e = server_events.try_receive()) {
    apply_server_event(engine, *e);
  }
  // Cleared before the commands are read. If it were cleared afterwards, a flag raised for a
  // command that arrived just after the last read would be lost.
  engine.command_waiting->store(false);
  return drain_commands(engine, commands, watcher_tx);
}

// Settles local conflicts by what the server knows of them. The server is asked only when the
// database lists open ones, and a failure of either read leaves them all open.
Task<void> refresh_conflicts(Engine& engine) {
  Result<std::vector<ConflictRow>> open = conflicted_items(engine.db);
  if (!open || open->empty()) co_return;
  Result<std::vector<api::SyncConflict>> server = co_await api::list_conflicts(engine.api);
  // This must not go on with an empty list: conflict_choices takes a conflict missing from the
  // list as settled, so a failed request would settle every open one as "computer".
  if (!server) co_return;
  for (const auto& [id, resolution] : conflict_choices(*open, *server)) {
    apply_conflict_choice(engine, id, resolution);
  }
}

}  // namespace

ServerEventListener stream_listener(std::shared_ptr<runtime::Clock> clock) {
  return
      [clock = std::move(clock)](api::ApiClient api, runtime::Sender<events::ServerEvent> events) {
        return events::listen_server_events(std::move(api), std::move(events), clock);
      };
}

// The index of the result names the source, and the switch in run_engine relies on this order: 0
// command, 1 server event, 2 watcher result, 3 timer. A command comes as an optional, which is
// empty once the channel has closed.
Task<EngineInput> wait_engine_input(runtime::Receiver<EngineCommand>& commands,
                                    runtime::Receiver<events::ServerEvent>& events,
                                    runtime::Receiver<WatcherResult>& watcher,
                                    runtime::Clock& clock, Millis wake) {
  co_return co_await runtime::select(runtime::on_receive(commands), runtime::on_value(events),
                                     runtime::on_value(watcher), runtime::on_deadline(clock, wake));
}

// The earliest of the regular pass and the waiting retries. With a pass interval of 60 s and a
// retry due in 20 s, the wake is 20 s from now. A retry already overdue gives a time in the past,
// so the wait ends at once.
Millis next_wake_time(const Engine& engine) {
  Millis wake = engine.clock().now() + engine.options.pass_interval;
  for (const auto& [_, retry] : engine.waiting) wake = std::min(wake, retry.deadline);
  return wake;
}

// Does no syncing itself: it queues folders and sets flags for the pass that follows.
void run_timer_step(Engine& engine) {
  const Millis now = engine.clock().now();
  for (auto& [key, retry] : engine.waiting) {
    // A deadline equal to now is due.
    if (retry.deadline > now) continue;
    // Moved on even if no pair matches the key. A deadline left in the past would make
    // next_wake_time return it again and keep the loop from resting.
    retry.deadline = now + kRequeuedRetry;
    for (PairRuntime& p : engine.pairs) {
      if (p.config.id == key.first) {
        queue_pending(p, PendingEntry::folder(key.second));
        break;
      }
    }
  }
  // While offline, each timer wake makes the next pass ask the server again, so the engine can
  // recover without a live event.
  if (!engine.online) engine.server_stale = true;
  for (PairRuntime& p : engine.pairs) {
    if (!p.hold || p.hold->kind != Hold::Kind::LocalMissing) continue;
    Result<platform::FileAttrs> attrs =
        platform::stat_path(p.config.local_path, platform::Follow::Yes);
    // The empty path is the pair's root. It is queued once the local folder is a directory again,
    // also through a symbolic link. The hold itself is not lifted here.
    if (attrs && attrs->kind == platform::FileKind::Dir) queue_pending(p, PendingEntry::folder(""));
  }
}

// Hello and Changes only mark the server state as stale; what changed is read later. A Conflict
// event without a resolution has no effect.
void apply_server_event(Engine& engine, const events::ServerEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::Hello> || std::is_same_v<E, events::Changes>) {
          engine.online = true;
          engine.server_stale = true;
        } else if constexpr (std::is_same_v<E, events::Conflict>) {
          if (e.event.resolution) apply_conflict_choice(engine, e.event.id, *e.event.resolution);
        } else if constexpr (std::is_same_v<E, events::Disconnected>) {
          // The online flag is only read here, not cleared: losing the event stream does not prove
          // that the server is unreachable.
          if (engine.online)
            record_activity(engine, "", "", "info", "Lost the live connection: " + e.text);
          // The server may have stopped answering altogether: the next pass asks it.
          engine.server_stale = true;
        } else if constexpr (std::is_same_v<E, events::SignedOut>) {
          engine.signed_out = true;
        }
      },
      event);
}

// Picks the open conflicts that can be settled, in the order of the rows. One the server no longer
// lists is settled as "computer", and one it lists without a resolution is left out. With rows 1,
// 2 and 3 open, and the server listing 2 unresolved and 3 resolved, the result holds 1 with
// "computer" and 3 with its resolution. The server list must therefore be complete.
std::vector<std::pair<std::string, std::string>> conflict_choices(
    const std::vector<ConflictRow>& open, const std::vector<api::SyncConflict>& server) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ConflictRow& row : open) {
    auto it = std::find_if(server.begin(), server.end(),
                           [&](const api::SyncConflict& c) { return c.id == row.conflict_id; });
    if (it == server.end()) {
      out.emplace_back(row.conflict_id, "computer");
    } else if (it->resolution) {
      out.emplace_back(row.conflict_id, *it->resolution);
    }
  }
  return out;
}

// Asks for the account first, which separates a refused sign-in from an unreachable server before
// the larger reads begin. An error returned here does not end the engine: run_engine records it
// and still runs the first pass.
Task<Result<void>> run_startup_step(Engine& engine) {
  Result<api::UserInfo> me = co_await api::get_me(engine.api);
  if (!me) {
    if (api::is_status(me.error(), 401)) {
      engine.signed_out = true;
      publish_status(engine);
      co_return fail("signed out: sign in again");
    }
    engine.online = false;
    publish_status(engine);
    co_return fail(std::move(me).error());
  }
  engine.online = true;
  engine.signed_out = false;
  for (std::size_t i = 0; i < engine.pairs.size(); ++i) {
    // The first listing that fails ends the step, so the changes, the conflicts and the report are
    // skipped too.
    ZORV_CO_TRY(co_await read_full_listing(engine, i));
  }
  ZORV_CO_TRY(co_await read_changes(engine));
  co_await refresh_conflicts(engine);
  co_await report_device(engine);
  co_return Result<void>{};
}

// Owns the engine for its whole life. The order of the exit matters: side tasks are cancelled, the
// last report is sent, the tasks are joined, the channels are closed, and only then is the engine
// destroyed.
Task<void> run_engine(runtime::Runtime& rt, Engine engine_in,
                      runtime::Receiver<EngineCommand> commands, ServerEventListener listener) {
  // Held here so that it is dropped at a known point of the exit, not with the frame.
  std::optional<Engine> held(std::move(engine_in));
  Engine& engine = *held;
  engine.runtime = &rt;
  if (!listener) listener = stream_listener(engine.options.clock);

  auto server_events = runtime::Channel<events::ServerEvent>::make(kServerEventSlots);
  runtime::JoinSet<void> listener_task(rt.executor());
  listener_task.spawn([listener, api = engine.api, tx = std::move(server_events.sender)]() mutable {
    return listener(api, std::move(tx));
  });

  auto watcher = runtime::Channel<WatcherResult>::make(kWatcherSlots);
  // The sender also stays here, because handle_command is given it for later commands.
  start_watcher(engine, watcher.sender);

  runtime::JoinSet<void> report_task(rt.executor());
  // Gets copies and a subscription instead of the engine, so it can send while a pass is running.
  report_task.spawn([api = engine.api, id = engine.config.device_id,
                     name = engine.config.device_name, version = engine.options.app_version,
                     status_rx = engine.status_tx.subscribe(),
                     period = engine.options.report_interval, clock = engine.options.clock]() {
    return report_device_loop(api, id, name, version, status_rx, period, clock);
  });

  bool stop = false;
  bool cut_short = false;  // a stop request ended a step before its Stop was received
  Guarded<Result<void>> startup = co_await run_guarded<Result<void>>(
      engine, [&engine] { return run_startup_step(engine); }, true);
  if (startup.how == Ended::Stopped) {
    stop = cut_short = true;
  } else if (startup.value && !*startup.value) {
    record_activity(engine, "", "", "error", startup.value->error().text());
  }
  // The first pass runs without waiting for an input, also after a failed startup step.
  if (!stop) stop = cut_short = (co_await run_pass_guarded(engine)).how == Ended::Stopped;

  while (!stop) {
    EngineInput input = co_await wait_engine_input(
        commands, server_events.receiver, watcher.receiver, engine.clock(), next_wake_time(engine));
    switch (input.index()) {
      case 0: {
        std::optional<EngineCommand>& c = std::get<0>(input);
        // A closed command channel is treated like Stop, since no further command could arrive.
        if (!c || std::holds_alternative<command::Stop>(*c)) {
          stop = true;
        } else {
          handle_command(engine, *c, watcher.sender);
        }
        break;
      }
      case 1:
        apply_server_event(engine, std::get<1>(input));
        break;
      case 2:
        handle_local_events(engine, std::get<2>(input));
        break;
      default:
        run_timer_step(engine);
        break;
    }
    // A Stop received as the input skips the settle, the drain and the pass. cut_short stays
    // false, so commands still queued are not applied.
    if (stop) break;
    co_await engine.clock().sleep_for(kSettle);
    // A Stop found in the drain ends the loop without another pass, though the other drained
    // inputs have been applied.
    if (drain(engine, commands, server_events.receiver, watcher.receiver, watcher.sender)) break;
    stop = cut_short = (co_await run_pass_guarded(engine)).how == Ended::Stopped;
  }
  // A stop that cut a step short still applies what the supervisor sent before it.
  if (cut_short) drain_commands(engine, commands, watcher.sender);

  // Only asks both tasks to end. They are awaited further down, so they can wind down while the
  // last report is sent.
  listener_task.abort_all();
  report_task.abort_all();
  auto last_report = [&engine]() -> Task<std::monostate> {
    co_await report_device(engine);
    co_return std::monostate{};
  };
  // Not stoppable: the stop request is usually set by now and would end the step before it sent
  // anything. The limit keeps a silent server from holding up the exit.
  co_await run_guarded<std::monostate>(engine, last_report, false,
                                       engine.options.stop_report_limit);
  co_await listener_task.join_next();
  co_await report_task.join_next();

  watcher.receiver.close();
  server_events.receiver.close();
  commands.close();
  // The reference named engine is invalid from here on, so nothing that uses it may be added
  // below.
  held.reset();
}

}  // namespace zorv::engine
