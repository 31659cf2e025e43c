/*
 * Signed out, a pass returns before it touches the pending lists, so queued work stays for a later
 * pass; otherwise each due pair's list is emptied and the busy state ends.
 */
#include "engine/sync_pass.h"

#include "engine/status.h"

namespace zorv::engine {

bool pair_is_due(const Engine& engine, const PairRuntime& pair) {
  return !pair.pending.empty() && !engine.config.paused && !pair.config.paused &&
         (!pair.hold || pair.hold->kind == Hold::Kind::LocalMissing);
}

runtime::Task<void> run_sync_pass(Engine& engine) {
  if (engine.signed_out) {
    publish_status(engine);
    co_return;
  }
  for (PairRuntime& pair : engine.pairs) {
    if (pair_is_due(engine, pair)) pair.pending.clear();
  }
  set_busy(engine, false);
}

}  // namespace zorv::engine
