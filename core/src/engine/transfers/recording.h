// The bookkeeping after an action: what the state database records as synced once an
// upload, a folder creation, an adoption or a download is done, the local renames that
// follow the names the server chose, and the checks made before a local file is read
// for a transfer. Everything here runs on the run loop's task, with the engine's
// database; nothing talks to the server. No transaction spans the steps: the first
// failure ends a routine and what was written before stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/engine.h"
#include "engine/base/status.h"
#include "engine/intake/compare.h"
#include "engine/transfers/transfer_job.h"
#include "model/config.h"
#include "model/entry.h"
#include "model/error.h"
#include "platform/fs.h"

namespace zorv::engine {

inline ActionOutcome action_failed(Error error) {
  return ActionOutcome(tl::unexpect, ActionError::failed(std::move(error)));
}
inline ActionOutcome action_reason(std::string text) {
  return ActionOutcome(tl::unexpect, ActionError::reason(std::move(text)));
}
inline ActionOutcome action_problem(std::string text) {
  return ActionOutcome(tl::unexpect, ActionError::problem(std::move(text)));
}

// The detail of the error a recording gives when the local file is no longer the one
// whose content was hashed: "changed while syncing".
struct LocalChanged {};
inline constexpr std::string_view kChangedWhileSyncing = "changed while syncing";

// A server item whose folders can't be made here: a local link (never followed) or a
// file stands where the server has a folder. Nothing is written for such an item.
inline constexpr std::string_view kBlockedHere =
    "a link or file here stands where the server has a folder";
// Whether a failure to make or walk a pair's folders is such a blocking item.
bool blocked_here(const Error& e);
Error local_changed_error();

// A local file as it was when its content was hashed: the base row may claim that
// content only while the file still has this size, time and (when known) identity.
struct HashedFile {
  uint64_t size = 0;
  int64_t mtime = 0;
  std::optional<std::string> file_id;
};
// The scan's view of a file, for a hash the scan (or its cache) gave.
HashedFile hashed_as_scanned(const LocalEntry& entry);

// The content hash of a local file read now, with the file as it was before the read
// (or as the scan saw it, when given): the base row may claim the hash only while the
// file still matches it.
struct HashedNow {
  std::string hash;
  HashedFile as;
};
runtime::Task<Result<HashedNow>> hash_local_now(Engine& engine, PairConfig pair, std::string rel,
                                                std::optional<HashedFile> seen);

// The outcome of writing a base row for a hashed file: "changed while syncing" (a
// Reason, tried again) when the file changed since, the error otherwise.
ActionOutcome recorded_outcome(Result<void> recorded);

// Records the local folder of `rel` as synced with the server folder (its id and etag),
// with the folder's identity when it can be read.
Result<void> record_folder_base(Engine& engine, const PairConfig& pair, std::string_view rel,
                                std::string_view item_id, std::string_view etag);

// Records the local file of `rel` as synced with the server item, holding content
// `hash`: its size, time and identity are read now. With `hashed`, a file that no
// longer matches it is not recorded (local_changed_error). Drops the hashes row.
Result<void> record_file_base(Engine& engine, const PairConfig& pair, std::string_view rel,
                              std::string_view item_id, std::string_view etag,
                              const std::string& hash, const HashedFile* hashed = nullptr);

// As record_file_base, for a file the engine has just put in place: its size, time and
// identity are those it had then (`placed`), not read again. A change made after the
// install is thus seen by the next scan, never taken for the synced content.
Result<void> record_placed_file(Engine& engine, const PairConfig& pair, std::string_view rel,
                                std::string_view item_id, std::string_view etag,
                                const std::string& hash, const platform::ItemStat& placed);

// The row record_placed_file writes.
BaseRow placed_file_row(std::string_view rel, std::string_view item_id, std::string_view etag,
                        const std::string& hash, const platform::ItemStat& placed);

// The base row record_upload_outcome writes for a finished upload: the file's identity
// as it is now, with the size and time it had when the upload was prepared, and whether
// the file has changed since (the next pass looks at it again then).
struct UploadedRow {
  BaseRow row;
  bool changed_since = false;
};
Result<UploadedRow> uploaded_file_row(const PairConfig& pair, std::string_view rel,
                                      const UploadDone& done);
// The activity text of a finished upload; `replaced`: it replaced a synced server file.
std::string_view upload_activity(const UploadDone& done, bool replaced);

// A folder the server made for `rel`: mirrored, recorded as synced, and renamed here
// when the server named it differently.
Result<void> record_created_folder(Engine& engine, const PairConfig& pair, std::string_view rel,
                                   const Entry& folder);

// Whether a name the server gave can name an item inside the folder of the rel it
// replaces: not empty, not "." or "..", without "/", "\" or a NUL byte.
bool usable_server_name(std::string_view name);

// Renames the local item of `rel` to the server's `name` in the same folder when the
// names differ (byte for byte), moves its base rows along and records the activity
// "Renamed from {old name} to match the server". A name that could lead out of the
// folder is refused ("the server's name for it can't be used here") and nothing moves.
Result<void> rename_to_match_server(Engine& engine, const PairConfig& pair, std::string_view rel,
                                    std::string_view name);

// Records an item that is the same on both sides as synced, without a transfer: a
// folder as a synced folder, a file with its content hash (the scan's, the mirror's,
// the base row's, or the file's own, in this order). "unknown server item" when the
// mirror has no row for the id; "changed while syncing" (a Reason) when the local file
// changed after the hash the scan took.
runtime::Task<ActionOutcome> adopt_as_synced(Engine& engine, PairConfig pair, std::string rel,
                                             std::string item_id, const PassContext& ctx);

// After an upload: drops the uploads row, mirrors the placed item, records the base row
// (with the uploaded size and time, and the path queued again, when the file changed
// during the upload), counts the upload, follows the server's name and records the
// activity "Uploaded (the server already had it, so it was copied there)", "Uploaded
// changes" (`changed`: it replaced a server item) or "Uploaded".
Result<void> record_upload_outcome(Engine& engine, const PairConfig& pair, std::string_view rel,
                                   bool changed, const UploadDone& done);

// Before a local file is read for an upload: its attributes (a link not followed) when
// it still matches the scan's entry and is not busy; else "vanished", "changed while
// syncing", "still being written" or "open in Office".
tl::expected<platform::FileAttrs, ActionError> check_local_unchanged(const Engine& engine,
                                                                     const PairConfig& pair,
                                                                     std::string_view rel,
                                                                     const PassContext& ctx);

// The same checks without the engine, for a job that makes them on the blocking pool:
// the scan's size and time of the rel (none when the scan didn't see it) and the wall
// clock of the moment the pass decided (ms since 1970).
struct SeenFile {
  uint64_t size = 0;
  int64_t mtime = 0;
};
tl::expected<platform::FileAttrs, ActionError> local_unchanged(
    const std::filesystem::path& pair_folder, std::string_view rel,
    const std::optional<SeenFile>& seen, int64_t now);

// Appends the entry to the pending list of the pair with that id; nothing when no pair
// has it.
void queue_pair_path(Engine& engine, std::string_view pair_id, PendingEntry entry);

// The pair's runtime record, or nullptr.
PairRuntime* find_pair_runtime(Engine& engine, std::string_view pair_id);

// The mirror row of a server item seen from a pair, at `rel`.
RemoteRow remote_row_at(std::string rel, const Entry& e);

}  // namespace zorv::engine
