// Changes the engine makes to local items: temporary names, modification times,
// renames and moves inside a pair folder, and deletion into the trash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "model/error.h"
#include "platform/file_io.h"

namespace zorv {

// The temporary file of a download of `rel`, beside its target: ".{name}.zorv-part"
// (docs/report.pdf gives docs/.report.pdf.zorv-part), below the pair folder. Nothing
// for the empty rel or a rel that could lead outside the pair folder.
std::optional<platform::PathBelow> part_path(const std::filesystem::path& pair_folder,
                                             std::string_view rel);

// Sets the last-write time of the existing file at `path` to `ms` since 1970 (a
// negative value counts as 0; a time beyond what the volume holds is clamped).
Result<void> set_local_mtime(const std::filesystem::path& path, int64_t ms);

// Renames or moves the item at `from` to `to` (both rels of the pair), creating the
// missing folders above the target. Neither is reached through a link: a link or file
// on the way to either fails with ENOTDIR, and nothing moves (on the source's way, no
// folder is made either). Never replaces an item: an existing target fails with "{to}
// already exists" (detail EEXIST). A change of letter case only goes through
// ".{name}.zorv-rename" in the target's folder; it counts as one only when the target
// is absent or is the item itself (same identity), so on a case-sensitive volume a
// different A.txt beside a.txt stays untouched.
Result<void> rename_local(const std::filesystem::path& pair_folder, std::string_view from,
                          std::string_view to);

// Moves the file or folder at `path`, with its content, into the desktop trash, or,
// when `trash_dir` is given, into that folder (created when missing; a name already
// there gets " (2)", " (3)", ... added). Never deletes. Fails with "Error during a
// `trash` operation: " and the trash's own description of the failure.
Result<void> move_to_recycle_bin(const std::optional<std::filesystem::path>& trash_dir,
                                 const std::filesystem::path& path);

}  // namespace zorv
