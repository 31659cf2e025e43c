// Sending the parts of an upload session that the server does not hold yet, at most
// three at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "api/client.h"
#include "api/uploads.h"
#include "engine/transfers/transfer_job.h"
#include "model/error.h"
#include "runtime/flag.h"

namespace zorv::engine {

inline constexpr std::size_t kPartsAtOnce = 3;

// Called once per part the server accepted, with the part's length.
using PartSent = std::function<void(uint64_t)>;

// Sends every missing part of `session` (ascending; whenever one succeeds the next
// starts) from the file at `path`, whose size the upload was prepared with. The first
// failure ends the send: the parts still in flight are cancelled (their requests
// stopped) before it returns, and no further part starts. A part about to start while
// `command_waiting` is set fails with "stopped for a waiting command" without a
// request. Missing parts that lie beyond the end of the file fail before anything is
// sent: the server's numbers must fit the file (api::check_upload_session).
runtime::Task<Result<void>> send_missing_parts(JobEnv env, api::ApiClient api,
                                               api::UploadSession session,
                                               std::filesystem::path path, uint64_t size,
                                               PartSent on_part,
                                               runtime::SharedFlag command_waiting);

}  // namespace zorv::engine
