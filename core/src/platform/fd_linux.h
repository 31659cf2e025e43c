// What the Linux implementations of this module share, and nothing else uses: the
// attributes of a stat record, setting a time, and writing a whole buffer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "platform/fd.h"
#include "platform/fs.h"

namespace zorv::platform {

// Kind, size and modification time of a stat record (fs_linux.cpp).
FileAttrs attrs_of(const struct stat& st);

// Sets the modification time of `name` in the folder `dir` (AT_FDCWD: the working
// folder) to `ms` since the epoch (before it: the epoch), leaving the access time, and
// never through a link; false with errno set on failure. Times beyond what the file
// system holds are clamped by the kernel (fs_linux.cpp).
bool set_mtime_at(int dir, const char* name, int64_t ms);

// Writes every byte of `bytes` to `fd` at its position, however many writes that takes
// (EINTR retried): 0, or the errno of the write that failed (EIO for one that wrote
// nothing). Async-signal-safe (file_io_linux.cpp).
int write_every_byte(int fd, std::string_view bytes) noexcept;

}  // namespace zorv::platform
