// The engine's run loop: its one long-lived task.
//
// At its start it spawns the event-stream listener and the device-report loop, starts
// the folder watcher, checks the session and brings the mirror up to date, and runs a
// first pass. Then each cycle waits for a command, a server event, a watcher batch or
// its timer; reacts; lets the other sources settle for 50 ms; drains them; and runs one
// pass. It ends on Stop or when every command sender is gone.
//
// A stop is prompt even while a step waits on the server: the start-up step and every
// pass run as a task of their own that a stop request cancels, and the last device
// report is given at most `stop_report_limit`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/client.h"
#include "api/conflicts.h"
#include "engine/base/engine.h"
#include "events/server_event.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "state/synced.h"

namespace zorv::engine {

// The task that follows the server's event stream and feeds the server-event channel;
// it must end when a send fails and when it is cancelled.
using ServerEventListener = std::function<runtime::Task<void>(
    api::ApiClient api, runtime::Sender<events::ServerEvent> events)>;

// The event-stream listener of the events module, timed by `clock`.
ServerEventListener stream_listener(std::shared_ptr<runtime::Clock> clock);

// Runs the loop on `rt` (whose executor and blocking pool the engine's tasks use) until
// it is stopped; the Engine is dropped before it returns. An empty `listener` means
// `stream_listener` with the engine's clock.
runtime::Task<void> run_engine(runtime::Runtime& rt, Engine engine,
                               runtime::Receiver<EngineCommand> commands,
                               ServerEventListener listener = {});

// What woke the loop: a command (none once every sender is gone), a server event, a
// watcher batch, or the timer.
using EngineInput = std::variant<std::optional<EngineCommand>, events::ServerEvent, WatcherResult,
                                 runtime::Timeout>;

// Waits for the first of the four; a closed event or watcher channel is left out of the
// wait. Each wait starts polling at a branch picked at random.
runtime::Task<EngineInput> wait_engine_input(runtime::Receiver<EngineCommand>& commands,
                                             runtime::Receiver<events::ServerEvent>& events,
                                             runtime::Receiver<WatcherResult>& watcher,
                                             runtime::Clock& clock, runtime::Millis wake);

// The instant of the next timer wake-up: one pass interval from now, or the earliest
// retry deadline of the waiting list when that is sooner.
runtime::Millis next_wake_time(const Engine& engine);

// The timer's work: queues the retries that are due (their deadline moves an hour on),
// marks the mirror stale while offline, and looks again at pairs whose folder was missing.
void run_timer_step(Engine& engine);

void apply_server_event(Engine& engine, const events::ServerEvent& event);

// The session check, the full listings, the change feed, the conflict refresh and the
// first device report, in this order; the first failure ends it.
runtime::Task<Result<void>> run_startup_step(Engine& engine);

// The conflict choices to apply at start-up, in the order of `open`: a conflict the
// server resolved gets its resolution, one it no longer lists is settled as
// "computer", and one it lists as open is left alone.
std::vector<std::pair<std::string, std::string>> conflict_choices(
    const std::vector<ConflictRow>& open, const std::vector<api::SyncConflict>& server);

}  // namespace zorv::engine
