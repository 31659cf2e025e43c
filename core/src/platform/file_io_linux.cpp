#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fd_linux.h"
#include "platform/file_io.h"

namespace zorv::platform {

namespace {

Error os_error() { return Error::from_errno(errno); }

Error not_a_plain_name(std::string_view name) {
  return Error::from_errno(EINVAL, "\"" + std::string(name) + "\" is not a name inside a folder");
}

// The names of a rel, empty ones skipped; "." and ".." (which would leave the trusted
// folder or skip a step of the walk) and NUL bytes are refused.
Result<std::vector<std::string>> names_of(std::string_view rel) {
  std::vector<std::string> names;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    std::string_view name = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (name.empty()) continue;
    if (name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
      return fail(not_a_plain_name(name));
    }
    names.emplace_back(name);
  }
  return names;
}

// The trusted folder itself, links on its way followed. O_PATH: the walk needs no
// right to list a folder, only to pass through it.
Result<Fd> open_trusted(const std::filesystem::path& base) {
  Fd fd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error());
  return fd;
}

// One step of the walk: the folder `name` in `dir`, never a link; made when missing and
// `make` says so.
Result<Fd> enter(const Fd& dir, const std::string& name, bool make) {
  for (bool made = false;;) {
    Fd fd(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    const int err = errno;
    // A link gives ELOOP or ENOTDIR (the kernel checks one or the other first), a file
    // ENOTDIR: to the caller both are something other than a folder standing there.
    if (err == ELOOP || err == ENOTDIR) return fail(Error::from_errno(ENOTDIR));
    if (err != ENOENT || !make || made) return fail(Error::from_errno(err));
    if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error());
    made = true;  // by us or by someone else just now; either way it is there to enter
  }
}

Result<Fd> walk(const std::filesystem::path& base, const std::vector<std::string>& names,
                size_t count, bool make) {
  ZORV_ASSIGN_OR_RETURN(Fd dir, open_trusted(base));
  for (size_t i = 0; i < count; ++i) {
    ZORV_ASSIGN_OR_RETURN(dir, enter(dir, names[i], make));
  }
  return dir;
}

// The folder that holds `place`, reached through the walk, and the item's name in it.
struct Parent {
  Fd dir;
  std::string name;
};

Result<Parent> parent_of(const PathBelow& place) {
  ZORV_ASSIGN_OR_RETURN(std::vector<std::string> names, names_of(place.rel));
  if (names.empty()) return fail(not_a_plain_name(place.rel));
  ZORV_ASSIGN_OR_RETURN(Fd dir, walk(place.base, names, names.size() - 1, false));
  return Parent{std::move(dir), std::move(names.back())};
}

int flags_of(WriteMode mode) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's reader; the kind is checked
  // right after.
  const int always = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  switch (mode) {
    case WriteMode::Truncate:
      return always | O_CREAT | O_TRUNC;
    case WriteMode::Append:
      return always | O_CREAT | O_APPEND;
    case WriteMode::AppendExisting:
      return always | O_APPEND;
    case WriteMode::Exclusive:
      return always | O_CREAT | O_EXCL;
  }
  return always;
}

// Opens for writing at `dirfd` (AT_FDCWD for a path); only a regular file is kept.
Result<int> open_for_write(int dirfd, const char* name, WriteMode mode, uint32_t permissions) {
  Fd fd(::openat(dirfd, name, flags_of(mode), static_cast<mode_t>(permissions)));
  if (!fd.valid()) return fail(os_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error());
  if (!S_ISREG(st.st_mode)) {
    return fail(
        Error::with_detail("not a regular file", std::error_code(EINVAL, std::generic_category())));
  }
  return fd.release();
}

// A name of an item right in a held folder; anything that could reach elsewhere is
// refused.
Result<std::string> plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return fail(not_a_plain_name(name));
  }
  return std::string(name);
}

Result<ItemStat> stat_at(int dir, const char* name) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error());
  return ItemStat{attrs_of(st),
                  FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}};
}

// A missing item counts as removed.
Result<void> remove_at(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return fail(os_error());
  return {};
}

Result<void> rename_at(int fa, const char* a, int fb, const char* b, Replace replace) {
  if (replace == Replace::Yes) {
    if (::renameat(fa, a, fb, b) != 0) return fail(os_error());
    return {};
  }
  if (::renameat2(fa, a, fb, b, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return fail(os_error());
  // A file system without RENAME_NOREPLACE: look, then rename. EINVAL also means a
  // folder moved into itself, which the plain rename reports again.
  struct stat st;
  if (::fstatat(fb, b, &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(Error::from_errno(EEXIST));
  if (::renameat(fa, a, fb, b) != 0) return fail(os_error());
  return {};
}

}  // namespace

int write_every_byte(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::filesystem::path PathBelow::full() const {
  std::filesystem::path out = base;
  Result<std::vector<std::string>> names = names_of(rel);
  if (!names) return out / rel;  // only for messages: refused by every operation
  for (const std::string& name : *names) out /= name;
  return out;
}

std::string_view PathBelow::name() const {
  std::string_view r(rel);
  while (r.ends_with('/')) r.remove_suffix(1);
  const size_t slash = r.rfind('/');
  return slash == std::string_view::npos ? r : r.substr(slash + 1);
}

PathBelow PathBelow::beside(std::string_view new_name) const {
  std::string_view r(rel);
  while (r.ends_with('/')) r.remove_suffix(1);
  const size_t slash = r.rfind('/');
  std::string folder(slash == std::string_view::npos ? std::string_view() : r.substr(0, slash));
  return PathBelow{base,
                   folder.empty() ? std::string(new_name) : folder + "/" + std::string(new_name)};
}

WriteFile::WriteFile(WriteFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WriteFile::~WriteFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<WriteFile> WriteFile::open(const std::filesystem::path& path, WriteMode mode,
                                  uint32_t permissions) {
  ZORV_ASSIGN_OR_RETURN(int fd, open_for_write(AT_FDCWD, path.c_str(), mode, permissions));
  return WriteFile(fd);
}

Result<WriteFile> WriteFile::open(const PathBelow& place, WriteMode mode, uint32_t permissions) {
  ZORV_ASSIGN_OR_RETURN(Parent parent, parent_of(place));
  ZORV_ASSIGN_OR_RETURN(int fd,
                        open_for_write(parent.dir.get(), parent.name.c_str(), mode, permissions));
  return WriteFile(fd);
}

Result<WriteFile> WriteFile::open(const Fd& folder, std::string_view name, WriteMode mode,
                                  uint32_t permissions) {
  ZORV_ASSIGN_OR_RETURN(std::string n, plain_name(name));
  ZORV_ASSIGN_OR_RETURN(int fd, open_for_write(folder.get(), n.c_str(), mode, permissions));
  return WriteFile(fd);
}

Result<void> WriteFile::set_permissions(uint32_t permissions) {
  if (::fchmod(fd_, static_cast<mode_t>(permissions)) != 0) {
    return fail(os_error());
  }
  return {};
}

Result<void> WriteFile::write_all(std::string_view bytes) {
  if (const int err = write_every_byte(fd_, bytes); err != 0) return fail(Error::from_errno(err));
  return {};
}

Result<void> WriteFile::sync() {
  if (::fsync(fd_) != 0) return fail(os_error());
  return {};
}

void WriteFile::start_write_back(uint64_t offset, uint64_t length) {
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Result<uint64_t> WriteFile::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(os_error());
  return static_cast<uint64_t>(st.st_size);
}

Result<void> WriteFile::close() {
  if (fd_ < 0) return fail(Error::from_errno(EBADF));
  if (::close(std::exchange(fd_, -1)) != 0) return fail(os_error());
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  return remove_at(AT_FDCWD, path.c_str());
}

Result<void> make_folders_below(const std::filesystem::path& base, std::string_view rel) {
  ZORV_ASSIGN_OR_RETURN(std::vector<std::string> names, names_of(rel));
  ZORV_TRY(walk(base, names, names.size(), true));
  return {};
}

Result<ItemStat> stat_below(const PathBelow& place) {
  ZORV_ASSIGN_OR_RETURN(Parent parent, parent_of(place));
  return stat_at(parent.dir.get(), parent.name.c_str());
}

Result<void> remove_file_below(const PathBelow& place) {
  Result<Parent> parent = parent_of(place);
  if (!parent) {
    if (parent.error().os_code().value() == ENOENT) return {};
    return fail(std::move(parent).error());
  }
  return remove_at(parent->dir.get(), parent->name.c_str());
}

Result<void> set_mtime_below(const PathBelow& place, int64_t ms) {
  ZORV_ASSIGN_OR_RETURN(Parent parent, parent_of(place));
  if (!set_mtime_at(parent.dir.get(), parent.name.c_str(), ms)) return fail(os_error());
  return {};
}

Result<void> rename_below(const PathBelow& from, const PathBelow& to, Replace replace) {
  ZORV_ASSIGN_OR_RETURN(Parent a, parent_of(from));
  ZORV_ASSIGN_OR_RETURN(Parent b, parent_of(to));
  return rename_at(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str(), replace);
}

FolderBelow::FolderBelow(FolderBelow&& other) noexcept = default;
FolderBelow& FolderBelow::operator=(FolderBelow&& other) noexcept = default;
FolderBelow::~FolderBelow() = default;

Result<FolderBelow> FolderBelow::holding(const PathBelow& place) {
  ZORV_ASSIGN_OR_RETURN(Parent parent, parent_of(place));
  return FolderBelow(std::move(parent.dir));
}

Result<ItemStat> FolderBelow::stat(std::string_view name) const { return stat_in(fd_, name); }

Result<void> FolderBelow::set_mtime(std::string_view name, int64_t ms) const {
  ZORV_ASSIGN_OR_RETURN(std::string n, plain_name(name));
  if (!set_mtime_at(fd_.get(), n.c_str(), ms)) return fail(os_error());
  return {};
}

Result<void> FolderBelow::remove_file(std::string_view name) const {
  return remove_file_in(fd_, name);
}

Result<void> FolderBelow::rename(std::string_view from, std::string_view to,
                                 Replace replace) const {
  ZORV_ASSIGN_OR_RETURN(std::string a, plain_name(from));
  ZORV_ASSIGN_OR_RETURN(std::string b, plain_name(to));
  return rename_at(fd_.get(), a.c_str(), fd_.get(), b.c_str(), replace);
}

Result<Fd> make_private_folder(const std::filesystem::path& path) {
  if (Result<void> made = make_directory(path, 0700);
      !made && made.error().os_code().value() != EEXIST) {
    return fail(std::move(made).error().wrap("can't create " + path.string()));
  }
  Result<Fd> folder = open_folder(path, Follow::No);
  if (!folder) return fail(std::move(folder).error().wrap("can't open " + path.string()));
  // mkdir's mode is reduced by the umask, and a folder that was there keeps its own.
  if (::fchmod(folder->get(), 0700) != 0) {
    return fail(Error::from_errno(errno, "can't make " + path.string() + " private"));
  }
  return folder;
}

Result<ItemStat> stat_in(const Fd& folder, std::string_view name) {
  ZORV_ASSIGN_OR_RETURN(std::string n, plain_name(name));
  return stat_at(folder.get(), n.c_str());
}

Result<void> remove_file_in(const Fd& folder, std::string_view name) {
  ZORV_ASSIGN_OR_RETURN(std::string n, plain_name(name));
  return remove_at(folder.get(), n.c_str());
}

Fd open_append_in_signal_handler(const char* path, uint32_t permissions) noexcept {
  return Fd(
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(permissions)));
}

void write_all_in_signal_handler(const Fd& file, std::string_view bytes) noexcept {
  (void)write_every_byte(file.get(), bytes);
}

Result<void> replace_durably(const std::filesystem::path& folder, std::string_view name,
                             std::string_view bytes, uint32_t new_permissions) {
  const PathBelow target{folder, std::string(name)};
  const PathBelow tmp{folder, std::string(name) + ".tmp"};
  // The replacement keeps the permissions of the file it replaces; a temporary file left
  // by an earlier failure gets them too, not its own.
  std::optional<uint32_t> kept;
  struct stat st {};
  const std::filesystem::path target_path = folder / std::string(name);
  if (::lstat(target_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept = st.st_mode & 07777;
  {
    ZORV_ASSIGN_OR_RETURN(
        WriteFile file, WriteFile::open(tmp, WriteMode::Truncate, kept.value_or(new_permissions)));
    if (kept) ZORV_TRY(file.set_permissions(*kept));
    ZORV_TRY(file.write_all(bytes));
    // Without this, a power cut soon after the rename can leave the name pointing at a
    // file whose data never reached the disk: an empty file.
    ZORV_TRY(file.sync());
    ZORV_TRY(file.close());
  }
  ZORV_TRY(rename_below(tmp, target, Replace::Yes));
  (void)sync_folder(folder);  // best effort, see the header
  return {};
}

Result<std::string> move_aside(const std::filesystem::path& folder, std::string_view name,
                               std::string_view word, std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string base = std::string(name) + "." + std::string(word) + "-" + stamp;
  for (int n = 1;; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    Result<void> moved = rename_below({folder, std::string(name)}, {folder, aside}, Replace::No);
    if (moved) return aside;
    const std::error_code* code = moved.error().find<std::error_code>();
    if (code == nullptr || code->value() != EEXIST || n >= 100) return fail(moved.error());
  }
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(os_error());
  if (::fsync(dir.get()) != 0) return fail(os_error());
  return {};
}

}  // namespace zorv::platform
