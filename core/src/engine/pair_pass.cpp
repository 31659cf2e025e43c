/*
 * Takes one pair from its pending list to a plan: the folder checks set or lift the hold, the
 * pending entries become the work list, the comparison of that part yields a PassContext, and the
 * planner turns it into actions. `Engine::pairs` carries the state from one pass to the next, such
 * as holds and pending entries. The pair is looked up by index again after the scan's wait instead
 * of being held by reference across it.
 */
#include "engine/pair_pass.h"

#include <algorithm>
#include <utility>

#include "engine/log.h"
#include "engine/status.h"
#include "engine/work_list.h"
#include "planner/planner.h"
#include "platform/fs.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

using runtime::Task;

std::vector<PendingEntry> build_work_list(Engine& engine, const PairConfig& pair,
                                          std::vector<PendingEntry> pending) {
  for (PendingEntry& e : pending) {
    // An entry below a folder that was never synced grows to that folder: with `a` unsynced,
    // `a/b/c.txt` becomes folder `a`. Several entries can end up the same, so the reduction comes
    // after this loop.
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

std::vector<PlannedAction> plan_compared(Engine& engine, std::size_t pair_index,
                                         const PassContext& ctx) {
  const PairRuntime& pair = engine.pairs[pair_index];
  uint64_t limit = kNoDeletesLimit;
  if (!pair.confirm_deletes) {
    const auto synced = static_cast<uint64_t>(count_synced_files(engine.db, pair.config.id));
    // Half the synced files, rounded down, but at least the floor: 301 files give 150 unless the
    // floor is higher.
    limit = std::max(synced / 2, engine.options.deletes_floor);
  }
  const std::vector<std::string> held = deferred_rels(ctx);
  PlanInput in;
  in.base = ctx.base_rows;
  in.local = ctx.local_entries;
  in.remote = ctx.remote_entries;
  in.deletes_limit = limit;
  in.first_sync = pair.config.first_sync;
  in.mode = pair.config.mode;
  in.case_insensitive = true;
  in.restore = pair.restore_deletes;
  in.held_back = held;
  return plan_pair(in);
}

Task<Result<void>> run_pair_pass(Engine& engine, std::size_t pair_index) {
  engine.progress_tx.modify(
      [](std::optional<Progress>& p) { return std::exchange(p, {}).has_value(); });
  const PairConfig config = engine.pairs[pair_index].config;
  const std::shared_ptr<const IgnoreRules> rules = engine.pairs[pair_index].ignore;

  // A link or junction in place of the folder counts as missing.
  Result<platform::FileAttrs> local = platform::stat_path(config.local_path, platform::Follow::No);
  if (!local || local->kind != platform::FileKind::Dir) {
    engine.pairs[pair_index].hold = Hold::local_missing();
    co_return Result<void>{};
  }
  if (PairRuntime& p = engine.pairs[pair_index];
      p.hold && p.hold->kind == Hold::Kind::LocalMissing) {
    // The folder is back. Changes in it may have gone unseen, so the whole pair is queued, and
    // this must come before the list is taken below.
    p.hold.reset();
    queue_pending(p, PendingEntry::folder(""));
  }
  if (!remote_by_path(engine.db, config.remote_path)) {
    engine.pairs[pair_index].hold = Hold::remote_missing();
    co_return Result<void>{};
  }

  // Empties the pair's list before the wait, so that what is queued during the scan stays apart
  // from this pass's work.
  std::vector<PendingEntry> pending = std::exchange(engine.pairs[pair_index].pending, {});
  std::vector<PendingEntry> work = build_work_list(engine, config, std::move(pending));
  Result<PassContext> ctx = co_await scan_and_compare(engine, config, rules, work, true);
  if (!ctx) {
    if (is_interrupted(ctx.error())) co_return fail(requeue_work_list(engine, pair_index, work));
    co_return fail(std::move(ctx).error());
  }
  for (const DeferredItem& d : ctx->deferred) {
    schedule_retry(engine, config.id, d.rel, d.reason, d.retry);
  }
  const std::vector<PlannedAction> plan = plan_compared(engine, pair_index, *ctx);
  engine_log().debug("planned {} actions, none carried out yet pair={}", plan.size(), config.id);
  co_return Result<void>{};
}

}  // namespace zorv::engine
