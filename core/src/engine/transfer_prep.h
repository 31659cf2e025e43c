// Between a pair's plan and its action loop: the transfers in the order the user chose,
// the question which contents the server already holds (so that those uploads become
// server-side copies), and for each action whether it runs in place or as a transfer
// job, with the job filled in.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "engine/compare.h"
#include "engine/engine.h"
#include "engine/status.h"
#include "engine/transfer_job.h"
#include "model/config.h"
#include "planner/action.h"

namespace zorv::engine {

// Uploads smaller than this are never asked about.
inline constexpr uint64_t kSmallestAskedUpload = 65'536;
// Downloads larger than this run in place, one at a time.
inline constexpr uint64_t kLargestDownloadJob = 16ull * 1024 * 1024;

// Re-orders the plan's run of transfers by `order` ("path" keeps the plan's order).
void order_transfers(std::vector<PlannedAction>& actions, TransferOrder order,
                     const PassContext& ctx);

// Replaces the engine's known_hashes with the contents, among the uploads of at least
// 64 KiB, that the server says it holds. Nothing is asked without quick transfers; any
// failed batch leaves the set empty.
runtime::Task<void> ask_known_hashes(Engine& engine, const std::vector<PlannedAction>& actions,
                                     const PassContext& ctx);

// The action runs in place through the executor.
struct RunNow {};
// What becomes of one action: run in place, a job for the worker set, or a failure
// found before anything was sent.
using JobDecision = std::variant<RunNow, TransferJob, ActionError>;

JobDecision job_for_action(Engine& engine, const PairConfig& pair, const PlannedAction& action,
                           const PassContext& ctx);

}  // namespace zorv::engine
