/*
 * Takes finished transfer jobs from the worker set and turns their results into database rows,
 * activity, counters and follow-up work. next_finished_job hands out one output at a time and
 * commits the open batch when it falls due. records_with_others tells which outputs may share
 * statements; record_outputs_together writes those and hands back the ones it can't, and
 * record_job_output settles an output by itself through apply_job_result. Both ways end in
 * note_item_failure. An output's index ties it to its action and byte count, so the lists must be
 * those of the pass that started the job.
 */
#include "engine/pass/drain.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "engine/actions/executor.h"
#include "engine/base/log.h"
#include "engine/pass/pair_pass.h"
#include "engine/transfers/conflicts.h"
#include "engine/transfers/recording.h"
#include "engine/transfers/transfers.h"
#include "model/rel.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

using runtime::Task;
using A = PlannedAction;

// Goes through the kinds of result one by one; failures and problems come first because they fit
// every action. `pair` is a copy kept in the coroutine, so it stays valid over the waits, while
// `action` and `ctx` are references that the caller must keep alive until the task ends.
Task<ActionOutcome> apply_job_result(Engine& engine, PairConfig pair, const PlannedAction& action,
                                     JobResult result, const PassContext& ctx) {
  const auto* up = action.get_if<A::Upload>();
  if (auto* failed = std::get_if<JobFailed>(&result)) co_return action_failed(failed->error);
  if (const auto* problem = std::get_if<ItemProblem>(&result)) {
    co_return problem_outcome(engine, *problem);
  }
  if (std::holds_alternative<ChangedOnServer>(result)) {
    // The server's item may hold this very content already: an earlier upload landed.
    const LocalEntry* local = up != nullptr ? find_local_entry(ctx, up->rel) : nullptr;
    // The check needs a hash from the scan and an item to compare with. Without them, or when the
    // content turns out not to have landed, the action is carried out again below.
    if (local != nullptr && local->hash && up->item_id) {
      std::optional<ActionOutcome> landed = co_await settle_landed_upload(
          engine, pair, up->rel, *up->item_id, *local->hash, local->size, local->mtime);
      if (landed) co_return std::move(*landed);
    }
    co_return co_await execute_action(engine, pair, action, ctx);
  }
  if (auto* done = std::get_if<UploadDone>(&result)) {
    if (up == nullptr) co_return action_failed(Error("an upload result for another action"));
    // The flag tells a replaced file from a new one: an upload that carries an item id replaced
    // that item.
    Result<void> recorded =
        record_upload_outcome(engine, pair, up->rel, up->item_id.has_value(), *done);
    if (!recorded) co_return action_failed(std::move(recorded).error());
    co_return ActionOutcome{};
  }
  if (auto* sent = std::get_if<PartsSent>(&result)) {
    if (up == nullptr) co_return action_failed(Error("an upload result for another action"));
    // The session is on record before the finish is tried, so the row is already there if the
    // finish is cut off.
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
    if (!saved) co_return action_failed(std::move(saved).error());
    // Keeping the session doesn't make this a success: the item still fails with the job's own
    // error.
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
  // The one kind left. A new kind of JobResult without a branch above would make this std::get
  // throw.
  auto& compared = std::get<CompareDone>(result);
  const auto* compare = action.get_if<A::CompareFirst>();
  if (compare == nullptr) co_return action_failed(Error("a comparison result for another action"));
  co_return co_await finish_comparison(engine, pair, compare->rel, compare->item_id,
                                       std::move(compared.item), std::move(compared.hash), ctx);
}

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
  keep_opened_sessions(set, [&engine](const NewSession& s) { keep_opened_session(engine, s); });
}

Task<Result<void>> record_job_output(const std::vector<PlannedAction>& actions,
                                     const std::vector<uint64_t>& bytes, Engine& engine,
                                     const PairConfig& pair, const PassContext& ctx,
                                     ItemProblems& problems, JobOutput out) {
  // The moved bytes leave the progress whatever the result is, a failure included.
  if (out.job_bytes > 0) {
    ProgressHandles handles{engine.progress_tx, engine.transfer_tx};
    take_back_moving_bytes(handles, out.job_bytes);
  }
  const PlannedAction& action = actions.at(out.index);
  ActionOutcome outcome =
      co_await apply_job_result(engine, pair, action, std::move(out.result), ctx);
  if (const std::string* problem = problem_text(outcome)) {
    problems.emplace_back(action_path(action), *problem);
  }
  // Called for successes too; what it returns decides whether the pass can go on.
  co_return note_item_failure(engine, pair.id, action, outcome, bytes.at(out.index));
}

// Besides the kind of result, the action must fit it, so a mismatch goes to record_job_output and
// gets its error there. An upload of `a.txt` that the server stored as `a (1).txt` also gives
// false.
bool records_with_others(const std::vector<PlannedAction>& actions, const JobOutput& out) {
  const PlannedAction& action = actions.at(out.index);
  if (const auto* up = std::get_if<UploadDone>(&out.result)) {
    const auto* upload = action.get_if<A::Upload>();
    return upload != nullptr && up->item.name == name_of_rel(upload->rel);
  }
  if (const auto* down = std::get_if<DownloadDone>(&out.result)) {
    return action.get_if<A::Download>() != nullptr && down->installed && down->placed;
  }
  return false;
}

namespace {

// One output taken by record_outputs_together, with the base row it writes.
struct Together {
  std::size_t pos;  // in the outputs given
  JobOutput out;
  BaseRow row;
  bool changed_since = false;  // an upload's file changed while it went up
};

// The outputs, in the order they were given.
std::vector<JobOutput> in_order(std::vector<std::pair<std::size_t, JobOutput>> outputs) {
  // Needed after a failed write, when the taken outputs are appended behind those set aside:
  // positions 1, 0, 2 become 0, 1, 2. No position occurs twice, so the sort needn't be stable.
  std::sort(outputs.begin(), outputs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<JobOutput> out;
  out.reserve(outputs.size());
  for (auto& [pos, output] : outputs) out.push_back(std::move(output));
  return out;
}

}  // namespace

// Works in three steps: it builds the row of each output, writes all rows, and only then touches
// progress, counters and activity. An output handed back has therefore changed none of these, and
// record_job_output can settle it without counting it twice. Each output must have passed
// records_with_others, since the std::get calls throw on other kinds.
std::vector<JobOutput> record_outputs_together(const std::vector<PlannedAction>& actions,
                                               const std::vector<uint64_t>& bytes, Engine& engine,
                                               const PairConfig& pair, const PassContext& ctx,
                                               std::vector<JobOutput> outputs,
                                               std::size_t& settled) {
  settled = 0;
  std::vector<std::pair<std::size_t, JobOutput>> left;
  // The mirror rows of the downloads, read at once.
  std::vector<std::string> ids;
  for (const JobOutput& out : outputs) {
    if (const auto* down = actions.at(out.index).get_if<A::Download>()) {
      if (std::holds_alternative<DownloadDone>(out.result)) ids.push_back(down->item_id);
    }
  }
  std::unordered_map<std::string, Entry> mirrored;
  if (!ids.empty()) {
    Result<std::vector<Entry>> rows = remote_rows_by_id(engine.db, ids);
    // A failed read isn't an error here: the map stays empty, and each download is then set aside
    // to be settled singly.
    if (rows) {
      for (Entry& e : *rows) mirrored.emplace(e.id, std::move(e));
    }
  }

  std::vector<Together> taken;
  taken.reserve(outputs.size());
  for (std::size_t pos = 0; pos < outputs.size(); ++pos) {
    JobOutput& out = outputs[pos];
    const PlannedAction& action = actions.at(out.index);
    if (const auto* up = std::get_if<UploadDone>(&out.result)) {
      Result<UploadedRow> uploaded = uploaded_file_row(pair, action_path(action), *up);
      if (!uploaded) {
        left.emplace_back(pos, std::move(out));
        continue;
      }
      taken.push_back({pos, std::move(out), std::move(uploaded->row), uploaded->changed_since});
      continue;
    }
    const auto& done = std::get<DownloadDone>(out.result);
    const auto& down = std::get<A::Download>(action.value);
    auto row = mirrored.find(down.item_id);
    // A download of another version than the mirror's asks the server again.
    if (row == mirrored.end() || (!done.etag.empty() && done.etag != row->second.etag)) {
      left.emplace_back(pos, std::move(out));
      continue;
    }
    // A job that gave no etag has passed the test above and takes the mirror's.
    const std::string& etag = done.etag.empty() ? row->second.etag : done.etag;
    // `placed` has a value because records_with_others asked for it. The row is built before `out`
    // is moved, as `done` and `etag` can refer into it.
    BaseRow base = placed_file_row(down.rel, row->second.id, etag, done.sha256, *done.placed);
    taken.push_back({pos, std::move(out), std::move(base), false});
  }
  if (taken.empty()) return in_order(std::move(left));

  std::vector<std::string> upload_rels, rels;
  std::vector<Entry> items;
  std::vector<BaseRow> rows;
  for (const Together& t : taken) {
    if (const auto* up = std::get_if<UploadDone>(&t.out.result)) {
      upload_rels.push_back(t.row.rel);
      items.push_back(up->item);
    }
    rels.push_back(t.row.rel);
    // Copied, not moved: the taken outputs and their rows are still needed after the statements,
    // whether these succeed or fail.
    rows.push_back(t.row);
  }
  // The statements record_upload_outcome and record_placed_file run for each, in their
  // order, each for all.
  Result<void> written = forget_uploads(engine.db, pair.id, upload_rels);
  // Each statement runs only if those before it succeeded, so `written` keeps the first failure.
  if (written) written = upsert_remote_rows(engine.db, items);
  if (written) written = upsert_base_rows(engine.db, pair.id, rows);
  if (written) written = forget_hashes(engine.db, pair.id, rels);
  if (!written) {
    // One by one, each then gets its own outcome; the rows written so far are written
    // again, to the same values.
    engine_log().debug("recording results one by one: {}", written.error().text());
    for (Together& t : taken) left.emplace_back(t.pos, std::move(t.out));
    return in_order(std::move(left));
  }

  ProgressHandles handles{engine.progress_tx, engine.transfer_tx};
  for (Together& t : taken) {
    const PlannedAction& action = actions.at(t.out.index);
    const std::string& rel = t.row.rel;
    if (t.out.job_bytes > 0) take_back_moving_bytes(handles, t.out.job_bytes);
    if (const auto* up = std::get_if<UploadDone>(&t.out.result)) {
      // What went up is no longer what the file holds, so its path is queued for another look.
      if (t.changed_since) queue_pair_path(engine, pair.id, PendingEntry::file(rel));
      engine.uploads += 1;
      const bool replaced = std::get<A::Upload>(action.value).item_id.has_value();
      record_activity(engine, pair.id, rel, "up", upload_activity(*up, replaced));
    } else {
      // The last argument tells whether the scan had already found something at this path.
      count_download(engine, pair, rel, std::get<DownloadDone>(t.out.result),
                     find_local_entry(ctx, rel) != nullptr);
    }
    // A success stops nothing.
    (void)note_item_failure(engine, pair.id, action, ActionOutcome{}, bytes.at(t.out.index));
    ++settled;
  }
  return in_order(std::move(left));
}

// Waits for the earlier of two times, the batch's due time and `until`. With the batch due at 500
// and `until` at 800, it wakes at 500, commits, and goes on waiting to 800.
Task<Result<std::optional<JobOutput>>> next_finished_job(Engine& engine, WorkerSet& set,
                                                         RecordBatch& batch,
                                                         std::optional<runtime::Millis> until) {
  KeepSession keep = [&engine](const NewSession& s) { keep_opened_session(engine, s); };
  std::optional<Result<JobOutput>> next;
  for (;;) {
    std::optional<runtime::Millis> due = batch.due();
    // On a tie `until` wins, and the call returns with the batch still open; its commit is then
    // left to a later call or to the caller.
    const bool until_first = until && (!due || *until <= *due);
    if (until_first) due = until;
    // With neither time set, only the worker set can end the wait.
    if (!due) {
      next = co_await collect_finished_job(set, keep);
      break;
    }
    Collected got = co_await collect_finished_job_until(set, keep, engine.clock(), *due);
    // The first alternative is what the worker set gave, possibly nothing; otherwise the time ran
    // out.
    if (auto* job = std::get_if<0>(&got)) {
      next = std::move(*job);
      break;
    }
    if (until_first) co_return std::optional<JobOutput>();
    ZORV_CO_TRY(batch.commit());
  }
  // Unwraps two layers: no value means that no output came, an error that a job task failed.
  if (!next) co_return std::optional<JobOutput>();
  if (!*next) co_return fail(std::move(*next).error());
  co_return std::optional<JobOutput>(std::move(**next));
}

}  // namespace zorv::engine
