/*
 * Implements the lock with `flock` on the descriptor that each `LockFile` owns, so closing that
 * descriptor also ends the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_linux.h"
#include "platform/lock_file.h"

namespace zorv::platform {

Result<LockFile> LockFile::open(const std::filesystem::path& path, uint32_t permissions) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(permissions)));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  return LockFile(std::move(fd));
}

Result<bool> LockFile::try_lock() {
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return fail(Error::from_errno(errno));
}

void LockFile::unlock() { (void)::flock(fd_.get(), LOCK_UN); }

Result<void> LockFile::replace_content(std::string_view bytes) {
  // Truncating does not move the file position: after a 7-byte write, the next would start at
  // offset 7 and leave zero bytes before it, hence the seek.
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return fail(Error::from_errno(errno));
  }
  if (const int err = write_every_byte(fd_.get(), bytes); err != 0) {
    return fail(Error::from_errno(err));
  }
  return {};
}

}  // namespace zorv::platform
