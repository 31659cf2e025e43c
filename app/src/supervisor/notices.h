// A new status of the running engine as the user learns of it: desktop notifications for
// what newly needs the user (new conflicts, a folder pair that waits for a decision, a
// lost sign-in), then the status stored and published.
//
// What was announced is remembered by key in the supervisor's state (`announced`):
// conflicts by "{pair}/{rel}", holds by "{pair}:{hold_debug_text}" (so a deletes hold
// whose count changes is new), and the sign-out flag. The first status after start-up or
// after a sign-in (which clears the memory) only fills it. A key that leaves the status
// is forgotten, so a conflict or hold that comes back later is announced again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/face.h"
#include "model/config.h"
#include "supervisor/supervisor.h"

namespace zorv::supervisor {

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// The keys of a status, as `announced` keeps them.
Announced announced_of(const engine::Status& status);

// The notices for what `status` holds that `before` does not: the conflicts (one notice
// for all of them), then each new hold in pair order, then a new sign-out.
std::vector<Notice> new_notices(const Announced& before, const engine::Status& status,
                                const std::optional<AgentConfig>& config);

// How the notices name a pair: the last component of its configured local folder, or the
// whole path when it has none (the root); "a synced folder" for a pair that is not
// configured.
std::string pair_display_name(const std::optional<AgentConfig>& config, std::string_view pair_id);

// Compares the status of engine `generation` with what was announced, stores both and
// shows the new notices through the supervisor's notifier (a failure costs a WARN line),
// then publishes the snapshot. A status of an engine that is no longer the running one
// is dropped: nothing is stored, shown or published. Blocking (the notifications wait
// for the notification server): call it off the main thread and the runtime's workers.
void apply_engine_status(Supervisor& supervisor, uint64_t generation, engine::Status status);

}  // namespace zorv::supervisor
