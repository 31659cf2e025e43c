// A file descriptor owned by one holder and closed with it: the one descriptor type of
// the program and the sync core. The calls of this module that hold a folder or a file
// open across several operations hand one out, and take it back for those operations.
#pragma once

#include <unistd.h>

#include <utility>

namespace zorv::platform {

// A close error is not seen here: where it matters (a file written), the owner closes
// the descriptor itself and looks. Closing is async-signal-safe, and nothing here
// allocates: an Fd may be held in a signal handler.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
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

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace zorv::platform
