// Transfers carried out in place, on the pass's own task: uploads through an upload
// session that the engine records in table uploads, downloads with their progress shown
// as the current transfer, comparisons, and the finishing steps that jobs share with
// them (completing a session, putting a download in place).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/uploads.h"
#include "engine/base/engine.h"
#include "engine/base/status.h"
#include "engine/intake/compare.h"
#include "engine/transfers/recording.h"
#include "engine/transfers/transfer_job.h"
#include "model/config.h"
#include "planner/action.h"

namespace zorv::engine {

// Every part of a session is on the server; the session is still open.
struct UploadedParts {
  std::string upload_id;
  std::string sha256;
  uint64_t size = 0;
  int64_t mtime = 0;  // ms since 1970, read when the upload started
};
using UploadFileResult = tl::expected<UploadedParts, ActionError>;

// Opens (or takes up again: a saved session of the same content the server still knows)
// the session of the local file `rel`, records it in table uploads before any part is
// sent, and sends the missing parts. With `hash`, `hashed` is the file it was taken of:
// a file that differs from it is "changed while syncing"; without, the file is hashed
// here. A file that changes while its parts go up ends the session ("changed while
// uploading"); "the folder is missing on the server" when the server has no parent.
runtime::Task<UploadFileResult> upload_file(Engine& engine, PairConfig pair, std::string rel,
                                            std::optional<std::string> hash,
                                            std::optional<HashedFile> hashed,
                                            api::OnConflict on_conflict,
                                            std::optional<std::string> if_match);

// Completes the session and records the upload; a server item that changed meanwhile
// (412) becomes a conflict, unless the server item already holds this very content;
// 409 and 422 drop the session and ask for a fresh look at the server; 404 (the session
// is gone) drops its row.
runtime::Task<ActionOutcome> finish_upload(Engine& engine, PairConfig pair, std::string rel,
                                           UploadedParts parts, std::optional<std::string> item_id,
                                           const PassContext& ctx);

// Counts a download put in place at `rel` and tells it in the activity: "Copied from
// {label} on this computer" for a local copy, else "Downloaded changes" (`replaced`: it
// took the place of a file the scan saw) or "Downloaded".
void count_download(Engine& engine, const PairConfig& pair, std::string_view rel,
                    const DownloadDone& done, bool replaced);

// Puts a finished download of `item_id` at `rel`, for jobs and in-place downloads alike:
// reads the item again when the download's etag differs from the mirror's, checks and
// installs the temporary file, records the base row, and counts and tells it.
runtime::Task<ActionOutcome> finish_download(Engine& engine, PairConfig pair, std::string rel,
                                             std::string item_id, DownloadDone done,
                                             const PassContext& ctx, bool local_only);

// After a 412 to an upload of content `sha256` over server item `item_id`: when the
// server item holds exactly that content (an earlier upload of it landed, its reply
// lost), the file is recorded as synced with that item and the outcome given; nothing
// when the item differs or its hash can't be had. A conflict is only ever reported
// after this look.
runtime::Task<std::optional<ActionOutcome>> settle_landed_upload(Engine& engine, PairConfig pair,
                                                                 std::string rel,
                                                                 std::string item_id,
                                                                 std::string sha256, uint64_t size,
                                                                 int64_t mtime);

runtime::Task<ActionOutcome> upload_in_place(Engine& engine, PairConfig pair,
                                             PlannedAction::Upload action, const PassContext& ctx);
runtime::Task<ActionOutcome> download_in_place(Engine& engine, PairConfig pair,
                                               PlannedAction::Download action,
                                               const PassContext& ctx);
runtime::Task<ActionOutcome> compare_in_place(Engine& engine, PairConfig pair, std::string rel,
                                              std::string item_id, const PassContext& ctx);

// What an item's job problem means here: the server looked at afresh when asked, and
// the problem's text as the item's reason.
ActionOutcome problem_outcome(Engine& engine, const ItemProblem& problem);

}  // namespace zorv::engine
