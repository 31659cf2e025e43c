// The pass over one pair.
//
// INTERIM, until the action executor exists: this pass checks the pair's local and
// server folders (and their holds), takes the pending list as its work list, compares
// it with hashing on, puts deferred files on the waiting list and plans, but carries
// out no action: the plan is only logged. Move detection, the executor, transfer jobs,
// problems and the settling of the waiting list come with the full pair pass.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/compare.h"
#include "engine/engine.h"
#include "model/error.h"
#include "planner/action.h"
#include "runtime/asio.h"

namespace zorv::engine {

// Success, also when the pair is held or nothing is to be done; `Interrupted` when a
// waiting command stopped the pass (its work list is back on the pending list); else
// the error that stopped it.
runtime::Task<Result<void>> run_pair_pass(Engine& engine, std::size_t pair_index);

// The pass's work list from pending entries: each entry whose parent has no base row
// widened to its highest unsynced folder, then reduced.
std::vector<PendingEntry> build_work_list(Engine& engine, const PairConfig& pair,
                                          std::vector<PendingEntry> pending);

// Appends the work list to the pair's pending list, after anything queued meanwhile,
// and gives a new `Interrupted`.
Error requeue_work_list(Engine& engine, std::size_t pair_index,
                        const std::vector<PendingEntry>& work);

// The plan of a comparison for the pair, with the deferred files held back.
std::vector<PlannedAction> plan_compared(Engine& engine, std::size_t pair_index,
                                         const PassContext& ctx);

}  // namespace zorv::engine
