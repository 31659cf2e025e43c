#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "platform/fd_linux.h"
#include "platform/fs.h"
#include "platform/writable.h"

namespace zorv::platform {

namespace {

Error os_error() { return Error::from_errno(errno); }

int64_t ms_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  if (t.tv_sec > INT64_MAX / 1000 - 1) return INT64_MAX;
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Owns a DIR stream (and the descriptor under it).
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A listing of the folder `fd` names, which it takes over.
Result<DirPtr> listing_of(Fd fd) {
  DIR* d = fdopendir(fd.get());
  if (d == nullptr) return fail(os_error());
  fd.release();
  return DirPtr(d);
}

Result<DirPtr> open_dir(const std::filesystem::path& dir, Follow follow) {
  ZORV_ASSIGN_OR_RETURN(Fd fd, open_folder(dir, follow));
  return listing_of(std::move(fd));
}

// Calls f(entry) for each entry but "." and ".."; a failing read ends the listing
// with its error, since a half listing would read as deleted items.
template <class F>
Result<void> for_each_entry(DIR* d, F&& f) {
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) return fail(os_error());
      return {};
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    f(name);
  }
}

Result<std::vector<std::string>> names_in(DIR* d) {
  std::vector<std::string> out;
  ZORV_TRY(for_each_entry(d, [&](std::string_view name) { out.emplace_back(name); }));
  return out;
}

}  // namespace

FileAttrs attrs_of(const struct stat& st) {
  FileAttrs a;
  if (S_ISREG(st.st_mode)) {
    a.kind = FileKind::File;
  } else if (S_ISDIR(st.st_mode)) {
    a.kind = FileKind::Dir;
  } else if (S_ISLNK(st.st_mode)) {
    a.kind = FileKind::Link;
  } else {
    a.kind = FileKind::Other;
  }
  a.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  a.mtime_ms = ms_of(st.st_mtim);
  return a;
}

Result<FileAttrs> stat_path(const std::filesystem::path& path, Follow follow) {
  struct stat st;
  int rc = follow == Follow::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(os_error());
  return attrs_of(st);
}

Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& dir, Follow follow) {
  ZORV_ASSIGN_OR_RETURN(DirPtr d, open_dir(dir, follow));
  int fd = dirfd(d.get());
  std::vector<DirEntry> out;
  ZORV_TRY(for_each_entry(d.get(), [&](std::string_view name) {
    DirEntry entry{std::string(name), std::nullopt};
    struct stat st;
    if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      entry.attrs = attrs_of(st);
    out.push_back(std::move(entry));
  }));
  return out;
}

Result<std::vector<std::string>> list_names(const std::filesystem::path& dir) {
  ZORV_ASSIGN_OR_RETURN(DirPtr d, open_dir(dir, Follow::Yes));
  return names_in(d.get());
}

Result<Fd> open_folder(const std::filesystem::path& path, Follow follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (follow == Follow::No) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return fail(os_error());
  return fd;
}

Result<std::vector<std::string>> list_names(const Fd& folder) {
  // A descriptor of its own: the listing takes it over and moves its position, and the
  // held one stays as it was. "." in the held folder is that folder, whatever its name
  // is now.
  Fd own(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return fail(os_error());
  ZORV_ASSIGN_OR_RETURN(DirPtr d, listing_of(std::move(own)));
  return names_in(d.get());
}

std::optional<FileKey> file_key(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

ReadFile::ReadFile(ReadFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
Result<void> require_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));
  if (S_ISLNK(st.st_mode)) return fail(Error::from_errno(ELOOP));
  return fail(
      Error::with_detail("not a regular file", std::error_code(EINVAL, std::generic_category())));
}
}  // namespace

Result<ReadFile> ReadFile::open(const std::filesystem::path& path, Follow follow) {
  // Look before opening: opening a device can have effects of its own.
  struct stat st;
  int rc = follow == Follow::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(os_error());
  ZORV_TRY(require_regular(st));
  // The item may have been swapped since: O_NOFOLLOW and O_NONBLOCK keep the open from
  // following a new link or waiting for a FIFO's writer, and fstat checks what opened.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (follow == Follow::No) flags |= O_NOFOLLOW;
  ReadFile file(::open(path.c_str(), flags));
  if (file.fd_ < 0) return fail(os_error());
  if (::fstat(file.fd_, &st) != 0) return fail(os_error());
  ZORV_TRY(require_regular(st));
  ::posix_fadvise(file.fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

Result<size_t> ReadFile::read(void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os_error());
  }
}

Result<size_t> ReadFile::read_at(uint64_t offset, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os_error());
  }
}

Result<std::string> read_whole_file(const std::filesystem::path& path, Follow follow) {
  ZORV_ASSIGN_OR_RETURN(ReadFile file, ReadFile::open(path, follow));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ZORV_ASSIGN_OR_RETURN(size_t n, file.read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

bool set_mtime_at(int dir, const char* name, int64_t ms) {
  if (ms < 0) ms = 0;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[1].tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  return ::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<void> set_mtime_ms(const std::filesystem::path& path, int64_t ms) {
  if (!set_mtime_at(AT_FDCWD, path.c_str(), ms)) return fail(os_error());
  return {};
}

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return fail(os_error());
  // A file system without RENAME_NOREPLACE: look, then rename. EINVAL also means a
  // folder moved into itself, which the plain rename reports again.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return fail(Error::from_errno(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error());
  return {};
}

Result<void> make_directory(const std::filesystem::path& path, uint32_t permissions) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(permissions)) != 0) return fail(os_error());
  return {};
}

Result<void> check_can_create_in(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EISDIR && errno != EOPNOTSUPP) return fail(os_error());
  // This file system has no unnamed files. A named one would reach the folder's watcher,
  // so the permission check has to do (a read-only mount still answers EROFS).
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return fail(os_error());
  return {};
}

}  // namespace zorv::platform
