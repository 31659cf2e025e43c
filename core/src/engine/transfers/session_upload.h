// The session-upload job: a server-side copy when the server already stores the
// content, else the saved session taken up again or a new one, then the missing parts.
// The session is never completed here, and the uploads row is never touched: the
// engine saves the session and completes it when it collects the result.
#pragma once

#include <cstdint>

#include "api/client.h"
#include "engine/transfers/transfer_job.h"

namespace zorv::engine {

// Ends with UploadDone (copied), PartsSent, PartsFailed, ItemProblem or JobFailed.
// `job_bytes` grows by the length of every part the server accepted; those bytes are
// also counted into the pass's bytesMoving and the transfer's progress. It must outlive
// the call.
runtime::Task<JobResult> run_session_upload(JobEnv env, api::ApiClient api, SessionUploadJob job,
                                            uint64_t& job_bytes);

}  // namespace zorv::engine
