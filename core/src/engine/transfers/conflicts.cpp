/*
 * Carries a file that differs on both sides from detection to the user's choice. A comparison that
 * finds unequal hashes goes on to upload the local version, then to report it; each step awaits
 * the next and returns its outcome. The base row in the database links the two halves: reporting
 * writes the conflict id into it, and applying a choice finds the row by that id, clears it and
 * queues the path for another pass.
 */
#include "engine/transfers/conflicts.h"

#include <utility>

#include "api/conflicts.h"
#include "engine/transfers/job_runner.h"
#include "engine/transfers/recording.h"
#include "engine/transfers/transfers.h"
#include "localfs/hash.h"
#include "localfs/identity.h"
#include "model/rel.h"
#include "platform/fs.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

namespace fs = std::filesystem;
using runtime::Task;

// The context is held by reference across the awaits, so the caller must keep it alive until the
// task ends; the other values are the coroutine's own copies.
Task<ActionOutcome> finish_comparison(Engine& engine, PairConfig pair, std::string rel,
                                      std::string item_id, Entry item, std::string server_hash,
                                      const PassContext& ctx) {
  // Mirrored before anything else, because report_conflict later looks the item up by id to learn
  // the server's etag.
  Result<std::optional<std::string>> mirrored = upsert_remote(engine.db, item);
  if (!mirrored) co_return action_failed(std::move(mirrored).error());

  std::optional<std::string> local_hash;
  std::optional<HashedFile> hashed;
  // A hash from the scan saves reading the file again. Without one the file is hashed now, and
  // what the scan saw is passed along.
  if (const LocalEntry* local = find_local_entry(ctx, rel)) {
    hashed = hashed_as_scanned(*local);
    local_hash = local->hash;
  }
  if (!local_hash) {
    Result<HashedNow> read = co_await hash_local_now(engine, pair, rel, hashed);
    if (!read) co_return action_failed(std::move(read).error());
    local_hash = std::move(read->hash);
    hashed = std::move(read->as);
  }

  // Each way to a local hash also sets the matching description of the file, so it can be
  // dereferenced here.
  if (*local_hash == server_hash) {
    co_return recorded_outcome(
        record_file_base(engine, pair, rel, item.id, item.etag, *local_hash, &*hashed));
  }
  co_return co_await upload_conflict_copy(engine, pair, rel, item_id, ctx);
}

Task<ActionOutcome> upload_conflict_copy(Engine& engine, PairConfig pair, std::string rel,
                                         std::string item_id, const PassContext& ctx) {
  std::string if_match(kConflictPlaceholderEtag);
  // An empty etag counts as unknown, just like a missing row, and the placeholder stays.
  if (const BaseRow* base = find_base_row(ctx, rel); base != nullptr && !base->etag.empty()) {
    if_match = base->etag;
  }
  std::optional<std::string> hash;
  std::optional<HashedFile> hashed;
  // Hash and file description are passed together or not at all: a scan entry without a hash gives
  // neither.
  if (const LocalEntry* local = find_local_entry(ctx, rel); local != nullptr && local->hash) {
    hash = local->hash;
    hashed = hashed_as_scanned(*local);
  }
  std::optional<std::string> ifm = std::move(if_match);
  UploadFileResult parts =
      co_await upload_file(engine, pair, rel, hash, hashed, api::OnConflict::Fail, ifm);
  // The upload's error is already an action error and is passed on as it is; no conflict has been
  // reported and the base row is untouched.
  if (!parts) co_return tl::unexpected(std::move(parts).error());
  std::string upload_id = parts->upload_id;
  co_return co_await report_conflict(engine, pair, rel, item_id, upload_id, ctx);
}

Task<ActionOutcome> report_conflict(Engine& engine, PairConfig pair, std::string rel,
                                    std::string item_id, std::string upload_id,
                                    const PassContext& ctx) {
  std::optional<BaseRow> base;
  // The row the pass worked from comes first; the database is asked only when the context has
  // none.
  if (const BaseRow* seen = find_base_row(ctx, rel)) {
    base = *seen;
  } else {
    base = base_row(engine.db, pair.id, rel);
  }
  std::optional<Entry> remote = remote_by_id(engine.db, item_id);

  api::ConflictReport report;
  // Without a known etag the field stays unset instead of being sent as an empty string.
  if (base && !base->etag.empty()) report.base_etag = base->etag;
  report.device_id = engine.config.device_id;
  report.device_name = engine.config.device_name;
  report.item_id = item_id;
  if (remote) report.remote_etag = remote->etag;
  report.upload_id = upload_id;
  Result<api::SyncConflict> posted = co_await api::post_conflict(engine.api, std::move(report));
  if (!posted) co_return action_failed(std::move(posted).error());

  // The session now belongs to the server's conflict.
  if (Result<void> forgotten = forget_upload(engine.db, pair.id, rel); !forgotten) {
    co_return action_failed(std::move(forgotten).error());
  }
  // An existing row keeps its old etag, hash and size, so it still describes the last synced
  // version; only the item and conflict ids change. A new row has no etag, and gets a file id only
  // if the local file can be identified.
  BaseRow row;
  if (base) {
    row = std::move(*base);
  } else {
    row.rel = rel;
    row.kind = EntryKind::File;
    if (std::optional<fs::path> path = local_path(pair.local_path, rel)) {
      if (std::optional<FileIdentity> id = file_identity(*path)) row.file_id = id->text();
    }
  }
  row.item_id = item_id;
  row.conflict_id = posted->id;
  if (Result<void> marked = upsert_base(engine.db, pair.id, row); !marked) {
    co_return action_failed(std::move(marked).error());
  }
  record_activity(engine, pair.id, rel, "conflict",
                  "Changed here and on the server: resolve it in Zorv");
  co_return ActionOutcome{};
}

void apply_conflict_choice(Engine& engine, std::string_view conflict_id,
                           std::string_view resolution) {
  Result<std::vector<ConflictRow>> open = conflicted_items(engine.db);
  if (!open) return;
  const ConflictRow* found = nullptr;
  for (const ConflictRow& c : *open) {
    if (c.conflict_id == conflict_id) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return;
  const std::string pair_id = found->pair;
  const std::string rel = found->rel;
  std::optional<BaseRow> row = base_row(engine.db, pair_id, rel);
  if (!row) return;
  const PairRuntime* pair = find_pair_runtime(engine, pair_id);
  if (pair == nullptr) return;
  // This changes the copy in memory only. The conflict stays open in the database until the row is
  // written or deleted below.
  row->conflict_id.reset();

  std::string text = "Conflict resolved: kept this computer's version";
  // For "computer" the row keeps its old size, hash and etag. The other words share one path, and
  // differ only in the activity text.
  if (resolution != "computer") {
    std::optional<fs::path> path = local_path(pair->config.local_path, rel);
    Result<platform::FileAttrs> attrs =
        path ? platform::stat_path(*path, platform::Follow::No) : fail("not a local path");
    // With no readable local file, deleting the row also removes the conflict id, and the path is
    // queued without an activity line.
    if (!attrs) {
      (void)delete_base_under(engine.db, pair_id, rel);  // nothing to hold on to here
      queue_pair_path(engine, pair_id, PendingEntry::file(rel));
      return;
    }
    // The file matches its row, while the server's etag differs from the empty one: the
    // next pass brings the server's version, and this one goes to the trash first.
    row->size = static_cast<int64_t>(attrs->size);
    row->mtime = attrs->mtime_ms;
    Result<std::string> hash = hash_file(*path);
    // If hashing fails the hash is emptied, since the old one would belong to other content than
    // the new size and time.
    row->hash = hash ? std::optional<std::string>(std::move(*hash)) : std::nullopt;
    row->etag.clear();
    // A file that matches its row could otherwise be replaced directly by install_download; told
    // that the content is local only, it moves the old file aside first.
    row->local_only = true;
    text = resolution == "server" ? "Conflict resolved: kept the server's version"
                                  : "Conflict resolved: kept both versions";
  }
  (void)upsert_base(engine.db, pair_id, *row);  // a failure leaves the conflict open
  record_activity(engine, pair_id, rel, "info", text);
  engine.server_stale = true;
  queue_pair_path(engine, pair_id, PendingEntry::file(rel));
}

}  // namespace zorv::engine
