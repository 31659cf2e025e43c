// Files changed on both sides with different contents. The engine never picks a
// version itself and never makes a second local copy: it puts this computer's version
// into an upload session that it leaves open, reports the conflict to the server with
// that session, marks the item's base row with the conflict's id (the planner then
// plans nothing for it) and waits. The user's choice comes back as a resolution word,
// and `apply_conflict_choice` sets the base row so that the next pass makes both sides
// equal.
#pragma once

#include <string>
#include <string_view>

#include "engine/base/engine.h"
#include "engine/base/status.h"
#include "engine/intake/compare.h"
#include "model/config.h"
#include "model/entry.h"

namespace zorv::engine {

// The if-match of a conflict upload when no etag of the item is known: the session is
// never completed against it.
inline constexpr std::string_view kConflictPlaceholderEtag = "zorv-sync-conflict";

// The end of a comparison: the server item is mirrored; equal contents are recorded as
// synced (only while the local file is still the one that was hashed: else "changed
// while syncing"), different contents become a conflict.
runtime::Task<ActionOutcome> finish_comparison(Engine& engine, PairConfig pair, std::string rel,
                                               std::string item_id, Entry item,
                                               std::string server_hash, const PassContext& ctx);

// Uploads this computer's version into a session (if-match: the base row's etag, or
// the placeholder) and reports the conflict with it.
runtime::Task<ActionOutcome> upload_conflict_copy(Engine& engine, PairConfig pair, std::string rel,
                                                  std::string item_id, const PassContext& ctx);

// Reports the conflict (keys baseEtag, deviceId, deviceName, itemId, remoteEtag,
// uploadId), hands the session to the server's conflict (the uploads row goes), marks
// the base row with the conflict's id and records the activity "Changed here and on
// the server: resolve it in Zorv". A failed report changes nothing.
runtime::Task<ActionOutcome> report_conflict(Engine& engine, PairConfig pair, std::string rel,
                                             std::string item_id, std::string upload_id,
                                             const PassContext& ctx);

// Applies `resolution` ("computer", "server", or any other word: keep both; compared
// exactly) to the item whose open conflict has the id `conflict_id`. Sends no request
// and never touches the local file: only the base row, the activity list, the stale
// mark of the mirror and the pair's pending list change. Failures end it quietly.
void apply_conflict_choice(Engine& engine, std::string_view conflict_id,
                           std::string_view resolution);

}  // namespace zorv::engine
