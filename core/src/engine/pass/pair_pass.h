// The pass over one pair: it checks the pair's local and server folders, takes the
// pending list as its work list, first carries out the moves and renames made on
// either side, then compares the work list fully, plans, asks the server which
// contents it already holds, and carries the actions out, in place or as transfer jobs
// beside the pass, collecting finished jobs one at a time. It ends by recording the
// plan's problems, settling the waiting list of the covered paths and, for a pass over
// the whole pair, the activity "Compared the whole folder".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/engine.h"
#include "engine/base/status.h"
#include "engine/intake/compare.h"
#include "model/error.h"
#include "planner/action.h"
#include "planner/planner.h"

namespace zorv::engine {

// At most this many rounds of moves run before the full comparison.
inline constexpr int kMoveIterations = 10;
// A move that failed with a reason holds the pass back while its path has failed fewer
// times than this.
inline constexpr uint32_t kHoldBackAttempts = 3;

// Success, also when the pair is held, nothing is to be done, or items failed (they
// wait on the waiting list); `Interrupted` when a waiting command stopped the pass; else
// the error that stopped it. Whenever it fails its work list is back on the pending
// list, so that nothing of it is lost.
runtime::Task<Result<void>> run_pair_pass(Engine& engine, std::size_t pair_index);

// The pass's work list from pending entries: each entry whose parent has no base row
// widened to its highest unsynced folder, then reduced.
std::vector<PendingEntry> build_work_list(Engine& engine, const PairConfig& pair,
                                          std::vector<PendingEntry> pending);

// Appends the work list to the pair's pending list, after anything queued meanwhile,
// and gives a new `Interrupted`.
Error requeue_work_list(Engine& engine, std::size_t pair_index,
                        const std::vector<PendingEntry>& work);

// The planner's input for the pair's comparison: the deletes limit (none after the
// user confirmed the deletions, else half the pair's synced files but at least the
// engine's floor), the pair's settings and `held` as the rels held back. The spans view
// `ctx` and `held`.
PlanInput plan_input_for(Engine& engine, std::size_t pair_index, const PassContext& ctx,
                         std::span<const std::string> held);

// The plan of a comparison for the pair, with the deferred files held back, and every
// item at or under one of `held_trees` too.
std::vector<PlannedAction> plan_compared(Engine& engine, std::size_t pair_index,
                                         const PassContext& ctx,
                                         std::span<const std::string> held_trees = {});

// Settles the waiting list and the pass's progress after one planned action, run in
// place or as a job (drain.h) (a problem is not retried: the pass records it with its
// own problems). An error that must stop the pass (a waiting command, or the server
// refusing the token) comes back unchanged, and nothing else happens then. It belongs to
// the pass rather than to the status: a failure may also mark the engine offline
// (note_offline) or block the item for good (transfers/blocked.h).
Result<void> note_item_failure(Engine& engine, std::string_view pair, const PlannedAction& action,
                               const ActionOutcome& outcome, uint64_t size);

}  // namespace zorv::engine
