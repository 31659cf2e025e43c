// The few operating-system services the configuration needs, behind a narrow interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "model/error.h"

namespace zorv::os {

// The whole content of a file. A failure is the operating system's error, its
// std::error_code the detail (a missing file: ENOENT).
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `folder`/`name` by a file holding `bytes`, so that after a crash or power
// cut the name holds either the old content or the whole new one: the bytes go to
// `name` + ".tmp" (created or truncated), reach stable storage, and the temporary file
// is renamed over `name`; then the folder itself is flushed so that the rename lasts.
// A failure is the operating system's error; after a failed rename the old file is
// unchanged and the temporary file stays behind.
Result<void> replace_file(const std::filesystem::path& folder, const std::string& name,
                          std::string_view bytes);

// Fills `out` from the system random source. A failing source cannot be worked around:
// the program ends.
void random_bytes(std::span<uint8_t> out);

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> env(const char* name);

// The kernel's host name, or nothing when it cannot be read.
std::optional<std::string> host_name();

}  // namespace zorv::os
