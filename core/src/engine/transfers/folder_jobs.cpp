/*
 * Two coroutines turn server replies into a JobResult: one creates a folder, the other obtains the
 * content hash of a server file. Both keep a condition that concerns just this item apart, as
 * ItemProblem, and pass other errors on as JobFailed. The comparison downloads only when the
 * server's entry carries no hash, and then works through the temporary copy named in the job.
 */
#include "engine/transfers/folder_jobs.h"

#include <string>
#include <utility>

#include "api/api_error.h"
#include "api/files.h"
#include "engine/transfers/download.h"
#include "engine/transfers/job_runner.h"
#include "model/rel.h"

namespace zorv::engine {

std::optional<platform::PathBelow> compare_temp_path(const std::filesystem::path& pair_folder,
                                                     std::string_view rel) {
  if (rel.empty() || !local_path(pair_folder, rel)) return std::nullopt;
  // Only the last name changes, so the copy stays in the file's own folder: "docs/a.txt" gives
  // "docs/.zorv-a.txt.compare".
  const std::string temp = ".zorv-" + std::string(name_of_rel(rel)) + ".compare";
  return platform::PathBelow{pair_folder, join_rel(parent_rel(rel), temp)};
}

runtime::Task<JobResult> run_folder_job(api::ApiClient api, FolderJob job) {
  Result<Entry> created = co_await api::create_folder(api, job.parent_path, job.name);
  if (created) co_return FolderReady{std::move(*created)};
  if (api::is_status(created.error(), 409)) {
    // Something of that name is there: another device, or an earlier attempt, may have
    // made this very folder.
    Result<std::optional<Entry>> there = co_await api::stat_path(api, job.path);
    if (!there) co_return JobFailed{std::move(there).error()};
    // The look can succeed and still hold no entry, so that is tested before the kind is read.
    if (*there && (*there)->kind == EntryKind::Dir) co_return FolderReady{std::move(**there)};
    co_return ItemProblem{"a file with this name exists on the server", false};
  }
  if (api::is_status(created.error(), 404)) {
    co_return ItemProblem{"the parent folder is missing on the server", false};
  }
  co_return JobFailed{std::move(created).error()};
}

runtime::Task<JobResult> run_compare_job(JobEnv env, api::ApiClient api, CompareJob job) {
  // A server with quick transfers computes the hash on request.
  Result<std::optional<Entry>> item = std::optional<Entry>();
  if (job.quick_transfers) {
    item = co_await api::hash_item(api, job.item_id);
  } else {
    item = co_await api::get_item(api, job.item_id);
  }
  if (!item) {
    // Only the hash request gives 409 this meaning; after a plain look-up it ends as JobFailed.
    if (job.quick_transfers && api::is_status(item.error(), 409)) {
      co_return ItemProblem{"the file is changing on the server", false};
    }
    co_return JobFailed{std::move(item).error()};
  }
  if (!*item) co_return ItemProblem{"deleted on the server meanwhile", true};
  Entry entry = std::move(**item);
  if (entry.hash) {
    // Copied out first, because the entry that owns it is moved away in the next statement.
    std::string hash = *entry.hash;
    co_return CompareDone{std::move(entry), std::move(hash)};
  }

  platform::PathBelow temp = job.temp_path;
  std::optional<std::string> no_etag;
  std::optional<std::string> no_hash;
  api::DownloadProgress quiet;
  Result<Fetched> fetched =
      co_await fetch_to_part_file(env, api, job.item_id, no_etag, no_hash, temp, quiet);
  if (!fetched) co_return JobFailed{std::move(fetched).error()};
  // Hashed as it was written, unless a reply only continued it.
  Result<std::string> hash = std::string();
  if (fetched->sha256) {
    hash = std::move(*fetched->sha256);
  } else {
    hash = co_await hash_on_pool(env, temp.full());
  }
  if (!hash) co_return JobFailed{std::move(hash).error()};
  // Comes after the hashing, since hash_on_pool reads the copy by its path.
  co_await discard_part_file(env, temp);
  co_return CompareDone{std::move(entry), std::move(*hash)};
}

}  // namespace zorv::engine
