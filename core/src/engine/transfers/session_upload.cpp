#include "engine/transfers/session_upload.h"

#include <optional>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "engine/transfers/job_runner.h"
#include "engine/transfers/upload_parts.h"
#include "engine/transfers/worker_set.h"

namespace zorv::engine {

namespace {

// Clears the current transfer when the upload ends, however it ends.
struct MeterEnd {
  TransferMeter& meter;
  ~MeterEnd() { end_transfer_progress(meter, false); }
};

// The saved session when the server still knows it; any failure of the look-up just
// means that a new session is opened.
runtime::Task<std::optional<api::UploadSession>> resume_session(api::ApiClient api,
                                                                std::optional<std::string> id,
                                                                uint64_t size) {
  if (!id) co_return std::nullopt;
  Result<std::optional<api::UploadSession>> found = co_await api::get_upload(api, *id, size);
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

}  // namespace

runtime::Task<JobResult> run_session_upload(JobEnv env, api::ApiClient api, SessionUploadJob job,
                                            uint64_t& job_bytes) {
  const UploadFields& file = job.file;
  api::UploadRequest req = upload_request(file);
  if (file.known) {
    Result<std::optional<Entry>> placed = co_await api::copy_on_server(api, req);
    if (placed && *placed) {
      co_return UploadDone{std::move(**placed), file.sha256, file.size, file.mtime, true};
    }
    // A 412 only says that the server's file changed: the session carries the same
    // if-match and gets the server's own answer when it completes.
    if (!placed && !api::is_status(placed.error(), 412)) {
      co_return classify_upload_error(placed.error());
    }
  }

  std::optional<api::UploadSession> session =
      co_await resume_session(api, job.saved_upload_id, file.size);
  if (!session) {
    Result<api::UploadSession> created = co_await api::create_upload(api, req);
    if (!created) {
      if (api::is_status(created.error(), 404)) {
        co_return ItemProblem{"the folder is missing on the server", true};
      }
      co_return JobFailed{std::move(created).error()};
    }
    session = std::move(*created);
    // Kept by the pass before any part goes: whatever ends this run after that, the
    // next upload of the same content takes this session up again.
    if (job.opened) {
      NewSession opened{job.pair_id, job.rel, session->id, file.sha256, file.size};
      std::shared_ptr<runtime::Notify> kept = opened.kept;
      if (job.opened->try_send(std::move(opened)) == runtime::SendStatus::sent) {
        co_await kept->wait();
      }
    }
  }

  Result<void> sent;
  {
    TransferMeter meter =
        start_transfer_progress(job.pair_id, job.rel, *session, file.size, job.progress);
    MeterEnd end{meter};
    PartSent on_part = [&meter, &job_bytes](uint64_t n) {
      job_bytes += n;
      add_transfer_bytes(meter, n);
    };
    sent = co_await send_missing_parts(env, api, *session, file.local_path, file.size,
                                       std::move(on_part), job.command_waiting);
  }
  if (!sent) {
    co_return PartsFailed{session->id, file.sha256, file.size, file.mtime, std::move(sent).error()};
  }

  std::filesystem::path path = file.local_path;
  auto check = [path, size = file.size, mtime = file.mtime] {
    return Result<bool>(file_unchanged(path, size, mtime));
  };
  Result<bool> same = co_await file_work(env, std::move(check));
  if (same && *same) co_return PartsSent{session->id, file.sha256, file.size, file.mtime};
  std::string id = session->id;
  Result<void> abandoned = co_await api::abandon_upload(api, id);
  (void)abandoned;  // the change is reported either way
  co_return ItemProblem{"changed while uploading", false};
}

}  // namespace zorv::engine
