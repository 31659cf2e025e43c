// Writing files and changing folders, behind a narrow interface (file_io_linux.cpp):
// opening files for writing, making folders, renaming, removing, and replacing a
// small file durably. Every write of the sync core and of the program goes through here.
//
// A file to write is named one of two ways:
// - by a path, whose folders are trusted as they are (the state folder, a log folder):
//   links on the way to the file are followed, a link at the file's own name never;
// - by a `PathBelow`: a trusted folder and a rel below it. The rel's folders are walked
//   one at a time from the trusted folder down, and none of them may be a link: an
//   item of a pair is never written, made, renamed or removed outside its pair folder
//   through a link that stands inside it.
//
// In both ways a link, FIFO, socket or device where the file itself should be is
// refused, never written through.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "model/error.h"
#include "platform/fd.h"
#include "platform/fs.h"

namespace zorv::platform {

// An item below a trusted folder.
struct PathBelow {
  std::filesystem::path base;  // trusted as given; links in it are followed
  std::string rel;             // names joined by "/"; empty names are skipped

  // base and the rel's names, for readers and messages.
  std::filesystem::path full() const;
  // The last name of the rel; the empty text for the empty rel.
  std::string_view name() const;
  // The item named `name` in the same folder.
  PathBelow beside(std::string_view name) const;
  bool operator==(const PathBelow&) const = default;
};

// How a file is opened for writing.
enum class WriteMode {
  Truncate,        // created when missing, else cut to length 0
  Append,          // created when missing; every write goes to the end
  AppendExisting,  // as Append, but a missing file fails with ENOENT
  Exclusive,       // created; anything already at the name fails with EEXIST
};

// A regular file open for writing; closed (errors unseen) when dropped.
class WriteFile {
 public:
  WriteFile() = default;
  WriteFile(WriteFile&& other) noexcept;
  WriteFile& operator=(WriteFile&& other) noexcept;
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;
  ~WriteFile();

  // Opens `path`. A created file gets `permissions` (less the umask).
  static Result<WriteFile> open(const std::filesystem::path& path, WriteMode mode,
                                uint32_t permissions = 0666);
  // Opens the file at `place` through the walk; its folder must exist. A folder on the
  // way that is a link or not a folder fails with ENOTDIR, a "." or ".." name with EINVAL.
  static Result<WriteFile> open(const PathBelow& place, WriteMode mode,
                                uint32_t permissions = 0666);
  // Opens the file `name` right in the held folder (open_folder, make_private_folder):
  // a plain name, as FolderBelow's.
  static Result<WriteFile> open(const Fd& folder, std::string_view name, WriteMode mode,
                                uint32_t permissions = 0666);

  // Writes every byte, however many writes that takes.
  Result<void> write_all(std::string_view bytes);
  // Sets the file's permission bits to exactly `permissions` (fchmod).
  Result<void> set_permissions(uint32_t permissions);
  // Makes the file's data reach stable storage (fsync).
  Result<void> sync();
  // Starts writing the byte range back to the disk without waiting for it, so that a
  // later sync waits only for what came after. Only a hint: nothing is reported.
  void start_write_back(uint64_t offset, uint64_t length);
  // The file's length now.
  Result<uint64_t> size() const;
  // Closes the file and reports what the close reports (a late write error on some
  // file systems). Writing after it fails with EBADF.
  Result<void> close();

 private:
  explicit WriteFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes the file (or link, never followed) at `path`; a missing one counts as removed.
// A folder is left alone (EISDIR).
Result<void> remove_file(const std::filesystem::path& path);

// Creates each missing folder of `rel` below `base` through the walk (permissions 0777
// less the umask); an existing one must be a real folder: a link or file on the way
// fails with ENOTDIR, and nothing is made beyond it. The empty rel makes nothing.
Result<void> make_folders_below(const std::filesystem::path& base, std::string_view rel);

// What is at `place`, the item itself not followed (a link reports itself), and its key.
struct ItemStat {
  FileAttrs attrs;
  FileKey key;
};
// Fails with ENOENT when nothing is there; with ENOTDIR when a link or file stands on
// the way.
Result<ItemStat> stat_below(const PathBelow& place);

// Removes the file (or link, never followed) at `place`; a missing one counts as
// removed. A folder is left alone (EISDIR).
Result<void> remove_file_below(const PathBelow& place);

// Sets the last-write time of the item at `place` to `ms` since 1970 (a negative value
// counts as 0); its last-access time stays. A link there is not followed.
Result<void> set_mtime_below(const PathBelow& place, int64_t ms);

enum class Replace {
  No,   // an item at the target fails with EEXIST
  Yes,  // a file at the target is replaced in one step (a folder there is not)
};
// Renames `from` to `to`, each reached through the walk. Without `Replace::Yes` the
// rename never replaces an item, also on a file system that can't say so itself (a
// look, then the rename).
Result<void> rename_below(const PathBelow& from, const PathBelow& to, Replace replace);

// A folder below a trusted one, reached once through the walk and held open, for a
// few operations on the items right in it (a download's temporary file and its target).
// Each operation is relative to the held folder, so it costs no walk of its own; a
// folder on the way that is swapped for a link after the open is never followed: the
// operations stay in the folder that was reached. Names are plain names of items in
// the folder: "", ".", "..", a "/" or a NUL byte fails with EINVAL. A link at a name is
// never followed, as with the calls above. Meant to be held for the span of one
// blocking call, not across waits.
class FolderBelow {
 public:
  FolderBelow(FolderBelow&& other) noexcept;
  FolderBelow& operator=(FolderBelow&& other) noexcept;
  FolderBelow(const FolderBelow&) = delete;
  FolderBelow& operator=(const FolderBelow&) = delete;
  ~FolderBelow();

  // The folder that holds `place` (the walk of stat_below and the others).
  static Result<FolderBelow> holding(const PathBelow& place);

  // What is at `name`, as stat_below.
  Result<ItemStat> stat(std::string_view name) const;
  // As set_mtime_below.
  Result<void> set_mtime(std::string_view name, int64_t ms) const;
  // As remove_file_below.
  Result<void> remove_file(std::string_view name) const;
  // As rename_below, both names in this folder.
  Result<void> rename(std::string_view from, std::string_view to, Replace replace) const;

 private:
  explicit FolderBelow(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// A folder held by its descriptor (open_folder in fs.h, make_private_folder): the calls
// that take one act right in that folder, on plain names as FolderBelow's, and never
// follow a link at the name.

// Makes the folder `path` its owner's alone and holds it open: it is created with mode
// 0700 when missing, opened for listing without following a link at `path` itself (a
// link or a file there fails), and its mode is set to exactly 0700, the umask's and an
// existing folder's own bits set aside. The folders on the way are trusted, as for a
// path to a file. A failure names its step and the folder: "can't create {path}", "can't
// open {path}" or "can't make {path} private", caused by the operating system's error.
Result<Fd> make_private_folder(const std::filesystem::path& path);

// What is at `name` in the held folder, as stat_below.
Result<ItemStat> stat_in(const Fd& folder, std::string_view name);

// Removes the file (or link) `name` in the held folder, as remove_file_below: a missing
// one counts as removed.
Result<void> remove_file_in(const Fd& folder, std::string_view name);

// For a fatal signal's handler, which may interrupt any code (malloc's included): these
// two are async-signal-safe, allocate nothing, and report no Error (building one
// allocates).

// Opens `path` to append to it, created with `permissions` (less the umask) when
// missing; a link at `path` is followed. An invalid Fd when that fails, errno set.
Fd open_append_in_signal_handler(const char* path, uint32_t permissions) noexcept;

// Writes every byte of `bytes`, however many writes that takes; stops silently at the
// first failure.
void write_all_in_signal_handler(const Fd& file, std::string_view bytes) noexcept;

// Replaces `folder`/`name` by a file holding `bytes` so that after a crash or power cut
// the name holds either the old content or the whole new one: the bytes go to `name` +
// ".tmp" (created or cut), reach stable storage, and that file is renamed over `name`;
// then the folder itself is flushed so that the rename lasts (best effort: some file
// systems refuse it, and the file is complete under either name). After a failure the
// old file is unchanged; a temporary file may stay behind. The new file keeps the
// permissions of the one it replaces; a new name gets `new_permissions` less the umask.
Result<void> replace_durably(const std::filesystem::path& folder, std::string_view name,
                             std::string_view bytes, uint32_t new_permissions = 0666);

// Renames `folder`/`name` to a name beside it that says why and when it was moved:
// "{name}.{word}-{YYYYMMDD-HHMMSS}" of `at` in UTC, with "-2", "-3", ... added while
// that name is taken. Never replaces an item. The new name, or the rename's error
// (ENOENT when nothing is at `name`).
Result<std::string> move_aside(
    const std::filesystem::path& folder, std::string_view name, std::string_view word,
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// Makes the folder's entries (creations, renames) reach stable storage.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace zorv::platform
