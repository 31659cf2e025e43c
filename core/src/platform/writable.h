// Whether a folder takes new files: the one question about a folder that neither its
// attributes nor its permission bits answer.
#pragma once

#include <filesystem>

#include "model/error.h"

namespace zorv::platform {

// Whether a file can be made in the folder `dir`, found by making one and removing it
// again (an unnamed file where the file system has them, else a hidden one that is
// removed at once): permissions alone do not tell, since a read-only mount, an
// immutable folder or a full quota refuse even the super-user. The failure is the
// operating system's error.
Result<void> check_can_create_in(const std::filesystem::path& dir);

}  // namespace zorv::platform
