/*
 * Carries one planned item at a time between a pair's local folder and the server, as coroutines
 * that answer with an outcome. An upload first tries a copy on the server, then sends a session's
 * missing parts and completes it. A download fills a part file from a local copy or the server,
 * and finish_download puts that file in place. The base row is recorded only once the content has
 * arrived, and counters follow the record. The steps share the Engine: its database, its progress
 * watches and the server_stale flag, which is set when an answer shows the mirror to be out of
 * date.
 */
#include "engine/transfers/transfers.h"

#include <atomic>
#include <memory>
#include <utility>

#include "api/api_error.h"
#include "api/files.h"
#include "engine/transfers/conflicts.h"
#include "engine/transfers/download.h"
#include "engine/transfers/folder_jobs.h"
#include "engine/transfers/job_runner.h"
#include "engine/transfers/upload_parts.h"
#include "engine/transfers/worker_set.h"
#include "localfs/ops.h"
#include "model/rel.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

namespace fs = std::filesystem;
using runtime::Task;

namespace {

JobEnv env_of(Engine& engine) { return JobEnv::of(*engine.runtime); }

ProgressHandles progress_of(Engine& engine) {
  return ProgressHandles{engine.progress_tx, engine.transfer_tx};
}

// A Backup pair replaces whatever the server holds under the name; in other modes a taken name
// makes the request fail instead of overwriting it.
api::OnConflict on_conflict_of(const PairConfig& pair) {
  return pair.mode == Mode::Backup ? api::OnConflict::Overwrite : api::OnConflict::Fail;
}

// Serves both the copy on the server and the opening of a session, so an upload that follows a
// failed copy carries the same target, conflict rule and if-match.
api::UploadRequest placement(const PairConfig& pair, std::string_view rel, uint64_t size,
                             int64_t mtime, api::OnConflict on_conflict,
                             std::optional<std::string> if_match, std::string sha256) {
  api::UploadRequest r;
  r.parent_path = remote_path_of(pair.remote_path, parent_rel(rel));
  r.name = std::string(name_of_rel(rel));
  r.size = size;
  r.mtime = mtime;
  r.on_conflict = on_conflict;
  r.if_match = std::move(if_match);
  r.sha256 = std::move(sha256);
  return r;
}

// The server's own text of a failed request.
std::string display_text(const Error& e) {
  const api::ApiError* a = api::api_error(e);
  // An error that didn't come from the API has no server text, so its own text is used.
  return a != nullptr ? a->text() : e.text();
}

// The session saved for the same content, when the server still knows it.
Task<std::optional<api::UploadSession>> saved_session(Engine& engine, const PairConfig& pair,
                                                      const std::string& rel,
                                                      const std::string& hash, uint64_t size) {
  std::optional<UploadRow> saved = saved_upload(engine.db, pair.id, rel);
  // A session belongs to content, not to a moment: hash and size must agree, while a changed mtime
  // alone still lets the upload resume.
  if (!saved || saved->hash != hash || saved->size != static_cast<int64_t>(size)) {
    co_return std::nullopt;
  }
  std::string id = saved->upload_id;
  Result<std::optional<api::UploadSession>> found = co_await api::get_upload(engine.api, id, size);
  // A failed lookup counts as no session, so the caller opens a new one instead of failing the
  // upload.
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

// Shows a download run in place as the current transfer, and its bytes in the pass's
// bytesDone until it ends.
class DownloadSink {
 public:
  // Publishes the transfer at zero bytes at once, before the first byte arrives.
  DownloadSink(Engine& engine, const PairConfig& pair, std::string rel, uint64_t total)
      : handles_(progress_of(engine)) {
    TransferProgress now{pair.id, std::move(rel), false, 0, total};
    handles_.transfer.send(std::optional<TransferProgress>(std::move(now)));
  }
  DownloadSink(const DownloadSink&) = delete;
  DownloadSink& operator=(const DownloadSink&) = delete;

  api::DownloadProgress callback() {
    // The callback holds copies of the handles and a share of the counter, not a pointer to the
    // sink, so it stays valid wherever the fetch moves it. It takes the running total of the file,
    // not the size of the last chunk.
    return [handles = handles_, counted = counted_](uint64_t n) mutable {
      handles.transfer.modify([n](std::optional<TransferProgress>& t) {
        if (!t) return false;
        t->done = n;
        return true;
      });
      // The exchange yields the total reported last, so just the difference is added to the pass.
      // With 100 counted before and n = 250, a bytes_done of 1000 becomes 1150; a fetch that
      // starts over with n = 0 takes the 250 off again.
      const uint64_t before = counted->exchange(n);
      handles.progress.modify([n, before](std::optional<Progress>& p) {
        if (!p) return false;
        // The sum is compared before subtracting, since bytes_done may have been reset meanwhile:
        // with bytes_done 100, n = 50 and before = 300 the result is 0, not a wrapped number.
        p->bytes_done = p->bytes_done + n >= before ? p->bytes_done + n - before : 0;
        return true;
      });
    };
  }

  // The transfer is over: it leaves the transfer watch, its bytes leave bytesDone.
  ~DownloadSink() {
    handles_.transfer.modify([](std::optional<TransferProgress>& t) {
      // Clears the watch and reports a change only if a transfer was still shown.
      return std::exchange(t, std::nullopt).has_value();
    });
    const uint64_t counted = counted_->load();
    handles_.progress.modify([counted](std::optional<Progress>& p) {
      if (!p || counted == 0) return false;
      // Takes off this file's share, at most what is there: 1150 with 250 counted goes back to
      // 900.
      p->bytes_done -= std::min(p->bytes_done, counted);
      return true;
    });
  }

 private:
  ProgressHandles handles_;
  // Shared by the sink and its callback: the callback writes the last total, the destructor reads
  // it to know what to take back.
  std::shared_ptr<std::atomic<uint64_t>> counted_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// The server's content of the item in the temporary file (whose folders are made), with
// its hash.
Task<tl::expected<DownloadDone, ActionError>> fetch_in_place(Engine& engine, PairConfig pair,
                                                             std::string rel, Entry row,
                                                             platform::PathBelow part) {
  using Out = tl::expected<DownloadDone, ActionError>;
  JobEnv env = env_of(engine);
  // Declared outside the block so that the result outlives the sink; the value it starts with is
  // overwritten by the fetch.
  Result<Fetched> fetched{Fetched{}};
  std::optional<std::string> etag = row.etag;
  std::optional<std::string> hash = row.hash;
  {
    // The block ends the sink as soon as the fetch returns, so neither the error handling nor the
    // hashing below runs with the transfer still shown.
    DownloadSink sink(engine, pair, rel, row.size);
    api::DownloadProgress progress = sink.callback();
    fetched = co_await fetch_to_part_file(
        env, engine.api, row.id, etag, hash, part, std::move(progress),
        FetchExtras{
            .record = {}, .after_whole = {}, .large = true, .body_in = {}, .before_write = {}});
  }
  if (!fetched) {
    // The mirror still lists an item the server no longer has. The part file has no further use,
    // and the stale flag makes the outcome more than a passing failure of this one item.
    if (api::is_status(fetched.error(), 404)) {
      co_await discard_part_file(env, part);
      engine.server_stale = true;
      co_return Out(tl::unexpect, ActionError::reason("deleted on the server meanwhile"));
    }
    // For other errors the part file is not discarded here.
    co_return Out(tl::unexpect, ActionError::failed(std::move(fetched).error()));
  }
  std::string sha;
  // A fetch that gives no hash leaves the part file to be read once more, because the base row
  // needs the hash of what was really written.
  if (fetched->sha256) {
    sha = std::move(*fetched->sha256);
  } else {
    Result<std::string> hashed = co_await hash_on_pool(env, part.full());
    if (!hashed) co_return Out(tl::unexpect, ActionError::failed(std::move(hashed).error()));
    sha = std::move(*hashed);
  }
  co_return DownloadDone{std::move(fetched->etag), std::move(sha), std::nullopt};
}

}  // namespace

ActionOutcome problem_outcome(Engine& engine, const ItemProblem& problem) {
  // Set before the branch, so that lasting and passing problems alike keep the request for a fresh
  // look.
  if (problem.server_stale) engine.server_stale = true;
  if (problem.lasting) return action_problem(problem.text);
  return action_reason(problem.text);
}

Task<UploadFileResult> upload_file(Engine& engine, PairConfig pair, std::string rel,
                                   std::optional<std::string> hash,
                                   std::optional<HashedFile> hashed, api::OnConflict on_conflict,
                                   std::optional<std::string> if_match) {
  using Out = UploadFileResult;
  auto failed = [](Error e) { return Out(tl::unexpect, ActionError::failed(std::move(e))); };
  auto reason = [](std::string t) { return Out(tl::unexpect, ActionError::reason(std::move(t))); };
  const JobEnv env = env_of(engine);

  std::optional<fs::path> found = local_path(pair.local_path, rel);
  if (!found) co_return failed(Error("not a local path: " + rel));
  const fs::path path = *found;
  // This size and mtime are the reference for the whole upload: the session is opened with them
  // and the file is compared with them again after the last part. A link is looked at itself, not
  // followed.
  Result<platform::FileAttrs> start = platform::stat_path(path, platform::Follow::No);
  if (!start) co_return failed(std::move(start).error());
  const uint64_t size = start->size;
  const int64_t mtime = start->mtime_ms;
  // The check needs both values; a hash that comes without its file's size and mtime is taken as
  // it is.
  if (hash && hashed && (hashed->size != size || hashed->mtime != mtime)) {
    co_return reason(std::string(kChangedWhileSyncing));
  }
  // Hashing comes after the first stat, so a write during the hashing that alters size or mtime is
  // noticed by the second stat.
  if (!hash) {
    Result<std::string> read = co_await hash_on_pool(env, path);
    if (!read) co_return failed(std::move(read).error());
    hash = std::move(*read);
  }

  std::optional<api::UploadSession> session =
      co_await saved_session(engine, pair, rel, *hash, size);
  if (!session) {
    api::UploadRequest req = placement(pair, rel, size, mtime, on_conflict, if_match, *hash);
    Result<api::UploadSession> created = co_await api::create_upload(engine.api, req);
    if (!created) {
      // The request names the parent folder by path, so a 404 here is about the folder, not the
      // file.
      if (api::is_status(created.error(), 404)) {
        co_return reason("the folder is missing on the server");
      }
      co_return failed(std::move(created).error());
    }
    session = std::move(*created);
  }
  // Recorded before the first part goes out, so that saved_session can find the session after an
  // interrupted send. A session taken up again is recorded again as well.
  Result<void> saved =
      save_upload(engine.db, pair.id, rel, session->id, *hash, static_cast<int64_t>(size));
  if (!saved) co_return failed(std::move(saved).error());

  Result<void> sent;
  {
    // The meter must outlive the send, since on_part refers to it. It is ended before the result
    // is looked at, so a failed send doesn't stay on display.
    TransferMeter meter =
        start_transfer_progress(pair.id, rel, *session, size, progress_of(engine));
    PartSent on_part = [&meter](uint64_t n) { add_transfer_bytes(meter, n); };
    sent = co_await send_missing_parts(env, engine.api, *session, path, size, std::move(on_part),
                                       engine.command_waiting);
    end_transfer_progress(meter, true);
  }
  // The session and its row are left alone, so the next try with the same content sends just the
  // parts still missing.
  if (!sent) co_return failed(std::move(sent).error());

  // The parts were read at different moments, so a file written meanwhile may have gone up as a
  // mixture of old and new. A new mtime is enough to refuse it, even when the size is the same.
  Result<platform::FileAttrs> end = platform::stat_path(path, platform::Follow::No);
  if (!end) co_return failed(std::move(end).error());
  if (end->size != size || end->mtime_ms != mtime) {
    std::string id = session->id;
    Result<void> abandoned = co_await api::abandon_upload(engine.api, id);
    (void)abandoned;  // the session is of no use either way
    // Without its row the dropped session can't be picked up by a later upload of this item.
    Result<void> forgotten = forget_upload(engine.db, pair.id, rel);
    if (!forgotten) co_return failed(std::move(forgotten).error());
    co_return reason("changed while uploading");
  }
  co_return UploadedParts{session->id, std::move(*hash), size, mtime};
}

Task<std::optional<ActionOutcome>> settle_landed_upload(Engine& engine, PairConfig pair,
                                                        std::string rel, std::string item_id,
                                                        std::string sha256, uint64_t size,
                                                        int64_t mtime) {
  // A server with quick transfers computes the hash on request; others may list it.
  Result<std::optional<Entry>> item = std::optional<Entry>();
  if (engine.quick_transfers) {
    item = co_await api::hash_item(engine.api, item_id);
  } else {
    item = co_await api::get_item(engine.api, item_id);
  }
  // A failed request, a vanished item, a missing hash and a different hash all end the same way:
  // nothing is settled, and the caller goes on to report the conflict. Only an equal hash proves
  // that the upload landed.
  if (!item || !*item || !(*item)->hash || *(*item)->hash != sha256) co_return std::nullopt;
  UploadDone up{std::move(**item), std::move(sha256), size, mtime, false};
  Result<void> recorded = record_upload_outcome(engine, pair, rel, true, up);
  if (!recorded) co_return action_failed(std::move(recorded).error());
  co_return ActionOutcome{};
}

Task<ActionOutcome> finish_upload(Engine& engine, PairConfig pair, std::string rel,
                                  UploadedParts parts, std::optional<std::string> item_id,
                                  const PassContext& ctx) {
  std::string id = parts.upload_id;
  Result<Entry> done = co_await api::complete_upload(engine.api, id);
  if (done) {
    UploadDone up{std::move(*done), parts.sha256, parts.size, parts.mtime, false};
    Result<void> recorded = record_upload_outcome(engine, pair, rel, item_id.has_value(), up);
    if (!recorded) co_return action_failed(std::move(recorded).error());
    co_return ActionOutcome{};
  }
  // A reference into done, which therefore must not be moved from before the last use of e; the
  // final return is the one place that moves it.
  const Error& e = done.error();
  if (api::is_status(e, 412)) {
    // Without an item id there is no server item to compare with, so the 412 goes straight to the
    // conflict.
    if (item_id) {
      std::optional<ActionOutcome> landed = co_await settle_landed_upload(
          engine, pair, rel, *item_id, parts.sha256, parts.size, parts.mtime);
      if (landed) {
        Result<void> abandoned = co_await api::abandon_upload(engine.api, id);
        (void)abandoned;  // the content is there already; the session is of no use
        co_return std::move(*landed);
      }
    }
    std::string item = item_id.value_or("");
    // The session is not abandoned on this path: its id is handed on with the conflict, along with
    // an empty item id if the upload had none.
    co_return co_await report_conflict(engine, pair, rel, item, id, ctx);
  }
  if (api::is_status(e, 409) || api::is_status(e, 422)) {
    Result<void> abandoned = co_await api::abandon_upload(engine.api, id);
    (void)abandoned;  // the server refused the file; its session is of no use
    Result<void> forgotten = forget_upload(engine.db, pair.id, rel);
    if (!forgotten) co_return action_failed(std::move(forgotten).error());
    // The refusal shows that the server's state differs from what the upload was planned on.
    engine.server_stale = true;
    co_return action_reason(display_text(e));
  }
  // There is no session left to abandon, so forgetting the row is enough for the next try to open
  // a new one.
  if (api::is_status(e, 404)) {
    Result<void> forgotten = forget_upload(engine.db, pair.id, rel);
    if (!forgotten) co_return action_failed(std::move(forgotten).error());
    co_return action_reason(display_text(e));
  }
  // Any other failure keeps the row, so the uploaded parts can still be used by a later try.
  co_return action_failed(std::move(done).error());
}

void count_download(Engine& engine, const PairConfig& pair, std::string_view rel,
                    const DownloadDone& done, bool replaced) {
  if (done.copied_from) {
    engine.copies += 1;
    record_activity(engine, pair.id, rel, "down",
                    "Copied from " + *done.copied_from + " on this computer");
  } else {
    engine.downloads += 1;
    record_activity(engine, pair.id, rel, "down", replaced ? "Downloaded changes" : "Downloaded");
  }
}

Task<ActionOutcome> finish_download(Engine& engine, PairConfig pair, std::string rel,
                                    std::string item_id, DownloadDone done, const PassContext& ctx,
                                    bool local_only) {
  std::optional<Entry> row = remote_by_id(engine.db, item_id);
  if (!row) co_return action_failed(Error("unknown server item"));
  // The item changed between the mirror's last look and the download. The mirror is brought up to
  // date first, so that the install and the base row work with the newer entry. An empty etag says
  // nothing and skips this; if the item is gone by now, the old row is kept.
  if (!done.etag.empty() && done.etag != row->etag) {
    Result<std::optional<Entry>> again = co_await api::get_item(engine.api, item_id);
    if (!again) co_return action_failed(std::move(again).error());
    if (*again) {
      Result<std::optional<std::string>> kept = upsert_remote(engine.db, **again);
      if (!kept) co_return action_failed(std::move(kept).error());
      row = std::move(**again);
    }
  }
  // Null when the scan saw no file at this place; that later decides between "Downloaded" and
  // "Downloaded changes".
  const LocalEntry* seen = find_local_entry(ctx, rel);
  // A download may arrive already installed, and must not be installed a second time; one that
  // isn't goes through the checks of install_download.
  if (!done.installed) {
    const RemoteRow mirrored = remote_row_at(rel, *row);
    const InstallOld old{local_only, find_base_row(ctx, rel)};
    platform::ItemStat placed;
    ActionOutcome installed = install_download(pair.local_path, rel, done, mirrored, seen, old,
                                               to_recycle_bin(engine.options.trash_dir), &placed);
    // A refused install returns before anything is recorded or counted, so the base row never
    // claims content that wasn't put in place.
    if (!installed) co_return installed;
    done.placed = placed;
  }
  // The download's own etag wins over the mirror's, because it names the version whose bytes were
  // fetched.
  const std::string etag = done.etag.empty() ? row->etag : done.etag;
  Result<void> recorded =
      done.placed ? record_placed_file(engine, pair, rel, row->id, etag, done.sha256, *done.placed)
                  : record_file_base(engine, pair, rel, row->id, etag, done.sha256);
  if (!recorded) co_return action_failed(std::move(recorded).error());
  count_download(engine, pair, rel, done, seen != nullptr);
  co_return ActionOutcome{};
}

Task<ActionOutcome> upload_in_place(Engine& engine, PairConfig pair, PlannedAction::Upload action,
                                    const PassContext& ctx) {
  tl::expected<platform::FileAttrs, ActionError> checked =
      check_local_unchanged(engine, pair, action.rel, ctx);
  if (!checked) co_return tl::unexpected(std::move(checked).error());
  const api::OnConflict on_conflict = on_conflict_of(pair);
  const LocalEntry* local = find_local_entry(ctx, action.rel);
  // Empty when the scan has no entry or no hash for the file; the copy on the server is then
  // skipped and upload_file does the hashing.
  std::optional<std::string> hash = local ? local->hash : std::nullopt;

  // A copy needs no content to be sent, but it is tried just for hashes the engine knows of, which
  // spares a request for new content.
  if (hash && engine.known_hashes.contains(*hash)) {
    api::UploadRequest req = placement(pair, action.rel, checked->size, checked->mtime_ms,
                                       on_conflict, action.if_match, *hash);
    Result<std::optional<Entry>> placed = co_await api::copy_on_server(engine.api, req);
    if (placed && *placed) {
      UploadDone up{std::move(**placed), *hash, checked->size, checked->mtime_ms, true};
      Result<void> recorded =
          record_upload_outcome(engine, pair, action.rel, action.item_id.has_value(), up);
      if (!recorded) co_return action_failed(std::move(recorded).error());
      co_return ActionOutcome{};
    }
    // Content the server lacks after all, or a server file that changed (the session
    // carries the same if-match and gets the server's own answer): upload it.
    if (!placed && !api::is_status(placed.error(), 412)) {
      // An error other than 412 ends the action here, sorted into an item problem or a plain
      // failure, without trying to send the content.
      JobResult r = classify_upload_error(placed.error());
      if (const auto* problem = std::get_if<ItemProblem>(&r)) {
        co_return problem_outcome(engine, *problem);
      }
      co_return action_failed(std::move(placed).error());
    }
  }

  std::optional<HashedFile> hashed;
  // The hash came from local, so local is not null here. The scanned size and mtime go along to
  // let upload_file notice a file that changed after the scan.
  if (hash) hashed = hashed_as_scanned(*local);
  UploadFileResult parts =
      co_await upload_file(engine, pair, action.rel, hash, hashed, on_conflict, action.if_match);
  if (!parts) co_return tl::unexpected(std::move(parts).error());
  co_return co_await finish_upload(engine, pair, action.rel, std::move(*parts), action.item_id,
                                   ctx);
}

Task<ActionOutcome> download_in_place(Engine& engine, PairConfig pair,
                                      PlannedAction::Download action, const PassContext& ctx) {
  std::optional<Entry> row = remote_by_id(engine.db, action.item_id);
  if (!row) co_return action_failed(Error("unknown server item"));
  std::optional<platform::PathBelow> part = part_path(pair.local_path, action.rel);
  if (!part) co_return action_failed(Error("not a local path: " + action.rel));

  std::optional<DownloadDone> done;
  // The folders first: a link or file on the way makes the item a problem, copy or not.
  if (Result<void> made = co_await make_part_folders(env_of(engine), *part); !made) {
    // Something in the way of the folders is a problem of this item, told apart from a disk error,
    // which is a failure.
    if (blocked_here(made.error())) co_return action_problem(std::string(kBlockedHere));
    co_return action_failed(std::move(made).error());
  }
  const PairRuntime* owner = find_pair_runtime(engine, pair.id);
  const RemoteRow mirrored = remote_row_at(action.rel, *row);
  // Without a hash in the mirror there is nothing to check a local copy against, so the content is
  // fetched.
  if (owner != nullptr && row->hash) {
    if (std::optional<LocalCopy> copy = find_local_copy(engine, *owner, action.rel, mirrored)) {
      JobEnv env = env_of(engine);
      fs::path from = copy->path;
      platform::PathBelow to = *part;
      std::string wanted = *row->hash;
      std::optional<std::string> copied = co_await copy_local_candidate(env, from, to, wanted);
      // A copy that failed or didn't match leaves done empty and the download falls through to the
      // server. A good one carries the mirror's etag, so finish_download normally has no need to
      // read the item again, and the label makes it count as a copy.
      if (copied) done = DownloadDone{row->etag, std::move(*copied), copy->label};
    }
  }
  if (!done) {
    tl::expected<DownloadDone, ActionError> fetched =
        co_await fetch_in_place(engine, pair, action.rel, *row, *part);
    if (!fetched) co_return tl::unexpected(std::move(fetched).error());
    done = std::move(*fetched);
  }
  co_return co_await finish_download(engine, pair, action.rel, action.item_id, std::move(*done),
                                     ctx, action.local_only);
}

Task<ActionOutcome> compare_in_place(Engine& engine, PairConfig pair, std::string rel,
                                     std::string item_id, const PassContext& ctx) {
  std::optional<platform::PathBelow> temp = compare_temp_path(pair.local_path, rel);
  if (!temp) co_return action_failed(Error("not a local path: " + rel));
  JobEnv env = env_of(engine);
  api::ApiClient api = engine.api;
  // The same job that a worker could run is awaited here directly, and its result is turned into
  // an outcome below.
  CompareJob job{item_id, *temp, engine.quick_transfers};
  JobResult r = co_await run_compare_job(env, std::move(api), std::move(job));
  if (auto* compared = std::get_if<CompareDone>(&r)) {
    co_return co_await finish_comparison(engine, pair, rel, item_id, std::move(compared->item),
                                         std::move(compared->hash), ctx);
  }
  if (const auto* problem = std::get_if<ItemProblem>(&r))
    co_return problem_outcome(engine, *problem);
  if (auto* failed = std::get_if<JobFailed>(&r)) co_return action_failed(std::move(failed->error));
  // JobResult is shared by several kinds of job, so an alternative that a comparison doesn't
  // produce is reported as a failure instead of being ignored.
  co_return action_failed(Error("a comparison result for another action"));
}

}  // namespace zorv::engine
