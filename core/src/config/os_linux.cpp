#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "config/os.h"

namespace zorv::os {
namespace {

// Closes a descriptor when it goes out of scope; close errors after a successful
// fsync cannot lose data, so they are not reported from here.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error last_error() { return Error::from_errno(errno); }

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(last_error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<void> replace_file(const std::filesystem::path& folder, const std::string& name,
                          std::string_view bytes) {
  std::filesystem::path tmp = folder / (name + ".tmp");
  std::filesystem::path target = folder / name;
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0) return fail(last_error());
    while (!bytes.empty()) {
      ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    // Without this, a power cut soon after the rename can leave the name pointing at
    // a file whose data never reached the disk: an empty configuration.
    if (::fsync(f.fd) != 0) return fail(last_error());
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return fail(last_error());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(last_error());
  // Makes the rename itself durable. Best effort: the file under either name is already
  // complete, and some file systems refuse to flush a folder.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "the system random source failed (os error %d)\n", errno);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace zorv::os
