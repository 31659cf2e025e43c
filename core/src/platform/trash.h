// The desktop's recycle bin (trash_linux.cpp: the freedesktop.org Trash through GIO).
#pragma once

#include <filesystem>

#include "model/error.h"

namespace zorv::platform {

// Moves one file or folder, with all its content, into the user's trash, from where
// it can be restored. The error's message is the trash's own description of the
// failure. Never deletes: where the volume has no trash (tmpfs, bind mounts), it fails.
Result<void> move_to_trash(const std::filesystem::path& path);

}  // namespace zorv::platform
