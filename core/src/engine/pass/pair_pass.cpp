#include "engine/pass/pair_pass.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "api/api_error.h"
#include "engine/actions/executor.h"
#include "engine/base/log.h"
#include "engine/base/status.h"
#include "engine/intake/commands.h"
#include "engine/intake/work_list.h"
#include "engine/pass/drain.h"
#include "engine/pass/sync_pass.h"
#include "engine/pass/transfer_prep.h"
#include "engine/transfers/blocked.h"
#include "engine/transfers/worker_set.h"
#include "model/rel.h"
#include "planner/moves.h"
#include "planner/transfer_order.h"
#include "platform/fs.h"
#include "platform/writable.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

using runtime::Millis;
using runtime::Task;
using A = PlannedAction;

namespace {

constexpr Millis kHeldBackDelay{5'000};

// How long the deletions of a pair count together against its deletes limit. A
// removal spread over passes (a slow `rm`, a script, a disk going away file by file)
// takes seconds to minutes; ten minutes hold those together, while everyday deletions
// an hour apart count alone.
constexpr Millis kDeletesWindow{10 * 60'000};

// The synced files that a deletion of `rel` removes: those at and under it.
uint64_t files_removed(const PassContext& ctx, std::string_view rel) {
  const BaseRow* b = find_base_row(ctx, rel);
  if (b == nullptr || b->kind != EntryKind::Dir) return 1;
  return static_cast<uint64_t>(
      std::count_if(ctx.base_rows.begin(), ctx.base_rows.end(), [&](const BaseRow& row) {
        return row.kind == EntryKind::File && rel_in_subtree(row.rel, rel);
      }));
}

// Drops the deletions older than the window.
void expire_deletes(PairRuntime& pair, Millis now) {
  while (!pair.recent_deletes.empty() && pair.recent_deletes.front().at + kDeletesWindow <= now)
    pair.recent_deletes.pop_front();
}

int64_t wall_now(const Engine& engine) { return std::max<int64_t>(engine.clock().wall_ms(), 0); }

bool stops_the_pass(const Error& e) {
  return is_interrupted(e) || chain_has_status(e, 401) || chain_has_network_error(e);
}

bool is_folder_creation(const PlannedAction& a) {
  return a.tag() == ActionTag::CreateFolderOnServer || a.tag() == ActionTag::CreateFolderHere;
}

bool is_deletion(const PlannedAction& a) {
  return a.tag() == ActionTag::DeleteOnServer || a.tag() == ActionTag::DeleteHere;
}

bool is_counted(const PlannedAction& a) {
  return a.tag() != ActionTag::Problem && a.tag() != ActionTag::DeletesHold;
}

// Whether the pair can run at all: its local folder is a real folder (a link or a
// missing folder holds it as LocalMissing) and the mirror holds its server folder
// (RemoteMissing otherwise). Clears LocalMissing, looking at the whole folder then.
bool pair_folders_ready(Engine& engine, std::size_t pair_index) {
  PairRuntime& pair = engine.pairs[pair_index];
  Result<platform::FileAttrs> local =
      platform::stat_path(pair.config.local_path, platform::Follow::No);
  if (!local || local->kind != platform::FileKind::Dir) {
    pair.hold = Hold::local_missing();
    return false;
  }
  if (pair.hold && pair.hold->kind == Hold::Kind::LocalMissing) {
    pair.hold.reset();
    queue_pending(pair, PendingEntry::folder(""));
  }
  watch_again_if_lost(engine, pair);
  if (!remote_by_path(engine.db, pair.config.remote_path)) {
    pair.hold = Hold::remote_missing();
    return false;
  }
  return true;
}

// Where a move takes its item from.
std::string_view move_source(const PlannedAction& move) {
  if (const auto* here = move.get_if<PlannedAction::MoveHere>()) return here->from;
  if (const auto* there = move.get_if<PlannedAction::MoveOnServer>()) return there->from;
  return action_path(move);
}

// Everything one pass over a pair keeps while it runs.
struct PairRun {
  Engine& engine;
  std::size_t index;
  PairConfig config;
  std::shared_ptr<const IgnoreRules> rules;
  std::vector<PendingEntry> work;
  PassContext ctx;
  std::vector<PlannedAction> actions;
  std::vector<uint64_t> bytes;  // per action: the size it moves
  ItemProblems problems;
  // Both ends of every move that failed in this pass. The comparison leaves them, and
  // what is under them, alone until a later pass tries the move again: planned as
  // plain items they would become a deletion on the server and an upload, costing the
  // server item its id and history.
  std::vector<std::string> failed_moves;
  std::optional<Error> error;
  // Outputs of jobs that have left the worker set, oldest first, waiting to be recorded,
  // and when the oldest of them came in.
  std::deque<JobOutput> finished;
  runtime::Millis first_finished{0};
  RecordBatch batch;
  DownloadLookahead ahead{actions};
  bool folder_phase = false;
  uint64_t to_run = 0, total_bytes = 0, uploads = 0, downloads = 0, folders = 0;

  PairRun(Engine& e, std::size_t i)
      : engine(e),
        index(i),
        config(e.pairs[i].config),
        rules(e.pairs[i].ignore),
        batch(e.db, e.clock()) {}

  // The pass ends with `e`: the work list goes back on the pending list first.
  Error give_up(Error e) {
    Error interrupted = requeue_work_list(engine, index, work);
    return is_interrupted(e) ? std::move(interrupted) : std::move(e);
  }

  void publish_progress(uint64_t total, Phase phase) {
    Progress p;
    p.pair = config.id;
    p.total = total;
    p.bytes_total = total_bytes;
    p.uploads = uploads;
    p.downloads = downloads;
    p.started_at = wall_now(engine);
    p.phase = phase;
    engine.progress_tx.send(std::optional<Progress>(std::move(p)));
  }
};

// One round of the moves found on either side; true when a move that failed with a
// reason holds the pass back (the full comparison waits for a later pass).
Task<Result<bool>> run_moves(PairRun& run, const std::vector<PlannedAction>& moves) {
  Engine& engine = run.engine;
  bool held_back = false;
  for (const PlannedAction& move : moves) {
    ActionOutcome out = co_await execute_action(engine, run.config, move, run.ctx);
    if (out) continue;
    const std::string rel(action_path(move));
    run.failed_moves.emplace_back(move_source(move));
    run.failed_moves.push_back(rel);
    if (move.get_if<PlannedAction::MoveOnServer>()) {
      // A move to another folder under a new name may have stopped half-way, in the new
      // folder under the old name, where the synced rows then are.
      run.failed_moves.push_back(join_rel(parent_rel(rel), name_of_rel(move_source(move))));
    }
    if (const auto* r = std::get_if<ActionError::Reason>(&out.error().value)) {
      const bool writing = r->text == kStillWriting;
      schedule_retry(engine, run.config.id, rel, r->text,
                     writing ? std::optional(kStillWritingDelay) : std::nullopt);
      auto w = engine.waiting.find(WaitKey(run.config.id, rel));
      if (w != engine.waiting.end() && w->second.attempts < kHoldBackAttempts) held_back = true;
      continue;
    }
    if (const std::string* problem = problem_text(out)) {
      run.problems.emplace_back(rel, *problem);
      continue;
    }
    const Error& e = std::get<ActionError::Failed>(out.error().value).error;
    if (stops_the_pass(e)) co_return fail(e);
    record_item_error(engine, run.config.id, rel, e);
  }
  co_return held_back;
}

// Whether a synced item is gone here while its server item is still there: the plan
// would delete it on the server.
bool synced_item_gone_here(const PassContext& ctx) {
  std::unordered_set<std::string_view> mirrored;
  for (const RemoteRow& r : ctx.remote_entries) mirrored.insert(r.id);
  return std::any_of(ctx.base_rows.begin(), ctx.base_rows.end(), [&](const BaseRow& b) {
    return !b.conflict_id && find_local_entry(ctx, b.rel) == nullptr &&
           mirrored.contains(b.item_id);
  });
}

// The comparison of one move round. A synced item gone here is deleted on the server
// only by a pass that compared the whole folder: the watcher may hand the two halves of
// one rename over in two batches (seen on a busy machine), and a pass that holds only
// the old name would take the rename for a deletion, costing the server item its id
// and history. So such a pass widens itself to the whole pair first, where the new name
// is found by the item's identity wherever it lies. That needs no guess about how late
// the second batch may come (waiting one debounce window would), it also holds when
// the watcher lost the event, and it costs one scan of the folder, whose unchanged
// files are not read again.
Task<Result<void>> compare_for_moves(PairRun& run) {
  Result<PassContext> ctx = co_await scan_and_compare(run.engine, run.config, run.rules, run.work,
                                                      false, InSyncItems::LeftOut);
  if (!ctx) co_return fail(std::move(ctx).error());
  const PendingEntry whole = PendingEntry::folder("");
  if (!(run.work.size() == 1 && run.work[0] == whole) && synced_item_gone_here(*ctx)) {
    run.work = {whole};
    ctx = co_await scan_and_compare(run.engine, run.config, run.rules, run.work, false,
                                    InSyncItems::LeftOut);
    if (!ctx) co_return fail(std::move(ctx).error());
  }
  run.ctx = std::move(*ctx);
  co_return Result<void>{};
}

// The rounds of moves before the full comparison; true when the pass is held back. A
// pair that has synced nothing has nothing that could have moved: its first pass, often
// a whole tree to download, compares once.
Task<Result<bool>> move_iterations(PairRun& run) {
  if (!has_base_rows(run.engine.db, run.config.id)) co_return false;
  for (int round = 0; round < kMoveIterations; ++round) {
    ZORV_CO_TRY(co_await compare_for_moves(run));
    const PlanInput in = plan_input_for(run.engine, run.index, run.ctx, {});
    std::vector<PlannedAction> moves = detect_moves(in);
    // A move that failed waits for a later pass; the others may still go this round.
    std::erase_if(moves, [&](const PlannedAction& m) {
      return std::find(run.failed_moves.begin(), run.failed_moves.end(), action_path(m)) !=
             run.failed_moves.end();
    });
    if (moves.empty()) co_return false;
    ZORV_CO_ASSIGN_OR_RETURN(const bool held_back, co_await run_moves(run, moves));
    if (held_back) co_return true;
    reduce_work_list(run.work);
  }
  co_return false;
}

// Every work-list path waits at least 5 s, so that the moves settle first.
void hold_back(PairRun& run) {
  Engine& engine = run.engine;
  const Millis now = engine.clock().now();
  for (const PendingEntry& e : run.work) {
    auto [it, _] =
        engine.waiting.try_emplace(WaitKey(run.config.id, e.rel), RetryState{now, now, 0, true});
    it->second.active = true;
    it->second.deadline = std::max(it->second.deadline, now + kHeldBackDelay);
  }
}

void count_actions(PairRun& run) {
  const ServerTimes server = server_times_of(run.ctx.remote_entries);
  run.bytes.assign(run.actions.size(), 0);
  for (std::size_t i = 0; i < run.actions.size(); ++i) {
    const PlannedAction& a = run.actions[i];
    if (!is_counted(a)) continue;
    ++run.to_run;
    if (is_folder_creation(a)) ++run.folders;
    if (const auto* up = a.get_if<A::Upload>()) {
      ++run.uploads;
      if (const LocalEntry* l = find_local_entry(run.ctx, up->rel)) run.bytes[i] = l->size;
    } else if (const auto* down = a.get_if<A::Download>()) {
      ++run.downloads;
      if (auto it = server.find(down->item_id); it != server.end()) run.bytes[i] = it->second.size;
    }
    run.total_bytes += run.bytes[i];
  }
  if (run.folders > 0) {
    run.publish_progress(run.folders, Phase::Folders);
    run.folder_phase = true;
  } else if (run.to_run > 0) {
    run.publish_progress(run.to_run, Phase::Syncing);
  }
}

bool stop_with(PairRun& run, Error e) {
  if (!run.error) run.error = std::move(e);
  return false;
}

// Keeps a job's output for recording.
void keep_finished(PairRun& run, JobOutput out) {
  if (run.finished.empty()) run.first_finished = run.engine.clock().now();
  run.finished.push_back(std::move(out));
}

// Takes every job that has ended out of the set, without waiting, and keeps its output
// for recording; false (with the pass's error set) when one ended without a result.
bool take_ended_jobs(PairRun& run, WorkerSet& set) {
  Engine& engine = run.engine;
  KeepSession keep = [&engine](const NewSession& s) { keep_opened_session(engine, s); };
  while (std::optional<Result<JobOutput>> ended = take_finished_job(set, keep)) {
    if (!*ended) return stop_with(run, std::move(*ended).error());
    keep_finished(run, std::move(**ended));
  }
  return true;
}

// Records one output in the open batch; false when that stops the pass.
Task<bool> record_one(PairRun& run, JobOutput out) {
  Result<void> recorded = co_await record_job_output(run.actions, run.bytes, run.engine, run.config,
                                                     run.ctx, run.problems, std::move(out));
  Result<void> committed = run.batch.recorded();
  if (!recorded) co_return stop_with(run, std::move(recorded).error());
  if (!committed) co_return stop_with(run, std::move(committed).error());
  co_return true;
}

// Records the oldest output waiting in the open batch, or, when it is one that is
// recorded with others, every such output waiting up to a batch's worth at once; false
// when that stops the pass.
Task<bool> record_next(PairRun& run) {
  run.batch.open();
  std::vector<JobOutput> together;
  while (!run.finished.empty() && together.size() < kBatchResults &&
         records_with_others(run.actions, run.finished.front())) {
    together.push_back(std::move(run.finished.front()));
    run.finished.pop_front();
  }
  if (together.empty()) {
    JobOutput out = std::move(run.finished.front());
    run.finished.pop_front();
    co_return co_await record_one(run, std::move(out));
  }
  std::size_t settled = 0;
  std::vector<JobOutput> left = record_outputs_together(
      run.actions, run.bytes, run.engine, run.config, run.ctx, std::move(together), settled);
  if (Result<void> committed = run.batch.recorded(settled); !committed) {
    co_return stop_with(run, std::move(committed).error());
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    run.batch.open();
    if (co_await record_one(run, std::move(left[i]))) continue;
    // The rest wait again, at the front, for whoever records the outputs left.
    for (std::size_t k = left.size(); k > i + 1; --k)
      run.finished.push_front(std::move(left[k - 1]));
    co_return false;
  }
  co_return true;
}

// Outputs recorded together wait until this many have come in, or no job runs, or the
// oldest has waited a batch's time (the jobs still running may take minutes): one
// statement of each kind then writes many rows, at a fraction of the cost of a few.
constexpr std::size_t kRecordedTogether = 32;

// When the outputs waiting are to be recorded at the latest.
runtime::Millis record_by(const PairRun& run) { return run.first_finished + kBatchTime; }

// Whether the outputs waiting are to be recorded now rather than after the next job.
bool record_now(const PairRun& run, const WorkerSet& set) {
  if (run.finished.empty()) return false;
  return run.finished.size() >= kRecordedTogether || set.jobs.empty() ||
         !records_with_others(run.actions, run.finished.front()) ||
         run.engine.clock().now() >= record_by(run);
}

// One step of collecting: the oldest output waiting is recorded (with those recorded
// together with it), or the next job to end is awaited, until the outputs waiting are
// due. False (with the pass's error set) when that stops the pass.
Task<bool> drain_one(PairRun& run, WorkerSet& set) {
  if (record_now(run, set)) co_return co_await record_next(run);
  std::optional<runtime::Millis> until;
  if (!run.finished.empty()) until = record_by(run);
  Result<std::optional<JobOutput>> next =
      co_await next_finished_job(run.engine, set, run.batch, until);
  if (!next) co_return stop_with(run, std::move(next).error());
  if (*next) keep_finished(run, std::move(**next));
  co_return true;
}

bool all_recorded(const PairRun& run, const WorkerSet& set) {
  return set.jobs.empty() && run.finished.empty();
}

// Commits the results recorded so far; false (with the pass's error set) when that fails.
bool commit_batch(PairRun& run) {
  Result<void> committed = run.batch.commit();
  return committed || stop_with(run, std::move(committed).error());
}

Task<bool> drain_while_jobs(PairRun& run, WorkerSet& set) {
  while (!all_recorded(run, set)) {
    const bool ok = co_await drain_one(run, set);
    if (!ok) co_return false;
  }
  co_return true;
}

// Starts the job as soon as the limits let it. Jobs that end meanwhile leave the set at
// once, so that their places are taken while their results wait to be recorded; those
// are recorded while nothing can start, and before more than a batch of them waits.
Task<bool> admit_job(PairRun& run, WorkerSet& set, std::size_t i, TransferJob job) {
  if (!take_ended_jobs(run, set)) co_return false;
  while ((job_must_wait(set, job) && !set.jobs.empty()) || run.finished.size() >= kBatchResults) {
    const bool ok = co_await drain_one(run, set);
    if (!ok || !take_ended_jobs(run, set)) co_return false;
  }
  start_job(set, i, std::move(job), run.engine.api);
  co_return true;
}

// Carries out action `i`; false when the pass must stop.
Task<bool> run_action(PairRun& run, WorkerSet& set, std::size_t i) {
  Engine& engine = run.engine;
  const PlannedAction& action = run.actions[i];
  if (run.folder_phase && !is_folder_creation(action)) {
    // The folders' results count in their own phase.
    while (!set.folders_in_flight.empty() && !set.jobs.empty()) {
      const bool ok = co_await drain_one(run, set);
      if (!ok) co_return false;
    }
    if (!take_ended_jobs(run, set)) co_return false;
    while (!run.finished.empty()) {
      const bool ok = co_await record_next(run);
      if (!ok) co_return false;
    }
    run.folder_phase = false;
    run.publish_progress(run.to_run - run.folders, Phase::Syncing);
  }
  // The look-ups that make a job run in the open batch: inside a transaction a read
  // takes no lock of its own (a handful of lock calls per statement otherwise).
  run.batch.open();
  JobDecision decision = job_for_action(engine, run.config, action, run.ctx, InPass{run.ahead, i});
  if (auto* job = std::get_if<TransferJob>(&decision)) {
    co_return co_await admit_job(run, set, i, std::move(*job));
  }
  ActionOutcome outcome;
  if (auto* early = std::get_if<ActionError>(&decision)) {
    outcome = tl::unexpected(std::move(*early));
  } else {
    // No direct change to a path overlaps a transfer, but for the local-only steps.
    const ActionTag t = action.tag();
    if (t != ActionTag::CreateFolderHere && t != ActionTag::Adopt && t != ActionTag::ForgetBase) {
      const bool ok = co_await drain_while_jobs(run, set);
      if (!ok) co_return false;
    }
    if (!commit_batch(run)) co_return false;
    outcome = co_await execute_action(engine, run.config, action, run.ctx);
  }
  if (const std::string* problem = problem_text(outcome)) {
    run.problems.emplace_back(action_path(action), *problem);
  }
  if (outcome && is_deletion(action)) {
    PairRuntime& pair = engine.pairs[run.index];
    const Millis now = engine.clock().now();
    const uint64_t files = files_removed(run.ctx, action_path(action));
    expire_deletes(pair, now);
    if (pair.recent_deletes.empty()) {
      // The deletion's own rows are gone already.
      pair.synced_at_window_start =
          static_cast<uint64_t>(count_synced_files(engine.db, run.config.id)) + files;
    }
    pair.recent_deletes.push_back({now, files, action.tag() == ActionTag::DeleteHere});
  }
  Result<void> noted = note_item_failure(engine, run.config.id, action, outcome, run.bytes[i]);
  if (noted) co_return true;
  run.error = std::move(noted).error();
  co_return false;
}

// Has the next pass read the pair's server folder whole again.
void relist_pair(Engine& engine, const PairConfig& pair) {
  engine.server_stale = true;
  if (Result<void> dropped = delete_meta(engine.db, enumerated_key(pair.id)); !dropped) {
    engine_log().warn("couldn't mark the server folder {} for a new listing: {}", pair.remote_path,
                      dropped.error().text());
  }
}

bool deletes_here(const std::vector<PlannedAction>& actions) {
  return std::any_of(actions.begin(), actions.end(),
                     [](const PlannedAction& a) { return a.tag() == ActionTag::DeleteHere; });
}

// The pair waits for the user's answer to withheld deletions. Deletions here come from
// the server's listing: the server folder is read once more on the next pass, which
// ends the hold if the server lists the files again (a listing that lied once), and
// holds again otherwise.
void hold_for_deletes(PairRun& run, const A::DeletesHold& withheld) {
  Engine& engine = run.engine;
  PairRuntime& pair = engine.pairs[run.index];
  const Hold hold =
      withheld.here ? Hold::deletes_here(withheld.count) : Hold::deletes(withheld.count);
  pair.hold = hold;
  if (withheld.here && !pair.relisted_for_hold) {
    pair.relisted_for_hold = true;
    relist_pair(engine, run.config);
  }
  if (pair.announced_hold == hold) return;
  pair.announced_hold = hold;
  const std::string n = std::to_string(withheld.count);
  record_activity(engine, run.config.id, "", "info",
                  withheld.here ? "Paused: " + n +
                                      " files were deleted on the server. Delete them here too, "
                                      "or upload them again?"
                                : "Paused: " + n +
                                      " files were deleted here. Delete them on the server too, "
                                      "or restore them?");
}

Task<void> run_actions(PairRun& run) {
  Engine& engine = run.engine;
  WorkerSet set(JobEnv::of(*engine.runtime));
  // However the pass ends, even cancelled by a stop, the sessions of uploads cut off
  // are kept for the next upload of the same content.
  struct KeepSessions {
    Engine& engine;
    WorkerSet& set;
    ~KeepSessions() { keep_opened_sessions(engine, set); }
  } keep{engine, set};
  for (std::size_t i = 0; i < run.actions.size(); ++i) {
    const PlannedAction& action = run.actions[i];
    if (const auto* problem = action.get_if<A::Problem>()) {
      run.problems.emplace_back(problem->rel, problem->reason);
      continue;
    }
    if (const auto* hold = action.get_if<A::DeletesHold>()) {
      hold_for_deletes(run, *hold);
      continue;
    }
    if (engine.command_waiting->load()) {
      run.error = interrupted_error();
      break;
    }
    const bool go_on = co_await run_action(run, set, i);
    if (!go_on) break;
  }
  // Every job started is collected and recorded, whatever stopped the loop.
  while (!all_recorded(run, set)) co_await drain_one(run, set);
  commit_batch(run);
}

// A two-way pair's folder that takes no new file (a read-only mount, permissions, an
// immutable folder): nothing the server brings can land, and its items would only wait
// for their retries while the pair reads as waiting. The folder itself is then the
// pair's problem (rel ""), named with the system's reason, and a whole pass is tried
// again on the retries' back-off; once it takes files, that pass comes at once and
// clears the problem.
void check_folder_takes_files(PairRun& run) {
  Engine& engine = run.engine;
  if (run.config.mode != Mode::TwoWay) return;
  const WaitKey whole(run.config.id, "");
  const Result<void> writable = platform::check_can_create_in(run.config.local_path);
  if (writable) {
    auto retry = engine.waiting.find(whole);
    if (retry != engine.waiting.end()) retry->second.deadline = engine.clock().now();
    return;
  }
  const std::string reason = "Zorv Sync can't write in " + run.config.local_path.string() + ": " +
                             writable.error().message();
  run.problems.emplace_back("", reason);
  (void)set_problem(engine.db, run.config.id, "", reason, wall_now(engine));
  schedule_retry(engine, run.config.id, "", reason, std::nullopt);
}

Result<void> write_problems(PairRun& run) {
  Engine& engine = run.engine;
  const int64_t now = wall_now(engine);
  for (const PendingEntry& e : run.work) {
    std::vector<std::pair<std::string, std::string>> mine =
        blocked_problems(engine, run.config.id, e);
    for (const auto& p : run.problems) {
      if (entry_covers(e, p.first)) mine.push_back(p);
    }
    if (e.kind == PendingEntry::File) {
      ZORV_TRY(clear_problem(engine.db, run.config.id, e.rel));
      for (const auto& [rel, reason] : mine) {
        ZORV_TRY(set_problem(engine.db, run.config.id, rel, reason, now));
      }
    } else {
      ZORV_TRY(replace_problems_under(engine.db, run.config.id, e.rel, mine, now));
    }
  }
  return {};
}

// What the plan changes of the pair's own state before it runs.
void after_planning(PairRun& run) {
  PairRuntime& pair = run.engine.pairs[run.index];
  const bool holds_here = std::any_of(run.actions.begin(), run.actions.end(), [](const A& a) {
    const auto* hold = a.get_if<A::DeletesHold>();
    return hold != nullptr && hold->here;
  });
  if (!holds_here) pair.relisted_for_hold = false;
  if (!pair.hold) pair.announced_hold.reset();
  if (!pair.reread_after_reset) return;
  // The server's tree was read anew after it lost its history (restored from a backup,
  // say): a local file that a download replaces may be newer than the server's version,
  // so it goes to the Trash rather than away.
  for (A& a : run.actions) {
    if (auto* down = std::get_if<A::Download>(&a.value)) down->local_only = true;
  }
}

}  // namespace

std::vector<PendingEntry> build_work_list(Engine& engine, const PairConfig& pair,
                                          std::vector<PendingEntry> pending) {
  for (PendingEntry& e : pending) {
    std::string top = lift_to_unsynced_ancestor(engine.db, pair.id, e.rel);
    if (top != e.rel) e = PendingEntry::folder(std::move(top));
  }
  reduce_work_list(pending);
  return pending;
}

Error requeue_work_list(Engine& engine, std::size_t pair_index,
                        const std::vector<PendingEntry>& work) {
  PairRuntime& pair = engine.pairs[pair_index];
  for (const PendingEntry& e : work) queue_pending(pair, e);
  return interrupted_error();
}

PlanInput plan_input_for(Engine& engine, std::size_t pair_index, const PassContext& ctx,
                         std::span<const std::string> held) {
  const PairRuntime& pair = engine.pairs[pair_index];
  uint64_t limit = kNoDeletesLimit;
  uint64_t sent = 0, made_here = 0;
  if (!pair.confirm_deletes) {
    // Deletions made within the window count with this pass's, against the limit of the
    // window's start: a removal spread over passes is held as one made at once.
    const Millis now = engine.clock().now();
    uint64_t synced = 0;
    for (const RecentDeletion& d : pair.recent_deletes) {
      if (d.at + kDeletesWindow > now) (d.here ? made_here : sent) += d.files;
    }
    if (sent + made_here > 0) {
      synced = pair.synced_at_window_start;
    } else {
      synced = static_cast<uint64_t>(count_synced_files(engine.db, pair.config.id));
    }
    limit = std::max(synced / 2, engine.options.deletes_floor);
  }
  PlanInput in;
  in.base = ctx.base_rows;
  in.local = ctx.local_entries;
  in.remote = ctx.remote_entries;
  in.deletes_limit = limit;
  in.deletes_sent = sent;
  in.deletes_made_here = made_here;
  in.first_sync = pair.config.first_sync;
  in.mode = pair.config.mode;
  in.case_insensitive = true;
  in.restore = pair.restore_deletes;
  in.held_back = held;
  return in;
}

std::vector<PlannedAction> plan_compared(Engine& engine, std::size_t pair_index,
                                         const PassContext& ctx,
                                         std::span<const std::string> held_trees) {
  std::vector<std::string> held = deferred_rels(ctx);
  const auto hold_under = [&](std::string_view rel) {
    for (const std::string& root : held_trees) {
      if (rel_in_subtree(rel, root)) {
        held.emplace_back(rel);
        return;
      }
    }
  };
  if (!held_trees.empty()) {
    for (const BaseRow& b : ctx.base_rows) hold_under(b.rel);
    for (const LocalEntry& l : ctx.local_entries) hold_under(l.rel);
    for (const RemoteRow& r : ctx.remote_entries) hold_under(r.rel);
  }
  return plan_pair(plan_input_for(engine, pair_index, ctx, held));
}

Task<Result<void>> run_pair_pass(Engine& engine, std::size_t pair_index) {
  engine.progress_tx.modify(
      [](std::optional<Progress>& p) { return std::exchange(p, {}).has_value(); });
  if (!pair_folders_ready(engine, pair_index)) co_return Result<void>{};

  PairRun run(engine, pair_index);
  std::vector<PendingEntry> pending = std::exchange(engine.pairs[pair_index].pending, {});
  run.work = build_work_list(engine, run.config, std::move(pending));
  const bool whole_pair = run.work.size() == 1 && run.work[0] == PendingEntry::folder("");
  for (auto& [key, retry] : engine.waiting) {
    if (key.first == run.config.id && work_covers(run.work, key.second)) retry.active = false;
  }
  check_folder_takes_files(run);

  if (Result<void> settled = settle_half_way_move(engine, run.config); !settled) {
    co_return fail(run.give_up(std::move(settled).error()));
  }
  Result<bool> held_back = co_await move_iterations(run);
  if (!held_back) co_return fail(run.give_up(std::move(held_back).error()));
  if (*held_back) {
    hold_back(run);
    co_return Result<void>{};
  }

  Result<PassContext> ctx = co_await scan_and_compare(engine, run.config, run.rules, run.work, true,
                                                      InSyncItems::LeftOut);
  if (!ctx) co_return fail(run.give_up(std::move(ctx).error()));
  run.ctx = std::move(*ctx);
  for (const DeferredItem& d : run.ctx.deferred) {
    schedule_retry(engine, run.config.id, d.rel, d.reason, d.retry);
  }
  // A folder that can't be read is left alone whole and shown as the pair's problem.
  for (const UnlistedFolder& u : run.ctx.unlisted) {
    run.problems.emplace_back(u.rel, unlisted_problem(u));
  }
  std::vector<std::string> held_trees = run.failed_moves;
  held_trees.insert(held_trees.end(), run.ctx.renamed_to_ignored.begin(),
                    run.ctx.renamed_to_ignored.end());
  run.actions = plan_compared(engine, pair_index, run.ctx, held_trees);
  after_planning(run);
  hold_back_blocked(engine, run.config, run.work, run.actions);
  order_transfers(run.actions, engine.config.order, run.ctx);
  count_actions(run);
  co_await ask_known_hashes(engine, run.actions, run.ctx);
  co_await run_actions(run);
  engine.known_hashes.clear();
  if (run.error) co_return fail(run.give_up(std::move(*run.error)));

  if (Result<void> written = write_problems(run); !written) {
    co_return fail(run.give_up(std::move(written).error()));
  }
  std::erase_if(engine.waiting, [&](const auto& item) {
    const auto& [key, retry] = item;
    return key.first == run.config.id && !retry.active && work_covers(run.work, key.second);
  });
  PairRuntime& pair = engine.pairs[pair_index];
  if (pair.confirm_deletes) pair.recent_deletes.clear();  // the user took them
  pair.confirm_deletes = false;
  pair.restore_deletes = false;
  if (pair.reread_after_reset && deletes_here(run.actions)) {
    // What a listing after a reset deleted here (into the Trash) is checked against one
    // more listing: where the first one left items out, they come back from the server.
    relist_pair(engine, run.config);
  }
  pair.reread_after_reset = false;
  if (whole_pair) record_activity(engine, run.config.id, "", "info", "Compared the whole folder");
  co_return Result<void>{};
}

Result<void> note_item_failure(Engine& engine, std::string_view pair, const PlannedAction& action,
                               const ActionOutcome& outcome, uint64_t size) {
  const std::string rel(action_path(action));
  if (outcome) {
    engine.waiting.erase(WaitKey(pair, rel));
  } else if (const auto* r = std::get_if<ActionError::Reason>(&outcome.error().value)) {
    schedule_retry(engine, pair, rel, r->text,
                   r->text == kStillWriting ? std::optional(kStillWritingDelay) : std::nullopt);
  } else if (problem_text(outcome) != nullptr) {
    engine.waiting.erase(WaitKey(pair, rel));
  } else {
    const Error& error = std::get<ActionError::Failed>(outcome.error().value).error;
    if (is_interrupted(error) || chain_has_status(error, 401)) return fail(error);
    // A server that doesn't answer fails every item alike: the engine is offline, not
    // the item at fault (it still waits for its retry).
    if (chain_has_network_error(error)) note_offline(engine, error);
    if (std::optional<std::string> reason = unmendable_reason(error)) {
      block_item(engine, pair, action, error, std::move(*reason));
    } else {
      record_item_error(engine, pair, rel, error);
    }
  }
  engine.progress_tx.modify([size](std::optional<Progress>& p) {
    if (!p) return false;
    p->done += 1;
    p->bytes_done += size;
    return true;
  });
  return {};
}

}  // namespace zorv::engine
