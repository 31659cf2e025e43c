// An advisory lock held on a file, for processes that agree to take it before they act
// (lock_file_linux.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "model/error.h"
#include "platform/fd.h"

namespace zorv::platform {

// One open of a lock file and the exclusive lock on it (flock). The lock belongs to this
// open: another LockFile of the same file, in this process or in another, is refused it
// while this one holds it. The kernel drops it when the file is closed, so a holder that
// is killed leaves the lock free.
class LockFile {
 public:
  // Opens `path` for reading and writing, created with `permissions` (less the umask)
  // when missing; its content stays as it is. The folders on the way and a link at
  // `path` itself are followed: every holder then locks the one file the name leads to.
  // Takes no lock.
  static Result<LockFile> open(const std::filesystem::path& path, uint32_t permissions);

  // Takes the exclusive lock without waiting: true when this open holds it now (also when
  // it held it already), false when another open holds it.
  Result<bool> try_lock();
  // Lets the lock go, for another open to take; the file stays open.
  void unlock();

  // Replaces the file's content by `bytes`: what the holder leaves for those who find the
  // lock taken. Not durable (no sync): the content matters only while the holder lives.
  Result<void> replace_content(std::string_view bytes);

 private:
  explicit LockFile(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace zorv::platform
