#include "engine/transfers/download.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "api/api_error.h"
#include "engine/base/engine.h"
#include "engine/transfers/blocked.h"
#include "engine/transfers/job_runner.h"
#include "engine/transfers/recording.h"
#include "localfs/hash.h"
#include "localfs/identity.h"
#include "localfs/ops.h"
#include "model/rel.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "state/synced.h"

namespace zorv::engine {

namespace {

using platform::PathBelow;

// A content this large is received in the HTTP client's larger pieces: far fewer reads
// and hand-offs to the pool per MiB, for a buffer that a few such downloads at once can
// afford.
constexpr uint64_t kLargeContent = 4 * 1024 * 1024;

// Copies the regular file `from` (a link is refused) over `to`.
Result<void> copy_file_content(const std::filesystem::path& from, const PathBelow& to) {
  ZORV_ASSIGN_OR_RETURN(platform::ReadFile in,
                        platform::ReadFile::open(from, platform::Follow::No));
  ZORV_ASSIGN_OR_RETURN(platform::WriteFile out,
                        platform::WriteFile::open(to, platform::WriteMode::Truncate, 0644));
  char buf[64 * 1024];
  for (;;) {
    ZORV_ASSIGN_OR_RETURN(size_t n, in.read(buf, sizeof buf));
    if (n == 0) break;
    ZORV_TRY(out.write_all(std::string_view(buf, n)));
  }
  ZORV_TRY(out.sync());
  return out.close();
}

// Makes the folders above the temporary file through the link-refusing walk.
Result<void> make_part_folders(const PathBelow& part) {
  return platform::make_folders_below(part.base, parent_rel(part.rel));
}

// Copies the local file over the temporary file and gives its hash when that is the
// wanted one; a copy of other content is removed again.
Result<std::optional<std::string>> copy_local(const std::filesystem::path& from,
                                              const PathBelow& part, const std::string& wanted) {
  ZORV_TRY(make_part_folders(part));
  // The record would claim the copied bytes for a server reply.
  ZORV_TRY(platform::remove_file_below(etag_record_path(part)));
  ZORV_TRY(copy_file_content(from, part));
  Result<std::string> hash = hash_file(part.full());
  if (hash && *hash == wanted) return std::optional<std::string>(std::move(*hash));
  remove_part_file(part);
  return std::optional<std::string>();
}

}  // namespace

PathBelow etag_record_path(const PathBelow& part) {
  return part.beside(".zorv-" + std::string(part.name()) + ".etag");
}

std::optional<std::string> read_etag_record(const PathBelow& part) {
  Result<platform::ReadFile> in =
      platform::ReadFile::open(etag_record_path(part).full(), platform::Follow::No);
  if (!in) return std::nullopt;
  std::string text;
  char buf[1024];
  for (;;) {
    Result<size_t> n = in->read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(buf, *n);
    if (text.size() > 64 * 1024) return std::nullopt;  // no ETag is that long
  }
  return text;
}

Result<void> write_etag_record(const PathBelow& part, const std::string& etag) {
  const PathBelow record = etag_record_path(part);
  if (etag.empty()) return platform::remove_file_below(record);
  Result<void> written =
      platform::WriteFile::open(record, platform::WriteMode::Truncate, 0644)
          .and_then([&etag](platform::WriteFile file) { return file.write_all(etag); });
  if (written) return written;
  // No record is better than one that names other bytes.
  (void)platform::remove_file_below(record);
  return written;
}

void remove_part_file(const PathBelow& part) {
  (void)platform::remove_file_below(part);
  (void)platform::remove_file_below(etag_record_path(part));
}

runtime::Task<void> discard_part_file(JobEnv env, PathBelow part) {
  auto remove = [part] {
    remove_part_file(part);
    return Result<void>();
  };
  Result<void> removed = co_await file_work(env, std::move(remove));
  (void)removed;  // nothing of it is left, or nothing can be done about it
}

runtime::Task<Result<void>> make_part_folders(JobEnv env, PathBelow part) {
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  auto make = [part] { return make_part_folders(part); };
  Result<void> made = co_await file_work(env, std::move(make));
  co_return made;
}

runtime::Task<Result<Fetched>> fetch_to_part_file(JobEnv env, api::ApiClient api,
                                                  std::string item_id,
                                                  std::optional<std::string> etag,
                                                  std::optional<std::string> hash, PathBelow part,
                                                  api::DownloadProgress progress,
                                                  FetchExtras extras) {
  std::optional<std::string> resume_with;
  if (etag && !etag->empty()) {
    Result<std::optional<std::string>> record = std::optional<std::string>();
    if (extras.record) {
      record = *extras.record;
    } else {
      auto read_record = [part] {
        return Result<std::optional<std::string>>(read_etag_record(part));
      };
      record = co_await file_work(env, std::move(read_record));
    }
    if (record && *record == etag) resume_with = etag;
  }
  // Before the first byte of a reply that starts the file over, the record is made to
  // name that reply; without an etag to resume with later there is no record at all.
  const bool keep_record = etag.has_value();
  api::DownloadStart on_start = [part, keep_record](const std::string& reply_etag,
                                                    bool appending) -> Result<void> {
    if (appending) return {};
    return write_etag_record(part, keep_record ? reply_etag : std::string());
  };

  // The bytes are hashed on the pool as they are written; the hash holds only when a
  // reply wrote the file from its first byte.
  struct WrittenHash {
    Sha256 sha;
    bool from_start = false;
    std::optional<std::string> hex;  // once taken: the hash ends with it
    std::optional<std::string> take() {
      if (!hex) hex = sha.hex();
      return hex;
    }
  };
  auto written = std::make_shared<WrittenHash>();
  api::DownloadFile file{env.blocking != nullptr
                             ? boost::asio::any_io_executor(env.blocking->get_executor())
                             : boost::asio::any_io_executor(),
                         [written](std::string_view bytes, bool from_start) {
                           if (from_start) {
                             written->sha.restart();
                             written->hex.reset();
                             written->from_start = true;
                           }
                           written->sha.update(bytes);
                         },
                         extras.large,
                         {},
                         std::move(extras.body_in),
                         std::move(extras.before_write)};
  if (extras.after_whole) {
    file.after_whole = [written, then = std::move(extras.after_whole)](const std::string& got) {
      then(Fetched{got, written->take()});
    };
  }

  Result<std::string> got =
      co_await api::download_content(api, item_id, part, resume_with, progress, on_start, file);
  if (!got && resume_with && api::is_status(got.error(), 416)) {
    // The file already reaches the end of that version: take it when it is that version
    // whole, else start over.
    if (hash) {
      Result<std::string> sha = co_await hash_on_pool(env, part.full());
      if (sha && *sha == *hash) co_return Fetched{*resume_with, std::move(*sha)};
    }
    std::optional<std::string> none;
    got = co_await api::download_content(api, item_id, part, none, progress, on_start, file);
  }
  if (!got) co_return tl::unexpected(std::move(got).error());
  std::optional<std::string> sha;
  if (written->from_start) sha = written->take();
  co_return Fetched{std::move(*got), std::move(sha)};
}

runtime::Task<std::optional<std::string>> copy_local_candidate(JobEnv env,
                                                               std::filesystem::path from,
                                                               PathBelow part, std::string wanted) {
  auto copy = [from, part, wanted] { return copy_local(from, part, wanted); };
  Result<std::optional<std::string>> copied = co_await file_work(env, std::move(copy));
  if (!copied) co_return std::nullopt;
  co_return std::move(*copied);
}

namespace {

// A download that the job puts in place itself: what install_download does with it
// (run on the pool), with the file in place as it stood then.
struct PutThere {
  Result<ActionOutcome> outcome;
  platform::ItemStat placed;
};

PutThere put_in_place(const InstallPlace& place, const RemoteRow& row, const DownloadDone& done,
                      bool no_record = false) {
  PutThere out{ActionOutcome{}, {}};
  const InstallOld old{place.local_only, place.base ? &*place.base : nullptr, no_record};
  const LocalEntry* seen = place.seen ? &*place.seen : nullptr;
  out.outcome = install_download(place.pair_folder, place.rel, done, row, seen, old,
                                 to_recycle_bin(place.trash_dir), &out.placed);
  return out;
}

// The job's result for a download put in place (or refused there).
JobResult result_of(PutThere put, DownloadDone done) {
  if (!put.outcome) return JobFailed{std::move(put.outcome).error()};
  if (!*put.outcome) {
    ActionError& e = put.outcome->error();
    if (auto* failed = std::get_if<ActionError::Failed>(&e.value)) {
      return JobFailed{std::move(failed->error)};
    }
    if (auto* problem = std::get_if<ActionError::Problem>(&e.value)) {
      return ItemProblem{std::move(problem->text), false, true};
    }
    return ItemProblem{std::move(std::get<ActionError::Reason>(e.value).text)};
  }
  done.installed = true;
  done.placed = put.placed;
  return done;
}

runtime::Task<JobResult> install_in_job(JobEnv env, InstallPlace place, RemoteRow row,
                                        DownloadDone done) {
  auto put = [&place, &row, &done] { return Result<PutThere>(put_in_place(place, row, done)); };
  Result<PutThere> put_there = co_await file_work(env, std::move(put));
  if (!put_there) co_return JobFailed{std::move(put_there).error()};
  co_return result_of(std::move(*put_there), std::move(done));
}

// The download's result: put in place by the job when it is of the row's version and
// the job was given the place, else as it is in the temporary file.
runtime::Task<JobResult> done_with(JobEnv env, DownloadJob& job, DownloadDone done) {
  if (!job.install || done.etag != job.row.etag) co_return std::move(done);
  co_return co_await install_in_job(env, std::move(*job.install), job.row, std::move(done));
}

// What prepare_part found of the temporary file's ETag record.
struct Record {
  std::optional<std::string> etag;  // the ETag it holds, when it was read
  bool absent = false;              // there is none
};

// The target looked at (nothing is made for a place a link or special file holds), the
// folders above the temporary file made, and its ETag record read when `read_record`
// says so. Run on the pool.
Result<Record> prepare_place(const std::optional<std::filesystem::path>& target,
                             const PathBelow& part, bool read_record) {
  if (target && link_in_the_way(*target)) return fail(blocked_by_link_error());
  ZORV_TRY(make_part_folders(part));
  if (!read_record) return Record{};
  Record r{read_etag_record(part), false};
  // A record that couldn't be read is not one that isn't there. (The look-up finds the
  // name the read just missed in the kernel's cache, without the folder's lock.)
  r.absent = !r.etag && !platform::stat_path(etag_record_path(part).full(), platform::Follow::No);
  return r;
}

// prepare_place in one hand-off to the pool.
runtime::Task<Result<Record>> prepare_part(JobEnv env, std::optional<std::filesystem::path> target,
                                           PathBelow part, bool read_record) {
  auto prepare = [target, part, read_record] { return prepare_place(target, part, read_record); };
  Result<Record> prepared = co_await file_work(env, std::move(prepare));
  co_return prepared;
}

// The job's end when its place could not be prepared.
JobResult unprepared(Error e) {
  if (blocked_here(e)) return ItemProblem{std::string(kBlockedHere), false, true};
  return JobFailed{std::move(e)};
}

// Where a body that arrived whole is put in place right after it was written, in the
// same call on the pool; shared with that call, which may outlast the job's wait.
struct PutOnWrite {
  InstallPlace place;
  RemoteRow row;
  bool no_record = false;  // InstallOld::no_record
  std::optional<PutThere> put;
};

}  // namespace

runtime::Task<JobResult> run_download_job(JobEnv env, api::ApiClient api, DownloadJob job) {
  const RemoteRow& row = job.row;
  PathBelow part = job.part_path;
  const bool copy_first = job.local_copy && row.hash;
  const bool resumable = !row.etag.empty();
  std::optional<std::filesystem::path> target;
  if (job.install) target = local_path(job.install->pair_folder, job.install->rel);
  // A content small enough to arrive whole is never resumed: its place is prepared once
  // its reply is in, in the call that writes it, and the job asks the server at once.
  // The look-ups of the place wait for the lock of a folder that the other downloads
  // write into, while the job holds its place among the transfers.
  const bool prepare_late = !copy_first && row.size <= api::kWholeBody;
  Result<Record> prepared = Record{};
  if (!prepare_late) {
    prepared = co_await prepare_part(env, target, part, resumable && !copy_first);
    if (!prepared) co_return unprepared(std::move(prepared).error());
  }
  const bool record_read = prepared->etag.has_value();
  FetchExtras extras;
  extras.large = row.size >= kLargeContent;
  extras.body_in = std::move(job.body_in);
  if (copy_first) {
    std::filesystem::path from = job.local_copy->path;
    std::string wanted = *row.hash;
    std::optional<std::string> copied = co_await copy_local_candidate(env, from, part, wanted);
    if (copied) {
      DownloadDone done{row.etag, std::move(*copied), job.local_copy->label};
      co_return co_await done_with(env, job, std::move(done));
    }
  } else if (resumable) {
    extras.record = std::move(prepared->etag);  // none when prepared late: no resume
  }

  std::shared_ptr<PutOnWrite> on_write;
  if (job.install) {
    // A body that arrives whole is written without a record, so none is there to remove
    // when none was there before.
    on_write =
        std::make_shared<PutOnWrite>(PutOnWrite{*job.install, row, prepared->absent, std::nullopt});
    extras.after_whole = [on_write](const Fetched& got) {
      if (got.etag != on_write->row.etag || !got.sha256) return;
      const DownloadDone done{got.etag, *got.sha256, {}};
      on_write->put = put_in_place(on_write->place, on_write->row, done, on_write->no_record);
    };
  }
  // Before the reply's first byte reaches the temporary file: the place prepared, when
  // that waited for the reply; and unless the reply continues the bytes there, their
  // record removed. Bytes that start the file over would otherwise be claimed by it for
  // its version, should they stay (an install refused) and a later download resume from
  // them; a reply streamed writes its own record next. What went wrong when the place
  // was prepared late ends the job as it would have before asking.
  auto late_failure = std::make_shared<std::optional<Error>>();
  extras.before_write = [target, part, on_write, late_failure, prepare_late,
                         record_read](bool appending) -> Result<void> {
    bool record_there = record_read;
    if (prepare_late) {
      Result<Record> r = prepare_place(target, part, true);
      if (!r) {
        *late_failure = r.error();
        return fail(std::move(r).error());
      }
      // What can't be read as a record claims nothing.
      record_there = r->etag.has_value();
    }
    if (appending) return {};
    if (record_there) {
      if (Result<void> gone = platform::remove_file_below(etag_record_path(part)); !gone) {
        if (prepare_late) *late_failure = gone.error();
        return gone;
      }
    }
    if (on_write && (record_there || prepare_late)) on_write->no_record = true;
    return {};
  };
  api::DownloadProgress quiet;
  Result<Fetched> fetched = co_await fetch_to_part_file(env, api, row.id, row.etag, row.hash, part,
                                                        quiet, std::move(extras));
  if (!fetched) {
    if (*late_failure) co_return unprepared(std::move(**late_failure));
    if (api::is_status(fetched.error(), 404)) {
      co_await discard_part_file(env, part);
      co_return ItemProblem{"deleted on the server meanwhile", true};
    }
    co_return JobFailed{std::move(fetched).error()};
  }
  if (!fetched->sha256) {
    Result<std::string> sha = co_await hash_on_pool(env, part.full());
    if (!sha) co_return JobFailed{std::move(sha).error()};
    fetched->sha256 = std::move(*sha);
  }
  DownloadDone done{std::move(fetched->etag), std::move(*fetched->sha256), {}};
  if (on_write && on_write->put) co_return result_of(std::move(*on_write->put), std::move(done));
  co_return co_await done_with(env, job, std::move(done));
}

std::optional<LocalCopy> find_local_copy(Engine& engine, const PairRuntime& pair,
                                         std::string_view rel, const RemoteRow& row) {
  if (!row.hash) return std::nullopt;
  return find_local_copy(engine, pair, rel, local_with_hash(engine.db, *row.hash));
}

std::optional<LocalCopy> find_local_copy(const Engine& engine, const PairRuntime& pair,
                                         std::string_view rel,
                                         const std::vector<CopySource>& sources) {
  for (const CopySource& source : sources) {
    const bool same_pair = source.pair == pair.config.id;
    if (same_pair && source.rel == rel) continue;
    const PairRuntime* owner = nullptr;
    for (const PairRuntime& p : engine.pairs) {
      if (p.config.id == source.pair) owner = &p;
    }
    if (owner == nullptr) continue;
    std::optional<std::filesystem::path> path = local_path(owner->config.local_path, source.rel);
    if (!path) continue;
    Result<platform::FileAttrs> attrs = platform::stat_path(*path, platform::Follow::No);
    if (!attrs || attrs->kind != platform::FileKind::File ||
        attrs->size != static_cast<uint64_t>(source.size) || attrs->mtime_ms != source.mtime) {
      continue;
    }
    return LocalCopy{*path, same_pair ? source.rel : path->string()};
  }
  return std::nullopt;
}

MoveAside to_recycle_bin(std::optional<std::filesystem::path> trash_dir) {
  return [trash_dir = std::move(trash_dir)](const std::filesystem::path& path) {
    return move_to_recycle_bin(trash_dir, path);
  };
}

namespace {

// Whether the local file is still the synced one, exactly as the base row and the scan
// have it: then nothing but an old copy of the server's is lost when the download
// takes its place.
bool still_the_synced_file(const platform::ItemStat& now, const LocalEntry* seen,
                           const BaseRow* base) {
  if (seen == nullptr || seen->is_dir || base == nullptr || base->kind != EntryKind::File) {
    return false;
  }
  if (now.attrs.kind != platform::FileKind::File || !base->file_id) return false;
  const std::string identity = FileIdentity{now.key.volume, now.key.index}.text();
  return now.attrs.size == static_cast<uint64_t>(base->size) && now.attrs.mtime_ms == base->mtime &&
         *base->file_id == identity && (!seen->file_id || *seen->file_id == identity);
}

// A failure of the file system on the way to the target: a link or file standing where
// the server has a folder is a problem of the item, anything else an error.
ActionOutcome file_failure(Error e) {
  if (blocked_here(e)) return tl::unexpected(ActionError::problem(std::string(kBlockedHere)));
  return tl::unexpected(ActionError::failed(std::move(e)));
}

ActionOutcome failed_replacing(Error e, const std::string& name) {
  if (blocked_here(e)) return file_failure(std::move(e));
  return tl::unexpected(ActionError::failed(std::move(e).wrap("replacing " + name)));
}

}  // namespace

ActionOutcome install_download(const std::filesystem::path& pair_folder, std::string_view rel,
                               const DownloadDone& done, const RemoteRow& row,
                               const LocalEntry* seen, const InstallOld& old,
                               const MoveAside& move_aside, platform::ItemStat* placed) {
  std::optional<PathBelow> part = part_path(pair_folder, rel);
  if (!part) return tl::unexpected(ActionError::failed(Error("not a local path")));
  const PathBelow target{pair_folder, std::string(rel)};
  const std::string name(rel);
  // The temporary file, its record and the target are in one folder: reached once, and
  // every step below stays in it.
  if (parent_rel(part->rel) != parent_rel(target.rel)) {
    return tl::unexpected(ActionError::failed(Error("not a local path")));
  }
  Result<platform::FolderBelow> held = platform::FolderBelow::holding(target);
  if (!held) return file_failure(std::move(held).error());
  const platform::FolderBelow& folder = *held;
  const std::string part_name(part->name());
  const std::string target_name(target.name());
  const std::string record_name(etag_record_path(*part).name());
  auto discard_part = [&] {
    (void)folder.remove_file(part_name);
    (void)folder.remove_file(record_name);
  };

  const bool own_version = done.etag == row.etag;
  // The same version as the row: its hash and size are those of the content.
  if (own_version && row.hash && *row.hash != done.sha256) {
    discard_part();
    return tl::unexpected(ActionError::reason("the download didn't match the server's checksum"));
  }
  if (Result<void> timed = folder.set_mtime(part_name, row.mtime); !timed) {
    return file_failure(std::move(timed).error());
  }
  // The file as it will stand in place: the rename changes none of this.
  Result<platform::ItemStat> ready = folder.stat(part_name);
  if (!ready) return file_failure(std::move(ready).error());
  if (own_version && ready->attrs.size != row.size) {
    discard_part();
    return tl::unexpected(ActionError::reason("the download didn't match the server's size"));
  }

  Result<platform::ItemStat> now = folder.stat(target_name);
  if (!now && blocked_here(now.error())) return file_failure(std::move(now).error());
  if (seen != nullptr) {
    if (!now) return tl::unexpected(ActionError::reason("deleted here while downloading"));
    if (!seen->is_dir && (now->attrs.size != seen->size || now->attrs.mtime_ms != seen->mtime)) {
      return tl::unexpected(ActionError::reason("changed here while downloading"));
    }
  } else if (now) {
    return tl::unexpected(ActionError::reason("created here while downloading"));
  }
  if (now && now->attrs.kind == platform::FileKind::Dir) {
    return tl::unexpected(ActionError::reason("changed here while downloading"));
  }

  if (now && !old.local_only && still_the_synced_file(*now, seen, old.base)) {
    // Checked just now; the rename replaces that file in one step.
    if (Result<void> moved = folder.rename(part_name, target_name, platform::Replace::Yes);
        !moved) {
      return failed_replacing(std::move(moved).error(), name);
    }
  } else {
    if (now) {
      if (Result<void> kept = move_aside(target.full()); !kept) {
        return tl::unexpected(ActionError::failed(
            std::move(kept).error().wrap("moving the old " + name + " to the trash")));
      }
    }
    // Whatever appears at the target from here on stays: the rename never replaces it.
    Result<void> moved = folder.rename(part_name, target_name, platform::Replace::No);
    if (!moved && moved.error().os_code() == std::errc::file_exists) {
      return tl::unexpected(ActionError::reason(std::string(kChangedWhileSyncing)));
    }
    if (!moved) return failed_replacing(std::move(moved).error(), name);
  }
  if (!old.no_record) (void)folder.remove_file(record_name);
  if (placed != nullptr) *placed = *ready;
  return {};
}

}  // namespace zorv::engine
