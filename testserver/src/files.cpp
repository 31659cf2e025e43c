#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "util.h"

namespace zorv::testserver {
namespace {

constexpr size_t kCopyBuffer = 1024 * 1024;

// A descriptor closed with this object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reports a failed write.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int create_new(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

}  // namespace

std::filesystem::path fresh_name_beside(const std::filesystem::path& path) {
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path p = path;
  p += ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
  return p;
}

bool replace_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path tmp = fresh_name_beside(path);
  Fd fd(create_new(tmp));
  if (fd.get() < 0) return false;
  bool ok = write_all(fd.get(), bytes.data(), bytes.size());
  ok = fd.close() && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

std::optional<std::string> copy_hashing(const std::vector<std::filesystem::path>& files,
                                        const std::filesystem::path& into) {
  Fd out(into.empty() ? -1 : create_new(into));
  if (!into.empty() && out.get() < 0) return std::nullopt;
  auto fail = [&]() -> std::optional<std::string> {
    if (!into.empty()) ::unlink(into.c_str());
    return std::nullopt;
  };
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  Sha256 hash;
  for (const std::filesystem::path& f : files) {
    Fd in(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail();
    for (;;) {
      ssize_t r = ::read(in.get(), buf.get(), kCopyBuffer);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail();
      if (r == 0) break;
      hash.update(buf.get(), static_cast<size_t>(r));
      if (out.get() >= 0 && !write_all(out.get(), buf.get(), static_cast<size_t>(r))) {
        return fail();
      }
    }
  }
  if (!out.close()) return fail();
  return hash.hex();
}

}  // namespace zorv::testserver
