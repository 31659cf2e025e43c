#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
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

// Appends all of `in` (from its start) to `out`, in the kernel where it can.
bool copy_all(int in, int out) {
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, &offset, out, nullptr, size_t{1} << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (offset != 0 ||
        (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)) {
      return false;
    }
    break;  // not between these files: copied through a buffer
  }
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    ssize_t r = ::pread(in, buf.get(), kCopyBuffer, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0;
    if (!write_all(out, buf.get(), static_cast<size_t>(r))) return false;
    offset += r;
  }
}

bool hash_all(int in, Sha256& hash, char* buf) {
  off_t offset = 0;
  for (;;) {
    ssize_t r = ::pread(in, buf, kCopyBuffer, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0;
    hash.update(buf, static_cast<size_t>(r));
    offset += r;
  }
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
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  Sha256 hash;
  bool ok = true;
  for (size_t i = 0; ok && i < files.size(); ++i) {
    // Both sides read the one descriptor: a part replaced meanwhile can't make the copy
    // differ from what was hashed.
    Fd in(::open(files[i].c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
      ok = false;
      break;
    }
    // The copy runs in the kernel on a thread of its own while this one hashes: the
    // time is the longer of the two, not their sum.
    std::future<bool> copied;
    if (out.get() >= 0) {
      copied = std::async(std::launch::async, [&] { return copy_all(in.get(), out.get()); });
    }
    const bool hashed = hash_all(in.get(), hash, buf.get());
    ok = (!copied.valid() || copied.get()) && hashed;
  }
  ok = out.close() && ok;
  if (ok) return hash.hex();
  if (!into.empty()) ::unlink(into.c_str());
  return std::nullopt;
}

}  // namespace zorv::testserver
