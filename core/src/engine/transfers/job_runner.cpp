/*
 * run_job picks the coroutine for the kind of job it holds and returns that coroutine's result
 * together with the index it was given. Small uploads are carried out here: known content is first
 * tried as a copy on the server, and otherwise the file is read through file_work, compared with
 * the size and mtime in the job, and sent. Errors of both requests go through
 * classify_upload_error. The other kinds have their own coroutines elsewhere, and the helpers here
 * build requests, compare attributes and hash files.
 */
#include "engine/transfers/job_runner.h"

#include <string>

#include "api/api_error.h"
#include "api/files.h"
#include "api/uploads.h"
#include "engine/transfers/download.h"
#include "engine/transfers/folder_jobs.h"
#include "engine/transfers/recording.h"
#include "engine/transfers/session_upload.h"
#include "localfs/hash.h"
#include "platform/fs.h"

namespace zorv::engine {

// Kinds other than small uploads and downloads, session uploads included, give nothing, which is
// not the same as a size of 0.
std::optional<uint64_t> job_size(const TransferJob& job) {
  if (const auto* small = std::get_if<SmallUploadJob>(&job)) return small->file.size;
  if (const auto* download = std::get_if<DownloadJob>(&job)) return download->row.size;
  return std::nullopt;
}

api::UploadRequest upload_request(const UploadFields& file) {
  api::UploadRequest r;
  r.parent_path = file.parent_path;
  r.name = file.name;
  r.size = file.size;
  r.mtime = file.mtime;
  r.on_conflict = file.on_conflict;
  r.if_match = file.if_match;
  r.sha256 = file.sha256;
  return r;
}

// A failed stat counts as changed, so a file that is gone gives false. Only size and mtime are
// compared, not content.
bool file_unchanged(const std::filesystem::path& path, uint64_t size, int64_t mtime) {
  Result<platform::FileAttrs> attrs = platform::stat_path(path, platform::Follow::No);
  return attrs && attrs->size == size && attrs->mtime_ms == mtime;
}

runtime::Task<Result<std::string>> hash_on_pool(JobEnv env, std::filesystem::path path) {
  // The lambda holds its own copy of the path, so the work does not lean on this coroutine's
  // parameter.
  auto hash = [path] { return hash_file(path); };
  co_return co_await file_work(env, std::move(hash));
}

// The listed HTTP statuses concern this one file and become results about it. Anything else, such
// as a 500 or an error that is not an HTTP reply, stays a JobFailed with the original error.
JobResult classify_upload_error(const Error& error) {
  const api::ApiError* e = api::api_error(error);
  if (e != nullptr && e->kind == api::ApiError::Kind::Http) {
    switch (e->status) {
      case 412:
        return ChangedOnServer{};
      case 409:
      case 422:
        return ItemProblem{e->text(), true};
      case 404:
        return ItemProblem{"the folder is missing on the server", true};
      default:
        break;
    }
  }
  return JobFailed{error};
}

runtime::Task<JobResult> run_small_upload(JobEnv env, api::ApiClient api, SmallUploadJob job) {
  const UploadFields& file = job.file;
  api::UploadRequest req = upload_request(file);
  if (file.known) {
    Result<std::optional<Entry>> placed = co_await api::copy_on_server(api, req);
    if (!placed) co_return classify_upload_error(placed.error());
    // A successful reply without an entry means no copy was made, and the job goes on to send the
    // bytes. The last field is true here and false after a real upload.
    if (*placed)
      co_return UploadDone{std::move(**placed), file.sha256, file.size, file.mtime, true};
  }

  struct Read {
    std::string bytes;
    bool unchanged = false;
    std::optional<std::string> refused;  // why the file is not to be read now
  };
  std::filesystem::path path = file.local_path;
  auto read_file = [path, size = file.size, mtime = file.mtime,
                    check = std::move(job.check)]() -> Result<Read> {
    // Runs before the file is opened. A refusal travels as a value with its reason, which keeps it
    // apart from a failed read.
    if (check) {
      tl::expected<platform::FileAttrs, ActionError> ok =
          local_unchanged(check->pair_folder, check->rel, SeenFile{size, mtime}, check->now);
      if (!ok) return Read{{}, false, std::get<ActionError::Reason>(ok.error().value).text};
    }
    // The whole content of a regular file (a link is refused).
    return platform::read_whole_file(path, platform::Follow::No).map([&](std::string bytes) {
      // The bytes sent must be the whole file as the pass saw it.
      const bool same = bytes.size() == size && file_unchanged(path, size, mtime);
      // The attributes were taken after the read, so a write during it shows as a new size or
      // mtime. With a size of 10 in the job, 12 bytes read give false.
      return Read{std::move(bytes), same, std::nullopt};
    });
  };
  Result<Read> read = co_await file_work(env, std::move(read_file));
  if (!read) co_return ItemProblem{"vanished", false};
  // Tested before `unchanged`, which is false for a refused file too and would hide the reason
  // behind "changed while syncing".
  if (read->refused) co_return ItemProblem{std::move(*read->refused), false};
  if (!read->unchanged) co_return ItemProblem{"changed while syncing", false};

  std::string bytes = std::move(read->bytes);
  Result<Entry> placed = co_await api::simple_upload_bytes(api, req, std::move(bytes));
  if (!placed) co_return classify_upload_error(placed.error());
  // Hash, size and mtime come from the job, not from the bytes sent; the check after the read is
  // what ties them together.
  co_return UploadDone{std::move(*placed), file.sha256, file.size, file.mtime, false};
}

runtime::Task<JobOutput> run_job(JobEnv env, api::ApiClient api, uint64_t index, TransferJob job) {
  JobOutput out;
  out.index = index;
  // Each get_if points into this coroutine's own `job`, so the payload can be moved out of it.
  if (auto* small = std::get_if<SmallUploadJob>(&job)) {
    out.result = co_await run_small_upload(env, std::move(api), std::move(*small));
  } else if (auto* session = std::get_if<SessionUploadJob>(&job)) {
    out.result =
        co_await run_session_upload(env, std::move(api), std::move(*session), out.job_bytes);
  } else if (auto* folder = std::get_if<FolderJob>(&job)) {
    out.result = co_await run_folder_job(std::move(api), std::move(*folder));
  } else if (auto* download = std::get_if<DownloadJob>(&job)) {
    out.result = co_await run_download_job(env, std::move(api), std::move(*download));
  } else if (auto* compare = std::get_if<CompareJob>(&job)) {
    out.result = co_await run_compare_job(env, std::move(api), std::move(*compare));
  }
  co_return out;
}

}  // namespace zorv::engine
