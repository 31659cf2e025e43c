// Helpers for tests that work on a real file system: a fresh temporary folder that is
// removed afterwards, and makers of files, FIFOs and sockets inside it.
#pragma once

#include <stdlib.h>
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

}  // namespace zorv::testing
