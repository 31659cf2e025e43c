// The installer's file and its start, on Linux.
//
// The file is "<state folder>/updates/zorv-sync-installer-<version>": the folder is made
// 0700 (an existing one must be a real folder, and is set to 0700), the file is created
// anew (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0700, after a stale one of that name is
// removed), written whole, synced and closed before it runs: a file still open for
// writing can't be executed (ETXTBSY).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "model/error.h"

namespace zorv::update {

inline constexpr const char* kUpdatesFolder = "updates";

// Writes the installer; `version` must be a semantic version (it names the file).
Result<std::filesystem::path> write_installer(const std::filesystem::path& state_dir,
                                              std::string_view version,
                                              std::span<const std::uint8_t> bytes);

// Starts `installer --passive --parent-pid <this process> --relaunch <relaunch>` in a
// session of its own (setsid), its standard input, output and error on /dev/null. The
// installer's process id.
Result<pid_t> start_installer(const std::filesystem::path& installer,
                              const std::filesystem::path& relaunch);

// Removes the installer file; a missing one counts as removed.
void remove_installer(const std::filesystem::path& installer);

// The running program's file (/proc/self/exe), or "zorv-sync" when it can't be read.
std::filesystem::path current_executable();

// Removes from the updates folder the installers (regular files named as write_installer
// names them) of `running_version` and earlier versions: once this version runs they
// have done their work. Never `running_program` itself, whatever its name (the same file
// counts, by device and inode), nor anything else in the folder. A missing folder is
// nothing to do; what couldn't be removed is returned.
std::vector<Error> remove_old_installers(const std::filesystem::path& state_dir,
                                         std::string_view running_version,
                                         const std::filesystem::path& running_program);

}  // namespace zorv::update
