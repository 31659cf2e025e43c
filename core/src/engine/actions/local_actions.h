// The planned actions that change only this computer or the state database: a move
// the server made, carried out here; a server folder made here; a local deletion into
// the trash; forgotten base rows. None of them sends a request; each runs to its end
// on the run loop's task.
#pragma once

#include <string_view>

#include "engine/base/engine.h"
#include "engine/base/status.h"
#include "engine/intake/compare.h"
#include "model/config.h"

namespace zorv::engine {

// Moves the local item from `from` to `to` (never over an existing item), moves its
// base rows (found by the server item now at `to`, else at `from`) and records the
// activity "Renamed from {from} (changed on the server)".
ActionOutcome move_here(Engine& engine, const PairConfig& pair, std::string_view from,
                        std::string_view to);

// Creates the local folder of `rel`, with its missing parents, and records it as synced
// with the mirrored server folder ("unknown server folder" when the mirror lacks it).
// An item on the way that is not a real folder (a file, a link) fails the action: the
// folder is never made anywhere but inside the pair folder.
ActionOutcome create_folder_here(Engine& engine, const PairConfig& pair, std::string_view rel,
                                 std::string_view item_id);

// The server deleted the item: the local one goes to the trash (the engine's trash_dir
// when set), its base rows go, and the activity "Deleted on the server: moved to the
// Trash" is recorded. Only what the pass saw as synced is trashed: a file that
// changed since the scan, or an item the scan did not see, stays ("changed while
// syncing"). A folder goes whole only when everything in it is an item the scan saw as
// synced; otherwise only those items go, the rest (ignored files, files made since the
// scan, files changed since) stays in the folder, which is no longer synced and is
// queued for the next pass.
ActionOutcome delete_here(Engine& engine, const PairConfig& pair, std::string_view rel,
                          const PassContext& ctx);

// Drops the base rows at and under `rel`.
ActionOutcome forget_base(Engine& engine, const PairConfig& pair, std::string_view rel);

}  // namespace zorv::engine
