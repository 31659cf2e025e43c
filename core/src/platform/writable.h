// Whether a folder takes new files: the one question about a folder that neither its
// attributes nor its permission bits answer.
#pragma once

#include <filesystem>

#include "model/error.h"

namespace zorv::platform {

// Whether a file can be made in the folder `dir`, found by making an unnamed one
// (O_TMPFILE, which leaves no name behind and reaches no folder watcher): permissions
// alone do not tell, since a read-only mount or an immutable folder refuse even the
// super-user. A file system without unnamed files is asked for the write permission
// instead. The failure is the operating system's error.
Result<void> check_can_create_in(const std::filesystem::path& dir);

}  // namespace zorv::platform
