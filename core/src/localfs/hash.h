// SHA-256 of a local file's content.
#pragma once

#include <filesystem>
#include <string>

#include "model/error.h"

namespace zorv {

// The SHA-256 of the content of the regular file at `path` as 64 lower-case
// hexadecimal characters. Streams the file through one 1 MiB buffer, never reading it
// whole into memory. A link, folder, FIFO or device at `path` is refused without being
// read. Blocks on disk: the engine runs it on a blocking thread.
Result<std::string> hash_file(const std::filesystem::path& path);

}  // namespace zorv
