// The two jobs that work on a server item rather than on a local file's content: the
// creation of one server folder, and the content hash of one server file for a
// comparison with the local file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "api/client.h"
#include "engine/transfers/transfer_job.h"

namespace zorv::engine {

// The comparison's temporary copy of the server file of `rel`: ".zorv-{name}.compare"
// beside the local file. Hidden from scans like every name that begins with ".zorv-",
// and never the temporary file of a download (those end in ".zorv-part"). Nothing for
// the empty rel or one that could lead outside the pair folder.
std::optional<platform::PathBelow> compare_temp_path(const std::filesystem::path& pair_folder,
                                                     std::string_view rel);

// Ends with FolderReady (created, or a folder that is already there), ItemProblem or
// JobFailed.
runtime::Task<JobResult> run_folder_job(api::ApiClient api, FolderJob job);

// Ends with CompareDone (the item and its content hash, from the server or from a
// downloaded copy), ItemProblem or JobFailed. The copy is removed once hashed.
runtime::Task<JobResult> run_compare_job(JobEnv env, api::ApiClient api, CompareJob job);

}  // namespace zorv::engine
