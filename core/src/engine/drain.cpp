/*
 * Settles finished worker jobs on the engine's side: results become database rows, follow-up steps
 * and action outcomes. The path is next_finished_job, which waits for one output while committing
 * the record batch when it falls due, then record_job_output, which applies the result and passes
 * the outcome on to the failure bookkeeping. Upload sessions take a side path: the worker set
 * reports them through a callback, and they are stored while their jobs may still be running. The
 * position a job carries ties its output back to the planned action.
 */
#include "engine/drain.h"

#include <utility>

#include "engine/conflicts.h"
#include "engine/executor.h"
#include "engine/log.h"
#include "engine/recording.h"
#include "engine/transfers.h"
#include "state/synced.h"

namespace zorv::engine {

using runtime::Task;
using A = PlannedAction;

// Tries the result's alternatives one by one and pairs each with the kind of action that can
// produce it; a mismatch becomes a failed action instead of a null dereference. Uploads whose
// parts are sent, downloads and comparisons still need a finishing step, which is awaited here.
Task<ActionOutcome> apply_job_result(Engine& engine, PairConfig pair, const PlannedAction& action,
                                     JobResult result, const PassContext& ctx) {
  // Null for anything but an upload, so each branch below tests it before use.
  const auto* up = action.get_if<A::Upload>();
  if (auto* failed = std::get_if<JobFailed>(&result)) co_return action_failed(failed->error);
  if (const auto* problem = std::get_if<ItemProblem>(&result)) {
    co_return problem_outcome(engine, *problem);
  }
  if (std::holds_alternative<ChangedOnServer>(result)) {
    // The server's item may hold this very content already: an earlier upload landed.
    const LocalEntry* local = up != nullptr ? find_local_entry(ctx, up->rel) : nullptr;
    // Without a known local hash or a server item there is nothing to compare, and the action is
    // simply executed again below.
    if (local != nullptr && local->hash && up->item_id) {
      std::optional<ActionOutcome> landed = co_await settle_landed_upload(
          engine, pair, up->rel, *up->item_id, *local->hash, local->size, local->mtime);
      if (landed) co_return std::move(*landed);
    }
    co_return co_await execute_action(engine, pair, action, ctx);
  }
  if (auto* done = std::get_if<UploadDone>(&result)) {
    if (up == nullptr) co_return action_failed(Error("an upload result for another action"));
    Result<void> recorded =
        record_upload_outcome(engine, pair, up->rel, up->item_id.has_value(), *done);
    if (!recorded) co_return action_failed(std::move(recorded).error());
    co_return ActionOutcome{};
  }
  if (auto* sent = std::get_if<PartsSent>(&result)) {
    if (up == nullptr) co_return action_failed(Error("an upload result for another action"));
    // The session row is written before finishing starts, and when it can't be written the finish
    // isn't tried.
    Result<void> saved = save_upload(engine.db, pair.id, up->rel, sent->upload_id, sent->sha256,
                                     static_cast<int64_t>(sent->size));
    if (!saved) co_return action_failed(std::move(saved).error());
    UploadedParts parts{sent->upload_id, sent->sha256, sent->size, sent->mtime};
    co_return co_await finish_upload(engine, pair, up->rel, std::move(parts), up->item_id, ctx);
  }
  if (auto* lost = std::get_if<PartsFailed>(&result)) {
    if (up == nullptr) co_return action_failed(Error("an upload result for another action"));
    // Kept, so that the next upload of the same content takes the session up again.
    Result<void> saved = save_upload(engine.db, pair.id, up->rel, lost->upload_id, lost->sha256,
                                     static_cast<int64_t>(lost->size));
    // A failed save takes the place of the upload's own error in the outcome.
    if (!saved) co_return action_failed(std::move(saved).error());
    co_return action_failed(std::move(lost->error));
  }
  if (auto* folder = std::get_if<FolderReady>(&result)) {
    const auto* create = action.get_if<A::CreateFolderOnServer>();
    if (create == nullptr) co_return action_failed(Error("a folder result for another action"));
    Result<void> recorded = record_created_folder(engine, pair, create->rel, folder->folder);
    if (!recorded) co_return action_failed(std::move(recorded).error());
    co_return ActionOutcome{};
  }
  if (auto* downloaded = std::get_if<DownloadDone>(&result)) {
    const auto* down = action.get_if<A::Download>();
    if (down == nullptr) co_return action_failed(Error("a download result for another action"));
    co_return co_await finish_download(engine, pair, down->rel, down->item_id,
                                       std::move(*downloaded), ctx, down->local_only);
  }
  // CompareDone is what must be left by now: std::get throws on any other alternative, so a new
  // result type needs its own branch above.
  auto& compared = std::get<CompareDone>(result);
  const auto* compare = action.get_if<A::CompareFirst>();
  if (compare == nullptr) co_return action_failed(Error("a comparison result for another action"));
  co_return co_await finish_comparison(engine, pair, compare->rel, compare->item_id,
                                       std::move(compared.item), std::move(compared.hash), ctx);
}

// A row saved inside an open batch would last only once that batch is committed, so the batch is
// committed early and the row written after it. Failures are only logged, and the caller isn't
// told of them.
void keep_opened_session(Engine& engine, const NewSession& s) {
  // The row must be durable before the upload sends its first part.
  if (engine.db.in_transaction()) {
    Result<void> committed = engine.db.commit();
    if (!committed) {
      engine_log().warn("couldn't record a batch of results: {}", committed.error().text());
    }
  }
  Result<void> saved =
      save_upload(engine.db, s.pair_id, s.rel, s.upload_id, s.sha256, static_cast<int64_t>(s.size));
  if (!saved) {
    engine_log().warn("couldn't keep the upload session of {}: {}", s.rel, saved.error().text());
  }
}

void keep_opened_sessions(Engine& engine, WorkerSet& set) {
  // Calls the overload that takes a callback, not itself.
  keep_opened_sessions(set, [&engine](const NewSession& s) { keep_opened_session(engine, s); });
}

Task<Result<void>> record_job_output(const std::vector<PlannedAction>& actions,
                                     const std::vector<uint64_t>& bytes, Engine& engine,
                                     const PairConfig& pair, const PassContext& ctx,
                                     ItemProblems& problems, JobOutput out) {
  // Done before the result is applied, so the job's bytes leave the moving count whether it
  // succeeded or failed.
  if (out.job_bytes > 0) {
    ProgressHandles handles{engine.progress_tx, engine.transfer_tx};
    take_back_moving_bytes(handles, out.job_bytes);
  }
  // The job's index is used for both `actions` and `bytes`, so the two must run parallel; at()
  // throws if one is shorter.
  const PlannedAction& action = actions.at(out.index);
  ActionOutcome outcome =
      co_await apply_job_result(engine, pair, action, std::move(out.result), ctx);
  if (const std::string* problem = problem_text(outcome)) {
    problems.emplace_back(action_path(action), *problem);
  }
  // Reached on success too, and a problem listed above is passed on here as well.
  co_return note_item_failure(engine, pair.id, action, outcome, bytes.at(out.index));
}

// Gives an empty optional when there is no job to collect, and an error when collecting or a batch
// commit fails.
Task<Result<std::optional<JobOutput>>> next_finished_job(Engine& engine, WorkerSet& set,
                                                         RecordBatch& batch) {
  KeepSession keep = [&engine](const NewSession& s) { keep_opened_session(engine, s); };
  std::optional<Result<JobOutput>> next;
  for (;;) {
    // With no deadline the wait is open-ended. With one, a job that finishes first is returned and
    // the batch stays open; otherwise the batch is committed and the loop asks again.
    const std::optional<runtime::Millis> due = batch.due();
    if (!due) {
      next = co_await collect_finished_job(set, keep);
      break;
    }
    Collected got = co_await collect_finished_job_until(set, keep, engine.clock(), *due);
    if (auto* job = std::get_if<0>(&got)) {
      next = std::move(*job);
      break;
    }
    ZORV_CO_TRY(batch.commit());
  }
  if (!next) co_return std::optional<JobOutput>();
  if (!*next) co_return fail(std::move(*next).error());
  co_return std::optional<JobOutput>(std::move(**next));
}

}  // namespace zorv::engine
