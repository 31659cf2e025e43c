// File-system services of the operating system, behind a narrow interface so that
// another platform's implementation can sit beside the Linux one (fs_linux.cpp).
//
// Nothing here follows a symbolic link unless its name or a `Follow` argument says
// so, and nothing opens a FIFO, socket or device for reading: such items are reported
// as `FileKind::Other` and left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/error.h"
#include "platform/fd.h"

namespace zorv::platform {

enum class FileKind {
  File,
  Dir,
  Link,   // a symbolic link, never followed by the readers that report it
  Other,  // FIFO, socket, block or character device
};

struct FileAttrs {
  FileKind kind = FileKind::File;
  uint64_t size = 0;     // length of a file in bytes
  int64_t mtime_ms = 0;  // last write, ms since 1970-01-01 UTC; 0 for a time before 1970
};

enum class Follow { No, Yes };

// The attributes of the item at `path`; with Follow::No a link reports itself.
Result<FileAttrs> stat_path(const std::filesystem::path& path, Follow follow);

// One entry of a folder listing. `attrs` is absent when the entry vanished or could
// not be read between the listing and its attribute read.
struct DirEntry {
  std::string name;
  std::optional<FileAttrs> attrs;
};

// The entries of a folder (without "." and ".."), in the order the OS gives them,
// each with the attributes of the entry itself (links not followed). `follow` says
// whether `dir` itself may be a link to a folder.
Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& dir, Follow follow);
// The names of a folder's entries alone (following a link at `dir`).
Result<std::vector<std::string>> list_names(const std::filesystem::path& dir);

// The folder at `path`, held open for listing and for the calls that take a folder's
// descriptor (file_io.h): they act in the folder that was opened even when its name is
// given to another item meanwhile. With Follow::No a link at `path` itself fails (ELOOP
// or ENOTDIR, whichever the kernel checks first); a file there fails with ENOTDIR.
Result<Fd> open_folder(const std::filesystem::path& path, Follow follow);
// The names of the entries of the held folder, as list_names; each call lists it anew
// from its start.
Result<std::vector<std::string>> list_names(const Fd& folder);

// What names a file or folder on its volume, independent of its name: on Linux the
// device and inode numbers.
struct FileKey {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileKey&) const = default;
};
// The leading letter of the text form of a FileKey on this platform.
inline constexpr char kFileKeyLetter = 'u';
// The key of the item at `path` (following links; folders too), or nothing.
std::optional<FileKey> file_key(const std::filesystem::path& path);

// A file opened for reading. Only regular files open: a FIFO or device would block
// or have side effects, so it is refused before any read.
class ReadFile {
 public:
  ReadFile() = default;
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  // Opens `path`; with Follow::No a link at `path` is refused.
  static Result<ReadFile> open(const std::filesystem::path& path, Follow follow);
  // Reads up to `len` bytes; 0 at the end of the file.
  Result<size_t> read(void* buf, size_t len);
  // Reads up to `len` bytes from `offset` on, leaving the position alone; 0 at or
  // beyond the end of the file.
  Result<size_t> read_at(uint64_t offset, void* buf, size_t len);

 private:
  explicit ReadFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The whole content of the regular file at `path`. A failure is the operating system's
// error, its std::error_code the detail (a missing file: ENOENT).
Result<std::string> read_whole_file(const std::filesystem::path& path, Follow follow);

// Sets the last-write time of the existing item at `path` to `ms` since 1970 (a
// negative value counts as 0); its last-access time stays. A link is not followed.
Result<void> set_mtime_ms(const std::filesystem::path& path, int64_t ms);

// Renames `from` to `to`, failing with EEXIST when something exists at `to`: never
// replaces an item.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates one folder with `permissions` less the umask; fails with EEXIST when something
// is already there.
Result<void> make_directory(const std::filesystem::path& path, uint32_t permissions = 0777);

}  // namespace zorv::platform
