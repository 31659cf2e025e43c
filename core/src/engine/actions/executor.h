// Carrying out one planned action of a pair in place: the server-side moves, folder
// creations and deletions here, the local-side actions (local_actions.h) and the
// transfers (transfers/transfers.h, transfers/conflicts.h) by dispatch.
//
// Runs on the pass's task with exclusive use of the engine; one action at a time, each
// awaited to its end. Nothing is rolled back after a failure: the next pass reconciles
// the mirror and the base rows.
#pragma once

#include <string>

#include "engine/base/engine.h"
#include "engine/base/status.h"
#include "engine/intake/compare.h"
#include "model/config.h"
#include "planner/action.h"

namespace zorv::engine {

// Success, or the action's failure: a Reason (the item waits and is tried again) or
// Failed (an error of the server, the database or the file system).
runtime::Task<ActionOutcome> execute_action(Engine& engine, PairConfig pair, PlannedAction action,
                                            const PassContext& ctx);

// Settles a move to another folder under a new name that stopped between its requests
// without recording the server's answer: when the mirror has the item at its half-way
// place, the synced rows move there, so that the pass finishes the rename made here
// instead of taking the server's half-way name back. Call before a pair's moves are
// detected, with the server's changes read.
Result<void> settle_half_way_move(Engine& engine, const PairConfig& pair);

// Makes sure every folder of `folder_rel` exists on the server, from the top: a folder
// the mirror holds is taken as it is; a missing one is created (one that someone else
// made meanwhile, 409 and a folder there, is taken too), mirrored, and recorded as
// synced when it exists here as a real folder.
runtime::Task<Result<void>> ensure_server_folders(Engine& engine, PairConfig pair,
                                                  std::string folder_rel);

}  // namespace zorv::engine
