// The forwarding of a running engine's status, progress and transfer values to the rest
// of the program, and the small detached tasks the supervisor starts and forgets.
//
// One forwarding task runs per engine start, on the engine's runtime beside its run loop
// (SupervisorOptions::forward), until one of the engine's watches closes or the run loop
// has returned. Each change it sees:
// - a status goes to apply_engine_status (notices.h), every one, through one queue per
//   engine that applies them one at a time in the order they arrived, on the shell
//   runtime's blocking pool (notifications wait for the notification server);
// - a transfer becomes the event "transfer", at most every 200 ms, except that the finish
//   (done >= total) of the transfer last sent unfinished (the one the page shows) goes
//   out at once, and so does a clear (null) of it. Another finished transfer counts as
//   any value, and another clear is not sent at all: the page clears on a finish, so a
//   finish it never showed, or a clear when it shows none, changes nothing there, and a
//   sync of many small files would otherwise send an event or two per file;
// - a progress value is stored in the supervisor (dropped with nothing else done when its
//   engine is no longer the running one), becomes the event "progress" at most every
//   250 ms unless its pair or phase changed (a cleared value counts as a change), and
//   refreshes the tray at once on such a change or a cleared value, otherwise at most
//   every 2 s.
// The limits read the supervisor's clock (monotonic); they start passed, so the first of
// each goes out at once. A value held back is not sent later: the next carries newer
// numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "engine/face.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "supervisor/supervisor.h"
#include "supervisor/updater.h"

namespace zorv::supervisor {

inline constexpr const char* kProgressEvent = "progress";
inline constexpr const char* kTransferEvent = "transfer";
inline constexpr runtime::Millis kTransferEvery{200};
inline constexpr runtime::Millis kProgressEvery{250};
inline constexpr runtime::Millis kTrayEvery{2'000};

// The forwarding task's limits: what goes out, given the instants of the clock.
class EventThrottle {
 public:
  // `start`: when the task starts; every limit counts as passed then.
  explicit EventThrottle(runtime::Millis start);

  // Whether the transfer value is emitted; when it is, it counts as sent at `now`.
  bool transfer(const std::optional<engine::TransferProgress>& value, runtime::Millis now);

  struct ProgressTurn {
    bool emit = false;
    bool refresh_tray = false;
    bool operator==(const ProgressTurn&) const = default;
  };
  // What a stored progress value gets; each part done counts as done at `now`.
  ProgressTurn progress(const std::optional<engine::Progress>& value, runtime::Millis now);

 private:
  runtime::Millis transfer_sent_at_;
  // The pair and file of the transfer last sent, while that value was unfinished.
  std::optional<std::pair<std::string, std::string>> transfer_shown_;
  runtime::Millis progress_sent_at_;
  runtime::Millis tray_refreshed_at_;
  std::optional<std::pair<std::string, Phase>> progress_key_;  // pair and phase last seen
};

struct ForwardHooks {
  // Tests: called on the forwarding task after each change it has handled.
  std::function<void()> on_handled;
};

// Forwards the values of the engine of `generation` until one of its watches closes.
runtime::Task<void> forward_engine_events(Supervisor& supervisor, engine::EngineHandle handle,
                                          uint64_t generation, ForwardHooks hooks = {});

// forward_engine_events as SupervisorOptions::forward.
EngineForwarder engine_forwarder(ForwardHooks hooks = {});

// The one update check after a sign-in, detached on `rt`: not user-started, so a found
// update is announced once per version and a failure is only logged. `updater` lives as
// long as the program.
void spawn_update_check(runtime::Runtime& rt, Updater& updater);

}  // namespace zorv::supervisor
