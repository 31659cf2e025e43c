/*
 * Brings the content of a server file into a part file and then puts that file in place of the
 * local one. A job first tries to copy a local file with the same hash, which find_local_copy
 * looks up, and otherwise downloads, resuming an earlier part when the etag record beside it names
 * the wanted version. Part and record belong together: the record is removed or rewritten before
 * other bytes go into the part. Inside the tasks, file access and hashing are handed to file_work
 * and hash_on_pool. install_download comes last and checks both the content and the target before
 * it replaces anything.
 */
#include "engine/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "api/api_error.h"
#include "engine/engine.h"
#include "engine/job_runner.h"
#include "localfs/hash.h"
#include "localfs/ops.h"
#include "model/rel.h"
#include "platform/fs.h"
#include "state/synced.h"

namespace zorv::engine {

namespace {

// A descriptor closed with its owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Creates or truncates `path` for writing; a link there is refused, never followed.
Result<Fd> create_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(Error::from_errno(errno));
  return Result<Fd>(tl::in_place, fd);
}

// A write may take only part of the data, so the rest is offered again until none is left; a
// signal that arrives before any byte was written is not an error.
Result<void> write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> remove_if_there(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return fail(Error::from_code(ec));
  return {};
}

// Copies the regular file `from` (a link is refused) over `to`.
Result<void> copy_file_content(const std::filesystem::path& from, const std::filesystem::path& to) {
  ZORV_ASSIGN_OR_RETURN(platform::ReadFile in,
                        platform::ReadFile::open(from, platform::Follow::No));
  // The source is opened first, so one that can't be opened leaves `to` untouched.
  ZORV_ASSIGN_OR_RETURN(Fd out, create_file(to));
  char buf[64 * 1024];
  for (;;) {
    ZORV_ASSIGN_OR_RETURN(size_t n, in.read(buf, sizeof buf));
    if (n == 0) break;
    ZORV_TRY(write_all(out.fd, buf, n));
  }
  if (::fsync(out.fd) != 0) return fail(Error::from_errno(errno));
  return {};
}

// Copies the local file over the temporary file and gives its hash when that is the
// wanted one; a copy of other content is removed again.
Result<std::optional<std::string>> copy_local(const std::filesystem::path& from,
                                              const std::filesystem::path& part,
                                              const std::string& wanted) {
  std::error_code ec;
  std::filesystem::create_directories(part.parent_path(), ec);
  if (ec) return fail(Error::from_code(ec));
  // The record would claim the copied bytes for a server reply.
  ZORV_TRY(remove_if_there(etag_record_path(part)));
  ZORV_TRY(copy_file_content(from, part));
  Result<std::string> hash = hash_file(part);
  // The copy is hashed, not the source, so a source that changed since it was recorded, or during
  // the copy, doesn't pass. A failed hash is handled like other content.
  if (hash && *hash == wanted) return std::optional<std::string>(std::move(*hash));
  remove_part_file(part);
  return std::optional<std::string>();
}

}  // namespace

// The record sits beside the part: for "x.part" it is ".zorv-x.part.etag".
std::filesystem::path etag_record_path(const std::filesystem::path& part) {
  return part.parent_path() / (".zorv-" + part.filename().string() + ".etag");
}

// A missing, unreadable, linked or oversized record gives nothing; fetch_to_part_file then starts
// from the first byte.
std::optional<std::string> read_etag_record(const std::filesystem::path& part) {
  Result<platform::ReadFile> in =
      platform::ReadFile::open(etag_record_path(part), platform::Follow::No);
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

Result<void> write_etag_record(const std::filesystem::path& part, const std::string& etag) {
  const std::filesystem::path record = etag_record_path(part);
  if (etag.empty()) return remove_if_there(record);
  Result<void> written = create_file(record).and_then(
      [&etag](const Fd& fd) { return write_all(fd.fd, etag.data(), etag.size()); });
  if (written) return written;
  // No record is better than one that names other bytes.
  (void)remove_if_there(record);
  return written;
}

void remove_part_file(const std::filesystem::path& part) {
  (void)remove_if_there(part);
  (void)remove_if_there(etag_record_path(part));
}

runtime::Task<void> discard_part_file(JobEnv env, std::filesystem::path part) {
  auto remove = [part] {
    remove_part_file(part);
    return Result<void>();
  };
  Result<void> removed = co_await file_work(env, std::move(remove));
  (void)removed;  // nothing of it is left, or nothing can be done about it
}

// Resumes only when the record beside the part names the wanted etag; otherwise the download
// starts over. The returned hash is set only when it had to be computed on the way, so a caller
// that gets none hashes the part itself.
runtime::Task<Result<Fetched>> fetch_to_part_file(
    JobEnv env, api::ApiClient api, std::string item_id, std::optional<std::string> etag,
    std::optional<std::string> hash, std::filesystem::path part, api::DownloadProgress progress) {
  std::optional<std::string> resume_with;
  if (etag && !etag->empty()) {
    auto read_record = [part] {
      return Result<std::optional<std::string>>(read_etag_record(part));
    };
    Result<std::optional<std::string>> record = co_await file_work(env, std::move(read_record));
    if (record && *record == etag) resume_with = etag;
  }
  // Before the first byte of a reply that starts the file over, the record is made to
  // name that reply; without an etag to resume with later there is no record at all.
  const bool keep_record = etag.has_value();
  api::DownloadStart on_start = [part, keep_record](const std::string& reply_etag,
                                                    bool appending) -> Result<void> {
    // Appended bytes belong to the version that the record already names.
    if (appending) return {};
    return write_etag_record(part, keep_record ? reply_etag : std::string());
  };

  Result<std::string> got =
      co_await api::download_content(api, item_id, part, resume_with, progress, on_start);
  // A 416 answer means that the requested range starts at or past the end. For example, a part
  // with all 1000 bytes of a 1000-byte file asks from byte 1000; its hash then tells whether it
  // can be kept without another download.
  if (!got && resume_with && api::is_status(got.error(), 416)) {
    // The file already reaches the end of that version: take it when it is that version
    // whole, else start over.
    if (hash) {
      Result<std::string> sha = co_await hash_on_pool(env, part);
      if (sha && *sha == *hash) co_return Fetched{*resume_with, std::move(*sha)};
    }
    std::optional<std::string> none;
    got = co_await api::download_content(api, item_id, part, none, progress, on_start);
  }
  if (!got) co_return tl::unexpected(std::move(got).error());
  co_return Fetched{std::move(*got), std::nullopt};
}

runtime::Task<std::optional<std::string>> copy_local_candidate(JobEnv env,
                                                               std::filesystem::path from,
                                                               std::filesystem::path part,
                                                               std::string wanted) {
  auto copy = [from, part, wanted] { return copy_local(from, part, wanted); };
  Result<std::optional<std::string>> copied = co_await file_work(env, std::move(copy));
  // A failed copy is no failure of the job, which goes on to download. copy_local removes the
  // record before it writes to the part, so a half-copied part is not resumed.
  if (!copied) co_return std::nullopt;
  co_return std::move(*copied);
}

runtime::Task<JobResult> run_download_job(JobEnv env, api::ApiClient api, DownloadJob job) {
  const RemoteRow& row = job.row;
  std::filesystem::path part = job.part_path;
  if (job.local_copy && row.hash) {
    std::filesystem::path from = job.local_copy->path;
    std::string wanted = *row.hash;
    std::optional<std::string> copied = co_await copy_local_candidate(env, from, part, wanted);
    // No request was made, so the etag is the one in the row.
    if (copied) co_return DownloadDone{row.etag, std::move(*copied), job.local_copy->label};
  }

  auto make_folders = [part]() -> Result<void> {
    std::error_code ec;
    std::filesystem::create_directories(part.parent_path(), ec);
    if (ec) return fail(Error::from_code(ec));
    return {};
  };
  Result<void> made = co_await file_work(env, std::move(make_folders));
  if (!made) co_return JobFailed{std::move(made).error()};

  api::DownloadProgress quiet;
  Result<Fetched> fetched =
      co_await fetch_to_part_file(env, api, row.id, row.etag, row.hash, part, quiet);
  if (!fetched) {
    // The part is of no use once the item is gone, so it is removed; after other errors it is left
    // for a later try to resume.
    if (api::is_status(fetched.error(), 404)) {
      co_await discard_part_file(env, part);
      co_return ItemProblem{"deleted on the server meanwhile", true};
    }
    co_return JobFailed{std::move(fetched).error()};
  }
  // The hash is already known when a 416 answer made fetch_to_part_file compute it, so the file is
  // not read a second time.
  if (fetched->sha256) co_return DownloadDone{fetched->etag, std::move(*fetched->sha256), {}};
  Result<std::string> sha = co_await hash_on_pool(env, part);
  if (!sha) co_return JobFailed{std::move(sha).error()};
  co_return DownloadDone{fetched->etag, std::move(*sha), {}};
}

// Goes through the recorded files with the wanted hash and takes the first that still looks as
// recorded, by kind, size and time. That is a cheap test, not proof; copy_local hashes the copy
// before it is used.
std::optional<LocalCopy> find_local_copy(Engine& engine, const PairRuntime& pair,
                                         std::string_view rel, const RemoteRow& row) {
  if (!row.hash) return std::nullopt;
  for (const CopySource& source : local_with_hash(engine.db, *row.hash)) {
    const bool same_pair = source.pair == pair.config.id;
    // The item's own path is no source: its file is the one to be replaced.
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

// The order matters: checksum, then the state of the target, then the trash, then the rename, so
// that every check comes before the user's file is moved. Outcomes given as a reason let the item
// wait and be tried again.
ActionOutcome install_download(const std::filesystem::path& pair_folder, std::string_view rel,
                               const DownloadDone& done, const RemoteRow& row,
                               const LocalEntry* seen, bool local_only,
                               const std::optional<std::filesystem::path>& trash_dir) {
  std::optional<std::filesystem::path> target = local_path(pair_folder, rel);
  std::optional<std::filesystem::path> part = part_path(pair_folder, rel);
  if (!target || !part) return tl::unexpected(ActionError::failed(Error("not a local path")));
  const std::string name(rel);

  // The row's hash speaks for the row's etag only. If the server sent another version meanwhile,
  // the etags differ and a different hash is to be expected.
  if (row.hash && *row.hash != done.sha256 && done.etag == row.etag) {
    remove_part_file(*part);
    return tl::unexpected(ActionError::reason("the download didn't match the server's checksum"));
  }
  // The time is set on the part before the rename, so the file never appears under its own name
  // with the time of the download.
  if (Result<void> timed = set_local_mtime(*part, row.mtime); !timed) {
    return tl::unexpected(ActionError::failed(std::move(timed).error()));
  }

  Result<platform::FileAttrs> now = platform::stat_path(*target, platform::Follow::No);
  // `seen` is the local entry as it was known before the download, null when there was none. A
  // file of 10 bytes then and 12 now is left alone, so an edit made during the download is not
  // overwritten.
  if (seen != nullptr) {
    if (!now) return tl::unexpected(ActionError::reason("deleted here while downloading"));
    if (!seen->is_dir && (now->size != seen->size || now->mtime_ms != seen->mtime)) {
      return tl::unexpected(ActionError::reason("changed here while downloading"));
    }
  } else if (now) {
    return tl::unexpected(ActionError::reason("created here while downloading"));
  }

  (void)local_only;
  if (now && now->kind == platform::FileKind::Dir) {
    return tl::unexpected(ActionError::reason("changed here while downloading"));
  }
  if (now) {
    if (Result<void> moved = move_to_recycle_bin(trash_dir, *target); !moved) {
      return tl::unexpected(ActionError::failed(
          std::move(moved).error().wrap("moving the old " + name + " to the trash")));
    }
  }
  std::error_code ec;
  std::filesystem::rename(*part, *target, ec);
  if (ec) {
    return tl::unexpected(ActionError::failed(Error::from_code(ec).wrap("replacing " + name)));
  }
  (void)remove_if_there(etag_record_path(*part));
  return {};
}

}  // namespace zorv::engine
