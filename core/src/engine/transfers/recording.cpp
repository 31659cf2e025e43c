/*
 * Turns finished actions into base rows and looks at local files before they are sent. A file's
 * row comes either from file_base_now, which reads the disk and can compare it with the state that
 * was hashed, or from placed_file_row, which trusts the attributes handed in; both build it with
 * file_row, and record_file_row stores it. The routines that follow a server's name do so after
 * the row is written, because the rename moves rows that must already be there. The checks before
 * a transfer only read the disk and write nothing.
 */
#include "engine/transfers/recording.h"

#include <utility>

#include "engine/transfers/job_runner.h"
#include "localfs/busy.h"
#include "localfs/identity.h"
#include "localfs/ops.h"
#include "model/rel.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnusableName = "the server's name for it can't be used here";

// Turns a rel that has no local path into an error, so the callers can stop before they touch the
// disk or the database.
Result<fs::path> path_of(const PairConfig& pair, std::string_view rel) {
  std::optional<fs::path> path = local_path(pair.local_path, rel);
  if (!path) return fail("not a local path: " + std::string(rel));
  return std::move(*path);
}

// An identity that can't be read is no error here: the row is then stored without one.
std::optional<std::string> identity_text(const fs::path& path) {
  std::optional<FileIdentity> id = file_identity(path);
  if (!id) return std::nullopt;
  return id->text();
}

// A known identity must match exactly, so one that can't be read now counts as a change. Without a
// recorded identity, size and time decide alone. The identity catches a file swapped for another
// of equal size and time.
bool still_as_hashed(const platform::FileAttrs& now, const std::optional<std::string>& id_now,
                     const HashedFile& hashed) {
  if (now.kind != platform::FileKind::File) return false;
  if (now.size != hashed.size || now.mtime_ms != hashed.mtime) return false;
  return !hashed.file_id || id_now == hashed.file_id;
}

BaseRow file_row(std::string_view rel, std::string_view item_id, std::string_view etag,
                 const std::string& hash, const platform::FileAttrs& attrs,
                 std::optional<std::string> id) {
  BaseRow row;
  row.rel = std::string(rel);
  row.kind = EntryKind::File;
  row.item_id = std::string(item_id);
  row.etag = std::string(etag);
  row.hash = hash;
  row.size = static_cast<int64_t>(attrs.size);
  row.mtime = attrs.mtime_ms;
  row.file_id = std::move(id);
  return row;
}

// The base row goes in first, so a failure there leaves the hashes row in place. The row is handed
// back as stored; callers that don't need it map it to void.
Result<BaseRow> record_file_row(Engine& engine, const PairConfig& pair, BaseRow row) {
  ZORV_TRY(upsert_base(engine.db, pair.id, row));
  ZORV_TRY(forget_hash(engine.db, pair.id, row.rel));
  return row;
}

}  // namespace

// Tests the system error code, not the message, so the wording of the error is free to change.
bool blocked_here(const Error& e) { return e.os_code() == std::errc::not_a_directory; }

Error local_changed_error() {
  return Error::with_detail(std::string(kChangedWhileSyncing), LocalChanged{});
}

HashedFile hashed_as_scanned(const LocalEntry& entry) {
  return HashedFile{entry.size, entry.mtime, entry.file_id};
}

// Doesn't require the folder to be readable: when its identity can't be had, the row is written
// with an empty file_id.
Result<void> record_folder_base(Engine& engine, const PairConfig& pair, std::string_view rel,
                                std::string_view item_id, std::string_view etag) {
  ZORV_ASSIGN_OR_RETURN(fs::path path, path_of(pair, rel));
  BaseRow row;
  row.rel = std::string(rel);
  row.kind = EntryKind::Dir;
  row.item_id = std::string(item_id);
  row.etag = std::string(etag);
  row.file_id = identity_text(path);
  return upsert_base(engine.db, pair.id, row);
}

namespace {

// The base row record_file_base writes, with the file's size, time and identity as they
// are now.
Result<BaseRow> file_base_now(const PairConfig& pair, std::string_view rel,
                              std::string_view item_id, std::string_view etag,
                              const std::string& hash, const HashedFile* hashed) {
  ZORV_ASSIGN_OR_RETURN(fs::path path, path_of(pair, rel));
  ZORV_ASSIGN_OR_RETURN(platform::FileAttrs attrs, platform::stat_path(path, platform::Follow::No));
  std::optional<std::string> id = identity_text(path);
  // Without `hashed` the file is accepted as it stands, and the caller answers for the claim that
  // it holds `hash`.
  if (hashed != nullptr && !still_as_hashed(attrs, id, *hashed)) return fail(local_changed_error());
  return file_row(rel, item_id, etag, hash, attrs, std::move(id));
}

}  // namespace

Result<void> record_file_base(Engine& engine, const PairConfig& pair, std::string_view rel,
                              std::string_view item_id, std::string_view etag,
                              const std::string& hash, const HashedFile* hashed) {
  ZORV_ASSIGN_OR_RETURN(BaseRow row, file_base_now(pair, rel, item_id, etag, hash, hashed));
  return record_file_row(engine, pair, std::move(row)).map([](const BaseRow&) {});
}

// Builds the row without touching the disk. The identity text is made from the volume and index in
// `placed`, in the same form that identity_text gives, so that later comparisons of the two work.
BaseRow placed_file_row(std::string_view rel, std::string_view item_id, std::string_view etag,
                        const std::string& hash, const platform::ItemStat& placed) {
  std::string id = FileIdentity{placed.key.volume, placed.key.index}.text();
  return file_row(rel, item_id, etag, hash, placed.attrs, std::move(id));
}

Result<void> record_placed_file(Engine& engine, const PairConfig& pair, std::string_view rel,
                                std::string_view item_id, std::string_view etag,
                                const std::string& hash, const platform::ItemStat& placed) {
  return record_file_row(engine, pair, placed_file_row(rel, item_id, etag, hash, placed))
      .map([](const BaseRow&) {});
}

// Passes no `hashed`, because a file that changed during the upload must still get a row. The file
// has to exist, though: if it is gone, the stat fails and there is no row.
Result<UploadedRow> uploaded_file_row(const PairConfig& pair, std::string_view rel,
                                      const UploadDone& done) {
  ZORV_ASSIGN_OR_RETURN(
      BaseRow row, file_base_now(pair, rel, done.item.id, done.item.etag, done.sha256, nullptr));
  // A file that changed while it went up: the row describes what was uploaded, and the
  // next pass looks at the file again.
  const auto size = static_cast<int64_t>(done.size);
  // For example, 5 bytes went up and the file now has 6: the row says 5 and changed is true.
  // Storing 6 would claim that the new content is synced and hide the edit. The comparison must
  // come before the two assignments below.
  const bool changed = row.size != size || row.mtime != done.mtime;
  row.size = size;
  row.mtime = done.mtime;
  return UploadedRow{std::move(row), changed};
}

// A server-side copy is named first, even when it replaced an earlier version.
std::string_view upload_activity(const UploadDone& done, bool replaced) {
  return done.copied ? "Uploaded (the server already had it, so it was copied there)"
         : replaced  ? "Uploaded changes"
                     : "Uploaded";
}

// The rename comes last, since it moves the base row that the step before it writes. When it
// fails, the folder stays mirrored and recorded under its old name.
Result<void> record_created_folder(Engine& engine, const PairConfig& pair, std::string_view rel,
                                   const Entry& folder) {
  ZORV_TRY(upsert_remote(engine.db, folder));
  ZORV_TRY(record_folder_base(engine, pair, rel, folder.id, folder.etag));
  return rename_to_match_server(engine, pair, rel, folder.name);
}

bool usable_server_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is given because the set contains a NUL; built from the literal alone, the view
  // would end before it and NUL would not be looked for.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<void> rename_to_match_server(Engine& engine, const PairConfig& pair, std::string_view rel,
                                    std::string_view name) {
  const std::string old(name_of_rel(rel));
  // Equal names return before the name is judged, so an item that already carries the server's
  // name is never refused here.
  if (old == name) return {};
  if (!usable_server_name(name)) return fail(std::string(kUnusableName));
  const std::string renamed = join_rel(parent_rel(rel), name);
  // The disk goes first: if the rename fails, the base rows still name the path where the item is.
  // With rel "docs/a.txt" and name "b.txt", both steps move to "docs/b.txt".
  ZORV_TRY(rename_local(pair.local_path, rel, renamed));
  ZORV_TRY(move_base_subtree(engine.db, pair.id, rel, renamed));
  record_activity(engine, pair.id, renamed, "move", "Renamed from " + old + " to match the server");
  return {};
}

// The pair and rel are taken by value because the coroutine outlives the call expression; the
// engine is a reference and must live until the task ends.
runtime::Task<Result<HashedNow>> hash_local_now(Engine& engine, PairConfig pair, std::string rel,
                                                std::optional<HashedFile> seen) {
  ZORV_CO_ASSIGN_OR_RETURN(fs::path path, path_of(pair, rel));
  if (!seen) {
    ZORV_CO_ASSIGN_OR_RETURN(platform::FileAttrs before,
                             platform::stat_path(path, platform::Follow::No));
    // Taken before the read, so that a write during the hashing shows up as a different size or
    // time when the row is recorded. The identity is left out and so isn't compared.
    seen = HashedFile{before.size, before.mtime_ms, std::nullopt};
  }
  JobEnv env = JobEnv::of(*engine.runtime);
  ZORV_CO_ASSIGN_OR_RETURN(std::string hash, co_await hash_on_pool(env, path));
  co_return HashedNow{std::move(hash), std::move(*seen)};
}

// Recognises a changed file by the error's LocalChanged detail, not by its text.
ActionOutcome recorded_outcome(Result<void> recorded) {
  if (recorded) return ActionOutcome{};
  if (recorded.error().find<LocalChanged>() != nullptr) {
    return action_reason(std::string(kChangedWhileSyncing));
  }
  return action_failed(std::move(recorded).error());
}

// Needs the mirror row for the etag and, for a file, perhaps the hash. Folders are recorded at
// once; a file first goes through the search for a hash, from the cheapest source to reading the
// file.
runtime::Task<ActionOutcome> adopt_as_synced(Engine& engine, PairConfig pair, std::string rel,
                                             std::string item_id, const PassContext& ctx) {
  std::optional<Entry> row = remote_by_id(engine.db, item_id);
  if (!row) co_return action_failed(Error("unknown server item"));
  if (row->kind == EntryKind::Dir) {
    Result<void> recorded = record_folder_base(engine, pair, rel, row->id, row->etag);
    if (!recorded) co_return action_failed(std::move(recorded).error());
    co_return ActionOutcome{};
  }

  // The hash counts only for the file as it was when the hash was taken.
  std::optional<std::string> hash;
  std::optional<HashedFile> hashed;
  const LocalEntry* local = find_local_entry(ctx, rel);
  // Set whenever the scan saw the file, even if the hash then comes from the mirror or the base
  // row, so that record_file_base refuses a file edited since the scan.
  if (local != nullptr) hashed = hashed_as_scanned(*local);
  if (local != nullptr && local->hash) {
    hash = local->hash;
  } else if (row->hash) {
    hash = row->hash;
  } else if (const BaseRow* base = find_base_row(ctx, rel); base != nullptr && base->hash) {
    hash = base->hash;
  } else {
    // The last resort, as it reads the whole file. It gets the scan's view if there is one, and
    // otherwise looks at the file itself before reading.
    Result<HashedNow> read = co_await hash_local_now(engine, pair, rel, hashed);
    if (!read) co_return action_failed(std::move(read).error());
    hash = std::move(read->hash);
    hashed = std::move(read->as);
  }
  co_return recorded_outcome(
      record_file_base(engine, pair, rel, row->id, row->etag, *hash, hashed ? &*hashed : nullptr));
}

// The order decides what a failure leaves behind. If the local file has vanished, the uploads row
// is already dropped and the item mirrored, but no base row is written and the upload isn't
// counted.
Result<void> record_upload_outcome(Engine& engine, const PairConfig& pair, std::string_view rel,
                                   bool changed, const UploadDone& done) {
  ZORV_TRY(forget_upload(engine.db, pair.id, rel));
  ZORV_TRY(upsert_remote(engine.db, done.item));
  ZORV_ASSIGN_OR_RETURN(UploadedRow uploaded, uploaded_file_row(pair, rel, done));
  ZORV_TRY(record_file_row(engine, pair, std::move(uploaded.row)));
  if (uploaded.changed_since)
    queue_pair_path(engine, pair.id, PendingEntry::file(std::string(rel)));
  // Reached only once the base row is stored.
  engine.uploads += 1;
  ZORV_TRY(rename_to_match_server(engine, pair, rel, done.item.name));
  record_activity(engine, pair.id, rel, "up", upload_activity(done, changed));
  return {};
}

// Every refusal is a Reason. A changed file is reported before a busy one, so a file that is both
// gives "changed while syncing".
tl::expected<platform::FileAttrs, ActionError> local_unchanged(const fs::path& pair_folder,
                                                               std::string_view rel,
                                                               const std::optional<SeenFile>& seen,
                                                               int64_t now) {
  std::optional<fs::path> path = local_path(pair_folder, rel);
  Result<platform::FileAttrs> attrs =
      path ? platform::stat_path(*path, platform::Follow::No) : fail("not a local path");
  if (!attrs) return tl::unexpected(ActionError::reason("vanished"));
  // Without a scan entry there is nothing to compare with, and only the busy check remains.
  if (seen && (seen->size != attrs->size || seen->mtime != attrs->mtime_ms)) {
    return tl::unexpected(ActionError::reason(std::string(kChangedWhileSyncing)));
  }
  if (std::optional<std::string> busy = busy_reason(pair_folder, rel, attrs->mtime_ms, now)) {
    return tl::unexpected(ActionError::reason(std::move(*busy)));
  }
  return std::move(*attrs);
}

tl::expected<platform::FileAttrs, ActionError> check_local_unchanged(const Engine& engine,
                                                                     const PairConfig& pair,
                                                                     std::string_view rel,
                                                                     const PassContext& ctx) {
  std::optional<SeenFile> seen;
  if (const LocalEntry* entry = find_local_entry(ctx, rel))
    seen = SeenFile{entry->size, entry->mtime};
  // A clock set before 1970 is passed on as 0 instead of a negative time.
  const int64_t now = std::max<int64_t>(engine.clock().wall_ms(), 0);
  return local_unchanged(pair.local_path, rel, seen, now);
}

// Points into engine.pairs, so the result should not be kept across a change to that list.
PairRuntime* find_pair_runtime(Engine& engine, std::string_view pair_id) {
  for (PairRuntime& p : engine.pairs) {
    if (p.config.id == pair_id) return &p;
  }
  return nullptr;
}

void queue_pair_path(Engine& engine, std::string_view pair_id, PendingEntry entry) {
  if (PairRuntime* p = find_pair_runtime(engine, pair_id)) queue_pending(*p, std::move(entry));
}

// The values are given by position and must follow the order of RemoteRow's fields.
RemoteRow remote_row_at(std::string rel, const Entry& e) {
  return RemoteRow{std::move(rel), e.id, e.kind, e.size, e.mtime, e.etag, e.hash};
}

}  // namespace zorv::engine
