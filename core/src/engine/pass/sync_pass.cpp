#include "engine/pass/sync_pass.h"

#include <algorithm>

#include "api/account.h"
#include "api/api_error.h"
#include "engine/base/log.h"
#include "engine/base/status.h"
#include "engine/intake/mirror.h"
#include "engine/pass/pair_pass.h"
#include "platform/fs.h"
#include "state/mirror.h"

namespace zorv::engine {

using runtime::Task;

namespace {

int64_t wall_now(const Engine& engine) { return std::max<int64_t>(engine.clock().wall_ms(), 0); }

bool any_pair_due(const Engine& engine) {
  return std::any_of(engine.pairs.begin(), engine.pairs.end(),
                     [&](const PairRuntime& p) { return pair_is_due(engine, p); });
}

// A due pair whose server folder was never listed (its local folder was missing when
// the mirror was read) would be compared against an empty mirror and held as if its
// server folder were gone: once its local folder is there, the mirror is read first.
bool due_pair_unlisted(Engine& engine) {
  return std::any_of(engine.pairs.begin(), engine.pairs.end(), [&](const PairRuntime& p) {
    if (!pair_is_due(engine, p)) return false;
    if (get_meta(engine.db, enumerated_key(p.config.id)) == p.config.remote_path) return false;
    Result<platform::FileAttrs> local =
        platform::stat_path(p.config.local_path, platform::Follow::Yes);
    return local && local->kind == platform::FileKind::Dir;
  });
}

Task<void> read_server_info(Engine& engine) {
  Result<api::ServerInfo> info = co_await api::get_server_info(engine.api);
  if (!info) {
    engine_log().debug("couldn't read the server's info: {}", info.error().text());
    engine.quick_transfers = false;
    co_return;
  }
  engine.part_size = std::min(info->part_size, kMaxPartSize);
  engine.quick_transfers = info->features.quick_transfers;
  engine.server_info_read = true;
}

// Runs the pair pass of every due pair in order, until one stops the loop: a waiting
// command, or a server that did not answer.
Task<void> run_due_pairs(Engine& engine) {
  const std::size_t count = engine.pairs.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!pair_is_due(engine, engine.pairs[i])) continue;
    const std::string id = engine.pairs[i].config.id;
    engine.busy_pair = id;
    if (!engine.status_tx.borrow()->busy) {
      set_busy(engine, true);
    } else {
      publish_status(engine);
    }
    Result<void> r = co_await run_pair_pass(engine, i);
    PairRuntime& pair = engine.pairs[i];
    if (r) {
      if (pair.pending.empty() && !pair.hold) pair.last_sync = wall_now(engine);
      continue;
    }
    const Error& e = r.error();
    if (is_interrupted(e)) co_return;
    if (api::api_error(e) != nullptr) {
      note_offline(engine, e);
      co_return;
    }
    record_activity(engine, id, "", "error", e.text());
  }
}

}  // namespace

bool pair_is_due(const Engine& engine, const PairRuntime& pair) {
  return !pair.pending.empty() && !engine.config.paused && !pair.config.paused &&
         (!pair.hold || pair.hold->kind == Hold::Kind::LocalMissing);
}

void note_offline(Engine& engine, const Error& error) {
  engine.server_info_read = false;
  if (engine.online) record_activity(engine, "", "", "info", "Offline: " + error.text());
  if (chain_has_status(error, 401)) engine.signed_out = true;
  engine.online = false;
}

Task<void> run_sync_pass(Engine& engine) {
  if (engine.signed_out) {
    publish_status(engine);
    co_return;
  }
  if (engine.server_stale || !engine.online || due_pair_unlisted(engine)) {
    Result<void> read = co_await read_changes(engine);
    if (!read) {
      note_offline(engine, read.error());
      publish_status(engine);
      co_return;
    }
  }
  if (!engine.server_info_read) co_await read_server_info(engine);

  co_await run_due_pairs(engine);

  engine.busy_pair.reset();
  if (!any_pair_due(engine) && engine.online) engine.last_sync = wall_now(engine);
  set_busy(engine, false);
}

}  // namespace zorv::engine
