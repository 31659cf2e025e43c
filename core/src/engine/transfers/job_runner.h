// The body of one transfer job (`run_job`): it dispatches on the job's kind and ends
// in exactly one JobResult; no failure escapes it. A job that is cancelled ends at its
// next wait and hands back nothing.
//
// The small-file upload lives here; the other kinds are in session_upload.h,
// download.h and folder_jobs.h.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "api/client.h"
#include "engine/transfers/transfer_job.h"
#include "model/error.h"
#include "platform/fs.h"
#include "runtime/blocking.h"

namespace zorv::engine {

runtime::Task<JobOutput> run_job(JobEnv env, api::ApiClient api, uint64_t index, TransferJob job);

// A failed upload or server-side copy as a job's result: 412 is ChangedOnServer; 409
// and 422 are the server's message with a fresh look at the server; 404 is "the
// folder is missing on the server", with one too; anything else is JobFailed.
JobResult classify_upload_error(const Error& error);

runtime::Task<JobResult> run_small_upload(JobEnv env, api::ApiClient api, SmallUploadJob job);

// The placement of an upload's fields.
api::UploadRequest upload_request(const UploadFields& file);

// Whether the file at `path` (a link not followed) still has this size and last-write
// time; false when it can't be read.
bool file_unchanged(const std::filesystem::path& path, uint64_t size, int64_t mtime);

// The SHA-256 of the file at `path`, computed on the blocking pool.
runtime::Task<Result<std::string>> hash_on_pool(JobEnv env, std::filesystem::path path);

// Runs fn (returning a Result) on the blocking pool. A task that fails to complete (fn
// throws) is the error "background task failed"; a cancellation of the caller still
// ends the caller.
template <class F>
auto file_work(JobEnv env, F fn) -> runtime::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    R r = co_await runtime::run_blocking(*env.blocking, std::move(fn));
    co_return r;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return R(tl::unexpect, Error("background task failed"));
}

}  // namespace zorv::engine
