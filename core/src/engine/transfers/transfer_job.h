// Transfer jobs: the five kinds of work a pair pass hands to the worker set, and what
// a job hands back. A job carries copies of everything it needs (paths, texts, shared
// progress handles) and never refers to the engine, its database or the pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/uploads.h"
#include "engine/records.h"
#include "model/entry.h"
#include "model/error.h"
#include "model/rows.h"
#include "platform/file_io.h"
#include "runtime/channel.h"
#include "runtime/flag.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace zorv::engine {

// Where jobs run: new strands of the engine's io_context, and its blocking pool for
// file work.
struct JobEnv {
  boost::asio::io_context::executor_type executor;
  boost::asio::thread_pool* blocking = nullptr;

  static JobEnv of(runtime::Runtime& rt) { return {rt.executor(), &rt.blocking_pool()}; }
};

// The engine's progress watches, shared with the tasks that move bytes.
struct ProgressHandles {
  runtime::WatchSender<std::optional<Progress>> progress;
  runtime::WatchSender<std::optional<TransferProgress>> transfer;
};

// What both upload kinds send: one local file and where it goes on the server.
struct UploadFields {
  std::filesystem::path local_path;
  std::string parent_path;              // server path of the receiving folder
  std::string name;                     // the file's name on the server
  std::string sha256;                   // the content hash the pass holds
  std::optional<std::string> if_match;  // etag of the server item the upload replaces
  api::OnConflict on_conflict = api::OnConflict::Fail;
  uint64_t size = 0;   // as the pass read them
  int64_t mtime = 0;   // ms since 1970
  bool known = false;  // the server said it already stores this content
};

// The look at the local file that the pass leaves to a job, which makes it on the
// blocking pool right before it reads the file: the checks of check_local_unchanged
// against the size and time in the job's UploadFields (the scan's), busy as of `now`,
// the wall clock when the pass decided (ms since 1970).
struct LocalCheck {
  std::filesystem::path pair_folder;
  std::string rel;
  int64_t now = 0;
};

// A file sent in one request.
struct SmallUploadJob {
  UploadFields file;
  std::optional<LocalCheck> check;
};

// A session a running upload opened, handed to the pass as soon as it is open, so that
// an upload cut off by a stop or a crash takes its session up again next time instead
// of sending every part anew. The job sends no part before the pass has kept it
// (`kept` notified): a kill after the first part finds the session in the database.
struct NewSession {
  std::string pair_id;
  std::string rel;
  std::string upload_id;
  std::string sha256;
  uint64_t size = 0;
  std::shared_ptr<runtime::Notify> kept = runtime::Notify::create();
};

// A file sent in parts through an upload session.
struct SessionUploadJob {
  UploadFields file;
  std::string pair_id;
  std::string rel;
  // An unfinished session of the same content, saved for this pair and rel.
  std::optional<std::string> saved_upload_id;
  ProgressHandles progress;
  runtime::SharedFlag command_waiting;
  // Where the session it opens goes (the worker set fills it in; none: nowhere).
  std::optional<runtime::Sender<NewSession>> opened;
};

// A folder to create on the server.
struct FolderJob {
  std::string rel;
  std::string parent_path;
  std::string name;
  std::string path;  // the folder's own server path
};

// A local file that holds the wanted content, to copy instead of downloading.
struct LocalCopy {
  std::filesystem::path path;
  std::string label;  // names the file to the user
};

// What a download job needs to put its file in place itself, on the blocking pool, with
// the checks of install_download: the pass's view of the target when the job was made.
struct InstallPlace {
  std::filesystem::path pair_folder;
  std::string rel;
  std::optional<LocalEntry> seen;  // the pass's entry of the rel
  std::optional<BaseRow> base;     // the pass's base row of the rel
  bool local_only = false;         // the old version was only here
  std::optional<std::filesystem::path> trash_dir;
};

// A server file to bring into the temporary files beside its target.
struct DownloadJob {
  RemoteRow row;                  // the mirror row when the job was made
  platform::PathBelow part_path;  // ".{name}.zorv-part" beside the target
  std::optional<LocalCopy> local_copy;
  // When given, a download of the row's own version (its ETag) is put in place by the
  // job; another version is left in the temporary file for the pass.
  std::optional<InstallPlace> install;
  // Run once the whole body of a small file has arrived: what is left (write, sync,
  // install) needs no connection (the worker set fills it in; none: nothing is told).
  std::function<void()> body_in;
};

// A server file whose content hash is wanted.
struct CompareJob {
  std::string item_id;
  platform::PathBelow temp_path;  // where a copy of the server file may be downloaded
  bool quick_transfers = false;   // the server computes hashes on request
};

using TransferJob =
    std::variant<SmallUploadJob, SessionUploadJob, FolderJob, DownloadJob, CompareJob>;

// The bytes a job books against the limit of bytes in flight: the file's size for a
// small upload and a download, nothing for the other kinds.
std::optional<uint64_t> job_size(const TransferJob& job);

// A finished upload: the placed item with what was uploaded.
struct UploadDone {
  Entry item;
  std::string sha256;
  uint64_t size = 0;
  int64_t mtime = 0;
  bool copied = false;  // a server-side copy placed it
};
// Every part of the session is on the server; the session is not completed yet.
struct PartsSent {
  std::string upload_id;
  std::string sha256;
  uint64_t size = 0;
  int64_t mtime = 0;
};
// Sending the parts failed; the session stays open so that a later upload resumes it.
struct PartsFailed {
  std::string upload_id;
  std::string sha256;
  uint64_t size = 0;
  int64_t mtime = 0;
  Error error;
};
struct FolderReady {
  Entry folder;
};
// The temporary file holds the server's content (or a local copy of it), or, when
// `installed`, the job has put it in place already.
struct DownloadDone {
  std::string etag;    // the reply's etag, or the mirror row's after a local copy
  std::string sha256;  // of the temporary file
  std::optional<std::string> copied_from;  // label of the local file copied
  bool installed = false;
  // With `installed`: the file put in place, as it stood then.
  std::optional<platform::ItemStat> placed = std::nullopt;
};
struct CompareDone {
  Entry item;
  std::string hash;
};
// The item can't be synced now; `server_stale` asks for a fresh read of the server.
// A `lasting` one is a problem of the item that no retry mends (ActionError::Problem).
struct ItemProblem {
  std::string text;
  bool server_stale = false;
  bool lasting = false;
};
// The server answered 412: the action is to be carried out again in place.
struct ChangedOnServer {};
struct JobFailed {
  Error error;
};

using JobResult = std::variant<UploadDone, PartsSent, PartsFailed, FolderReady, DownloadDone,
                               CompareDone, ItemProblem, ChangedOnServer, JobFailed>;

// What a job task hands back.
struct JobOutput {
  uint64_t index = 0;      // the action's position in the pass's action list
  uint64_t job_bytes = 0;  // bytes its session parts moved into the pass's bytesMoving
  JobResult result;
};

}  // namespace zorv::engine
