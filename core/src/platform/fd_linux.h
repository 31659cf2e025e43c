// What the Linux implementations of this module share, and nothing else uses: a file
// descriptor closed with its owner, and the attributes of a stat record.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/fs.h"

namespace zorv::platform {

// A close error is not seen here: where it matters (a file written), the owner closes
// the descriptor itself and looks.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Kind, size and modification time of a stat record (fs_linux.cpp).
FileAttrs attrs_of(const struct stat& st);

}  // namespace zorv::platform
