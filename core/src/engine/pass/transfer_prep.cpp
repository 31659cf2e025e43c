/*
 * Turns a pass's planned actions into decisions: run in place, hand a filled-in job to the
 * workers, or fail before anything is sent. The steps share engine.known_hashes: ask_known_hashes
 * fills it and the upload jobs read it, so the question must be answered before jobs are built.
 * Downloads draw on a DownloadLookahead, whose row() loads the window that copy_sources() then
 * answers from, so row() comes first for each download.
 */
#include "engine/pass/transfer_prep.h"

#include <set>
#include <string>
#include <utility>

#include "api/uploads.h"
#include "engine/base/log.h"
#include "engine/transfers/blocked.h"
#include "engine/transfers/download.h"
#include "engine/transfers/folder_jobs.h"
#include "engine/transfers/recording.h"
#include "localfs/ops.h"
#include "model/rel.h"
#include "planner/transfer_order.h"
#include "platform/fs.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

using A = PlannedAction;

void order_transfers(std::vector<PlannedAction>& actions, TransferOrder order,
                     const PassContext& ctx) {
  if (order == TransferOrder::Path || actions.empty()) return;
  const ServerTimes server = server_times_of(ctx.remote_entries);
  LocalLookup local = [&ctx](std::string_view rel) { return find_local_entry(ctx, rel); };
  sort_planned_transfers(actions, order, local, server);
}

runtime::Task<void> ask_known_hashes(Engine& engine, const std::vector<PlannedAction>& actions,
                                     const PassContext& ctx) {
  // Cleared before the first early return, so that answers from an earlier call can't mark an
  // upload as known when nothing is asked this time or the question fails.
  engine.known_hashes.clear();
  if (!engine.quick_transfers) co_return;
  // A set, so two uploads with the same content are asked about once.
  std::set<std::string> wanted;
  for (const PlannedAction& a : actions) {
    const auto* up = a.get_if<A::Upload>();
    if (up == nullptr) continue;
    const LocalEntry* local = find_local_entry(ctx, up->rel);
    // The limit is inclusive: a file of 65,536 bytes is asked about, one of 65,535 is not.
    if (local != nullptr && local->hash && local->size >= kSmallestAskedUpload) {
      wanted.insert(*local->hash);
    }
  }
  if (wanted.empty()) co_return;
  std::vector<std::string> hashes(wanted.begin(), wanted.end());
  Result<std::set<std::string>> known = co_await api::known_hashes(engine.api, std::move(hashes));
  if (!known) {
    engine_log().debug("couldn't ask which files the server has: {}", known.error().text());
    co_return;
  }
  engine.known_hashes = std::move(*known);
}

// `index` must lie within the actions and must not go back to an earlier window: reading a window
// drops the rows before it, so asking for 2 after a window that began at 6 finds nothing.
std::optional<Entry> DownloadLookahead::row(StateDb& db, std::size_t index) {
  if (index >= read_to_) read_window(db, index);
  const auto* down = actions_[index].get_if<A::Download>();
  if (down == nullptr) return std::nullopt;
  auto it = rows_.find(down->item_id);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

// Meaningful only after row() has read the window holding this content; a hash from outside that
// window gives an empty list, the same as a content without local copies.
std::vector<CopySource> DownloadLookahead::copy_sources(StateDb& db,
                                                        const std::string& hash) const {
  if (shared_.contains(hash)) return local_with_hash(db, hash);
  auto it = sources_.find(hash);
  return it == sources_.end() ? std::vector<CopySource>() : it->second;
}

void DownloadLookahead::read_window(StateDb& db, std::size_t from) {
  rows_.clear();
  sources_.clear();
  shared_.clear();
  std::vector<std::string> ids;
  std::size_t i = from;
  // The limit counts downloads, not actions, so uploads in between take no room. With download,
  // upload, download, delete from index 0, the loop stops at 3 with two ids.
  for (; i < actions_.size() && is_transfer(actions_[i]) && ids.size() < kRowsPerStatement; ++i) {
    if (const auto* down = actions_[i].get_if<A::Download>()) ids.push_back(down->item_id);
  }
  // At least one past `from`, so the index asked for counts as read even when its action is no
  // transfer and the loop never advanced. Set before the read, so a failed read isn't repeated for
  // every download of the window.
  read_to_ = std::max(i, from + 1);
  Result<std::vector<Entry>> rows = remote_rows_by_id(db, ids);
  if (!rows) return;  // the downloads of the window find no row, as a failed look-up
  // Rows with contents a, b, b, c give a=1, b=2, c=1: b goes to shared_ and is queried afresh each
  // time, while a and c are looked up together below.
  std::unordered_map<std::string, int> uses;
  for (Entry& e : *rows) {
    if (e.hash) ++uses[*e.hash];
    // Copied out first because the next call moves `e`.
    std::string id = e.id;
    rows_.emplace(std::move(id), std::move(e));
  }
  std::vector<std::string> once;
  for (const auto& [hash, n] : uses) {
    if (n > 1) {
      shared_.insert(hash);
    } else {
      once.push_back(hash);
    }
  }
  sources_ = local_with_hashes(db, once);
}

namespace {

// Files without a scanned hash run in place. Otherwise quick transfers up to one part become a
// SmallUploadJob that checks the file later, and the rest are checked here and become a
// SessionUploadJob.
JobDecision upload_job(Engine& engine, const PairConfig& pair, const A::Upload& up,
                       const PassContext& ctx) {
  const LocalEntry* local = find_local_entry(ctx, up.rel);
  if (local == nullptr || !local->hash) return RunNow{};
  std::optional<std::filesystem::path> path = local_path(pair.local_path, up.rel);
  if (!path) return ActionError::failed(Error("not a local path: " + up.rel));

  UploadFields f;
  f.local_path = *path;
  f.parent_path = remote_path_of(pair.remote_path, parent_rel(up.rel));
  f.name = std::string(name_of_rel(up.rel));
  f.sha256 = *local->hash;
  f.if_match = up.if_match;
  // Only Backup mode lets the upload replace what is in its way on the server; the other modes ask
  // for a failure.
  f.on_conflict = pair.mode == Mode::Backup ? api::OnConflict::Overwrite : api::OnConflict::Fail;
  f.known = engine.known_hashes.contains(f.sha256);
  if (engine.quick_transfers && local->size <= engine.part_size) {
    // The job makes check_local_unchanged's look at the file itself, on the pool: here
    // its three look-ups by path would hold up this thread, which admits every transfer.
    // The job carries what the look must still find.
    f.size = local->size;
    f.mtime = local->mtime;
    // A clock set before 1970 would give a negative time; it counts as 0.
    const int64_t now = std::max<int64_t>(engine.clock().wall_ms(), 0);
    return SmallUploadJob{std::move(f), LocalCheck{pair.local_path, up.rel, now}};
  }
  tl::expected<platform::FileAttrs, ActionError> checked =
      check_local_unchanged(engine, pair, up.rel, ctx);
  if (!checked) return std::move(checked).error();
  f.size = checked->size;
  f.mtime = checked->mtime_ms;

  SessionUploadJob job;
  // A saved upload is resumed only for the same content and size. If 5,000 bytes were saved and
  // the file now has 5,100, the job gets no saved id.
  if (std::optional<UploadRow> saved = saved_upload(engine.db, pair.id, up.rel);
      saved && saved->hash == f.sha256 && saved->size == static_cast<int64_t>(f.size)) {
    job.saved_upload_id = saved->upload_id;
  }
  // Moved only now, since the comparison above still reads the hash and size.
  job.file = std::move(f);
  job.pair_id = pair.id;
  job.rel = up.rel;
  job.progress = ProgressHandles{engine.progress_tx, engine.transfer_tx};
  job.command_waiting = engine.command_waiting;
  return job;
}

JobDecision download_job(Engine& engine, const PairConfig& pair, const A::Download& down,
                         const PassContext& ctx, std::optional<InPass> in_pass) {
  std::optional<Entry> row = in_pass ? in_pass->ahead.row(engine.db, in_pass->index)
                                     : remote_by_id(engine.db, down.item_id);
  // Exactly 16 MiB (16,777,216 bytes) still becomes a job; one byte more, or a missing mirror row,
  // runs in place.
  if (!row || row->size > kLargestDownloadJob) {
    // A download run at once looks at its target here; a job does so on the pool, off
    // this thread: a name not yet there costs a look-up under its folder's lock, which
    // the other downloads into that folder take by turns.
    std::optional<std::filesystem::path> target = local_path(pair.local_path, down.rel);
    if (target && link_in_the_way(*target)) return ActionError::failed(blocked_by_link_error());
    return RunNow{};
  }
  std::optional<platform::PathBelow> part = part_path(pair.local_path, down.rel);
  if (!part) return ActionError::failed(Error("not a local path: " + down.rel));
  DownloadJob job;
  job.row = remote_row_at(down.rel, *row);
  job.part_path = *part;
  // A local copy is optional: without a pair runtime, or within a pass without a hash, the job is
  // still built.
  if (const PairRuntime* owner = find_pair_runtime(engine, pair.id)) {
    if (!in_pass) {
      job.local_copy = find_local_copy(engine, *owner, down.rel, job.row);
    } else if (job.row.hash) {
      job.local_copy = find_local_copy(engine, *owner, down.rel,
                                       in_pass->ahead.copy_sources(engine.db, *job.row.hash));
    }
  }
  // Carries what the pass saw at this rel and its base row; either is left unfilled when ctx has
  // none.
  InstallPlace place{pair.local_path, down.rel,        std::nullopt,
                     std::nullopt,    down.local_only, engine.options.trash_dir};
  if (const LocalEntry* seen = find_local_entry(ctx, down.rel)) place.seen = *seen;
  if (const BaseRow* base = find_base_row(ctx, down.rel)) place.base = *base;
  job.install = std::move(place);
  return job;
}

}  // namespace

// `in_pass` matters only to downloads, and its index must be that of `action` in the lookahead's
// list: the row is found by index, so another index would pair this download with another item's
// row.
JobDecision job_for_action(Engine& engine, const PairConfig& pair, const PlannedAction& action,
                           const PassContext& ctx, std::optional<InPass> in_pass) {
  if (const auto* folder = action.get_if<A::CreateFolderOnServer>()) {
    return FolderJob{folder->rel, remote_path_of(pair.remote_path, parent_rel(folder->rel)),
                     std::string(name_of_rel(folder->rel)),
                     remote_path_of(pair.remote_path, folder->rel)};
  }
  if (const auto* up = action.get_if<A::Upload>()) return upload_job(engine, pair, *up, ctx);
  if (const auto* down = action.get_if<A::Download>())
    return download_job(engine, pair, *down, ctx, in_pass);
  if (const auto* compare = action.get_if<A::CompareFirst>()) {
    std::optional<platform::PathBelow> temp = compare_temp_path(pair.local_path, compare->rel);
    if (!temp) return ActionError::failed(Error("not a local path: " + compare->rel));
    return CompareJob{compare->item_id, *temp, engine.quick_transfers};
  }
  // Other kinds of action, such as DeleteHere, have no job form.
  return RunNow{};
}

}  // namespace zorv::engine
