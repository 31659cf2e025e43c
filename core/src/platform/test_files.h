// Helpers for tests that work on a real file system: a fresh temporary folder that is
// removed afterwards, and makers of files, FIFOs and sockets inside it.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorv::testing {

class TempFolder {
 public:
  // A new empty folder under `parent` (the test temporary folder by default).
  explicit TempFolder(const std::filesystem::path& parent = default_parent()) {
    std::string tmpl = (parent / "zorv-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  static std::filesystem::path default_parent() {
    const char* dir = ::getenv("TEST_TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = ::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating the parent folders.
inline void write_file(const std::filesystem::path& path, std::string_view content = {}) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The whole content of `path`; empty when it can't be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

// Binds a Unix socket at `path` (closed at once; the socket file stays).
inline void make_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (fd < 0 || p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket failed");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("bind failed");
}

// Makes an existing folder take no new file for as long as it lives, even for the
// super-user the tests run as: the folder is marked immutable (writes fail with EPERM,
// "Operation not permitted"), or, for another user, made read-only (EACCES). `made()`
// says whether either worked; a file system without the mark under a super-user leaves
// the folder as it was.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      made_ = ::chmod(dir_.c_str(), 0555) == 0;
      return;
    }
    immutable_ = set_immutable(true);
    made_ = immutable_;
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  ~UnwritableFolder() { undo(); }
  bool made() const { return made_; }
  // The folder takes files again.
  void undo() {
    if (!made_) return;
    if (immutable_) {
      set_immutable(false);
    } else {
      ::chmod(dir_.c_str(), 0755);
    }
    made_ = false;
  }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  std::filesystem::path dir_;
  bool made_ = false;
  bool immutable_ = false;
};

}  // namespace zorv::testing
