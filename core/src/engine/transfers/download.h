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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/files.h"
#include "engine/base/status.h"
#include "engine/transfers/transfer_job.h"
#include "model/error.h"
#include "model/rows.h"
#include "platform/file_io.h"
#include "state/synced.h"

namespace zorv::engine {

struct Engine;
struct PairRuntime;

// The record of the ETag beside a temporary file.
platform::PathBelow etag_record_path(const platform::PathBelow& part);
// The ETag the record holds, or nothing when there is none (or it can't be read).
std::optional<std::string> read_etag_record(const platform::PathBelow& part);
// Replaces the record (an empty ETag removes it).
Result<void> write_etag_record(const platform::PathBelow& part, const std::string& etag);
// Removes the temporary file and its record; what is missing counts as removed.
void remove_part_file(const platform::PathBelow& part);
// The same on the blocking pool.
runtime::Task<void> discard_part_file(JobEnv env, platform::PathBelow part);
// Makes the folders above the temporary file below the pair folder, on the blocking
// pool; a link or file on the way fails with ENOTDIR (blocked_here).
runtime::Task<Result<void>> make_part_folders(JobEnv env, platform::PathBelow part);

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
// What a caller adds: what spares the fetch hand-offs to the pool, and the content's size class.
struct FetchExtras {
  // The part file's ETag record (read_etag_record), read already on the pool.
  std::optional<std::optional<std::string>> record;
  // Run on the pool right after a body that arrived whole was written, in the same
  // call (api::DownloadFile::after_whole), with what the fetch then gives.
  std::function<void(const Fetched&)> after_whole;
  // The content is many MiB: it is received in larger pieces.
  bool large = false;
  // Run once a body that arrives whole is all in (api::DownloadFile::body_in).
  std::function<void()> body_in;
  // Run on the pool before the reply's first byte reaches the file
  // (api::DownloadFile::before_write).
  std::function<Result<void>(bool appending)> before_write;
};

runtime::Task<Result<Fetched>> fetch_to_part_file(
    JobEnv env, api::ApiClient api, std::string item_id, std::optional<std::string> etag,
    std::optional<std::string> hash, platform::PathBelow part, api::DownloadProgress progress,
    FetchExtras extras = {});

// Copies the local file `from` over the temporary file `part` (making its folder) and
// gives the copy's hash when it is `wanted`; a copy of other content is removed again,
// and any failure gives nothing: the caller downloads instead.
runtime::Task<std::optional<std::string>> copy_local_candidate(JobEnv env,
                                                               std::filesystem::path from,
                                                               platform::PathBelow part,
                                                               std::string wanted);

// The download job: a local copy of the same content when one is given and matches,
// else the server's content. Ends with DownloadDone, ItemProblem ("deleted on the
// server meanwhile", the server looked at afresh; a lasting "a link or file here stands
// where the server has a folder" when the folders above the target can't be made) or
// JobFailed (blocked_by_link_error, when a link or special file stands at the install
// place's target, before anything is made: before anything is asked for, too, but for a
// content small enough to arrive whole, whose place is looked at once its reply is in).
runtime::Task<JobResult> run_download_job(JobEnv env, api::ApiClient api, DownloadJob job);

// A local file of any pair whose recorded content is the row's hash and whose size and
// time still match the record (at most 8 candidates are looked at); never the target
// itself. The label is the rel within the same pair, else the file's path.
std::optional<LocalCopy> find_local_copy(Engine& engine, const PairRuntime& pair,
                                         std::string_view rel, const RemoteRow& row);
// The same among `sources`, the candidates local_with_hash gives for the row's hash.
std::optional<LocalCopy> find_local_copy(const Engine& engine, const PairRuntime& pair,
                                         std::string_view rel,
                                         const std::vector<CopySource>& sources);

// What install_download knows of the version a download replaces.
struct InstallOld {
  bool local_only = false;        // the Download action's flag: that version was only here
  const BaseRow* base = nullptr;  // the pass's base row of the rel, if any
  // No ETag record lies beside the temporary file: none was there when the download
  // looked, and none was written since. Spares a removal of nothing, which takes the
  // folder's lock as any other change of its names.
  bool no_record = false;
};

// How an old version that isn't simply replaced leaves its place: given the path, it
// moves the file or folder there away, keeping it for the user.
using MoveAside = std::function<Result<void>(const std::filesystem::path&)>;
// Into the trash, or into `trash_dir` when the options name one (move_to_recycle_bin).
MoveAside to_recycle_bin(std::optional<std::filesystem::path> trash_dir);

// Puts a finished download in place, after the checks that nothing went wrong:
// - content of the row's own version (the same ETag) whose hash or size differs from
//   the row's is refused (the temporary file removed): "the download didn't match the
//   server's checksum" / "... size";
// - the temporary file gets the row's modification time;
// - a link or file on the way to the target is a problem of the item: "a link or file
//   here stands where the server has a folder";
// - the local side must be as the pass saw it (`seen`, the pass's entry of the rel):
//   "deleted here while downloading", "changed here while downloading", "created
//   here while downloading"; a folder there is not replaced ("changed here while
//   downloading");
// - the synced file, still exactly as the base row and the scan have it (size, time,
//   identity, read right before), is replaced in one step. Anything else there (the
//   old version was only here, or it changed since it was synced) is moved aside
//   first, by `move_aside` ("moving the old {} to the trash"), and the temporary file
//   then takes the free name without replacing what may have appeared there meanwhile
//   ("changed while syncing") ("replacing {}" for other failures).
// `row` is the item's mirror row, refreshed by the caller when the download's ETag
// differs from it. Recording the file as synced is left to the caller; `placed`, when
// given, receives what the file in place was right before its rename (size, time, key).
ActionOutcome install_download(const std::filesystem::path& pair_folder, std::string_view rel,
                               const DownloadDone& done, const RemoteRow& row,
                               const LocalEntry* seen, const InstallOld& old,
                               const MoveAside& move_aside, platform::ItemStat* placed = nullptr);

}  // namespace zorv::engine
