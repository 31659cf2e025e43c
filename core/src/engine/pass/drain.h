// Where finished transfer jobs reach the engine: one finished job at a time is taken
// from the pass's worker set, its result checked against the action it was started
// for, applied (database rows, activity, a conflict, or the action carried out again in
// place), and its outcome settled like that of an action run in place.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/engine.h"
#include "engine/base/record_batch.h"
#include "engine/base/status.h"
#include "engine/intake/compare.h"
#include "engine/transfers/worker_set.h"
#include "model/config.h"
#include "planner/action.h"

namespace zorv::engine {

// What a job's result did to its action, before the waiting list and the progress are
// settled: the result of a kind that does not fit the action is the action's error.
runtime::Task<ActionOutcome> apply_job_result(Engine& engine, PairConfig pair,
                                              const PlannedAction& action, JobResult result,
                                              const PassContext& ctx);

// Writes the uploads row of a session a running upload opened. A row that can't be
// written is only logged: the upload then starts over should it be cut off.
void keep_opened_session(Engine& engine, const NewSession& session);
// The same for every session opened since the last look, without waiting.
void keep_opened_sessions(Engine& engine, WorkerSet& set);

// The problems of a pass's items, as (rel, text).
using ItemProblems = std::vector<std::pair<std::string, std::string>>;

// Settles the output of a finished job: its moved bytes leave the progress, its result
// is applied and its outcome noted. The error is one the pass must stop with: a stopping
// error of the item's outcome (a waiting command, HTTP 401). `actions` and `bytes` are the
// pass's lists, by action index; a problem of the item goes to `problems`.
runtime::Task<Result<void>> record_job_output(const std::vector<PlannedAction>& actions,
                                              const std::vector<uint64_t>& bytes, Engine& engine,
                                              const PairConfig& pair, const PassContext& ctx,
                                              ItemProblems& problems, JobOutput out);

// Whether a job's output is recorded together with others (record_outputs_together): a
// small upload's that the server took under the name it has here, or a download's that
// its job put in place.
bool records_with_others(const std::vector<PlannedAction>& actions, const JobOutput& out);

// Settles outputs that records_with_others takes as record_job_output settles each, with
// one statement of each kind for all of them: the statements of one result, run for
// each, cost far more than the rows they write. The outputs it can't take so (a file
// gone since its upload, a mirror row that isn't there or is of another version, a
// failed statement) come back, in order, for record_job_output; the count of those it
// settled goes to `settled`.
std::vector<JobOutput> record_outputs_together(const std::vector<PlannedAction>& actions,
                                               const std::vector<uint64_t>& bytes, Engine& engine,
                                               const PairConfig& pair, const PassContext& ctx,
                                               std::vector<JobOutput> outputs,
                                               std::size_t& settled);

// Waits for the next job of `set` to end and gives its output; nothing at once when no
// job runs, nothing when a download starts settling (collect_finished_job), and nothing
// once the engine's clock reaches `until`. Sessions opened meanwhile are kept as they
// open, and an open batch is committed when it falls due. The error is a job task that
// ended without a result, or a failed commit.
runtime::Task<Result<std::optional<JobOutput>>> next_finished_job(
    Engine& engine, WorkerSet& set, RecordBatch& batch,
    std::optional<runtime::Millis> until = std::nullopt);

}  // namespace zorv::engine
