// Downloads into the temporary file beside their target (".{name}.zorv-part"), which
// outlives failures so that the next attempt asks only for the missing bytes, and the
// checks that put a finished download in place.
//
// A partial temporary file is continued only when it is known to hold the version the
// server still has: the ETag of the reply its bytes came from is kept in a small record
// beside it (".zorv-.{name}.zorv-part.etag", hidden from scans like every name that
// begins with ".zorv-"), written before the first byte of a reply that starts the file
// over. A temporary file without a matching record is started over, so two versions
// are never spliced together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/files.h"
#include "engine/status.h"
#include "engine/transfer_job.h"
#include "model/error.h"
#include "model/rows.h"

namespace zorv::engine {

struct Engine;
struct PairRuntime;

// The record of the ETag beside a temporary file.
std::filesystem::path etag_record_path(const std::filesystem::path& part);
// The ETag the record holds, or nothing when there is none (or it can't be read).
std::optional<std::string> read_etag_record(const std::filesystem::path& part);
// Replaces the record (an empty ETag removes it).
Result<void> write_etag_record(const std::filesystem::path& part, const std::string& etag);
// Removes the temporary file and its record; what is missing counts as removed.
void remove_part_file(const std::filesystem::path& part);
// The same on the blocking pool.
runtime::Task<void> discard_part_file(JobEnv env, std::filesystem::path part);

struct Fetched {
  std::string etag;                   // of the reply that completed the file
  std::optional<std::string> sha256;  // when the download already hashed the file
};

// Brings server item `item_id` into `part`. With `etag` (the mirror row's), a partial
// file whose record names that ETag is continued from its size (Range and If-Range);
// anything else starts from byte 0, and without `etag` nothing is resumed or recorded.
// A continued file that the server calls complete already (416) is hashed and taken
// when it matches `hash`, the server's hash of that version; else it is started over
// once. The file's parent folder must exist.
runtime::Task<Result<Fetched>> fetch_to_part_file(
    JobEnv env, api::ApiClient api, std::string item_id, std::optional<std::string> etag,
    std::optional<std::string> hash, std::filesystem::path part, api::DownloadProgress progress);

// Copies the local file `from` over the temporary file `part` (making its folder) and
// gives the copy's hash when it is `wanted`; a copy of other content is removed again,
// and any failure gives nothing: the caller downloads instead.
runtime::Task<std::optional<std::string>> copy_local_candidate(JobEnv env,
                                                               std::filesystem::path from,
                                                               std::filesystem::path part,
                                                               std::string wanted);

// The download job: a local copy of the same content when one is given and matches,
// else the server's content. Ends with DownloadDone, ItemProblem ("deleted on the
// server meanwhile", the server looked at afresh) or JobFailed.
runtime::Task<JobResult> run_download_job(JobEnv env, api::ApiClient api, DownloadJob job);

// A local file of any pair whose recorded content is the row's hash and whose size and
// time still match the record (at most 8 candidates are looked at); never the target
// itself. The label is the rel within the same pair, else the file's path.
std::optional<LocalCopy> find_local_copy(Engine& engine, const PairRuntime& pair,
                                         std::string_view rel, const RemoteRow& row);

// Puts a finished download in place, after the checks that nothing went wrong:
// - content whose hash differs from the row's for the same ETag is refused (the
//   temporary file removed): "the download didn't match the server's checksum";
// - the temporary file gets the row's modification time;
// - the local side must be as the pass saw it (`seen`, the pass's entry of the rel):
//   "deleted here while downloading", "changed here while downloading", "created
//   here while downloading";
// - a file already there goes to the trash first, never overwritten ("moving the old
//   {} to the trash"); a folder there is not replaced ("changed here while
//   downloading");
// - the temporary file takes the target's place ("replacing {}").
// `local_only` (the old version was only here) is kept for the callers' records: both
// kinds of old version go to the trash.
// `row` is the item's mirror row, refreshed by the caller when the download's ETag
// differs from it. Recording the file as synced is left to the caller.
ActionOutcome install_download(const std::filesystem::path& pair_folder, std::string_view rel,
                               const DownloadDone& done, const RemoteRow& row,
                               const LocalEntry* seen, bool local_only,
                               const std::optional<std::filesystem::path>& trash_dir);

}  // namespace zorv::engine
