/*
 * Puts an installer on disk under a name made of a fixed prefix and its version, starts it as a
 * detached process, and clears such files away again. The version in the name is what links the
 * two ends: write_installer puts it there and remove_old_installers parses it back out, so both
 * must keep the same prefix and the same version syntax. The path that write_installer returns is
 * the one to hand to start_installer, and only after it has succeeded, since by then the file is
 * closed. Writing and cleaning work through an open descriptor of the updates folder plus a bare
 * name; the full paths serve messages and the result.
 */
#include "update/installer.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "update/semver.h"

namespace zorv::update {
namespace {

constexpr std::string_view kInstallerPrefix = "zorv-sync-installer-";

std::string installer_name(std::string_view version) {
  return std::string(kInstallerPrefix) + std::string(version);
}

}  // namespace

Result<std::filesystem::path> write_installer(const std::filesystem::path& state_dir,
                                              std::string_view version,
                                              std::span<const std::uint8_t> bytes) {
  // Checked before the disk is touched: the text becomes part of a file name, and a semantic
  // version can't contain a slash that would lead out of the folder.
  if (!parse_semver(version)) {
    return fail("the version \"" + std::string(version) + "\" isn't a semantic version");
  }
  ZORV_ASSIGN_OR_RETURN(const platform::Fd dir,
                        platform::make_private_folder(state_dir / kUpdatesFolder));
  const std::string name = installer_name(version);
  const std::filesystem::path path = state_dir / kUpdatesFolder / name;
  if (Result<void> removed = platform::remove_file_in(dir, name); !removed) {
    return fail(std::move(removed).error().wrap("can't remove the old " + path.string()));
  }
  Result<platform::WriteFile> file =
      platform::WriteFile::open(dir, name, platform::WriteMode::Exclusive, 0700);
  if (!file) return fail(std::move(file).error().wrap("can't create " + path.string()));
  // The mode given to the open is reduced by the umask; the installer must be executable.
  if (Result<void> made = file->set_permissions(0700); !made) {
    return fail(std::move(made).error().wrap("can't make " + path.string() + " executable"));
  }
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Each step runs only if the one before succeeded, and the first error stays in `written`, so a
  // failed write, sync or close all reach the one branch that removes the partial file.
  Result<void> written = file->write_all(content).and_then([&] { return file->sync(); });
  if (written) written = file->close();
  if (!written) {
    (void)platform::remove_file_in(dir, name);
    return fail(std::move(written).error().wrap("can't write " + path.string()));
  }
  return path;
}

Result<pid_t> start_installer(const std::filesystem::path& installer,
                              const std::filesystem::path& relaunch) {
  return platform::start_detached({installer.string(), "--passive", "--parent-pid",
                                   std::to_string(::getpid()), "--relaunch", relaunch.string()});
}

void remove_installer(const std::filesystem::path& installer) {
  (void)platform::remove_file(installer);
}

std::filesystem::path current_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("zorv-sync") : exe;
}

std::vector<Error> remove_old_installers(const std::filesystem::path& state_dir,
                                         std::string_view running_version,
                                         const std::filesystem::path& running_program) {
  std::vector<Error> problems;
  const std::optional<Semver> running = parse_semver(running_version);
  // Without a version to compare with, no file can be called old, so nothing is removed and no
  // problem is reported.
  if (!running) return problems;
  const std::filesystem::path dir = state_dir / kUpdatesFolder;
  Result<platform::Fd> folder = platform::open_folder(dir, platform::Follow::No);
  if (!folder) {
    if (folder.error().os_code().value() != ENOENT) {
      problems.push_back(std::move(folder).error().wrap("can't open " + dir.string()));
    }
    return problems;
  }
  Result<std::vector<std::string>> names = platform::list_names(*folder);
  if (!names) {
    problems.push_back(std::move(names).error().wrap("can't list " + dir.string()));
    return problems;
  }
  const std::optional<platform::FileKey> program = platform::file_key(running_program);
  for (const std::string& name : *names) {
    if (!name.starts_with(kInstallerPrefix)) continue;
    const std::optional<Semver> v =
        parse_semver(std::string_view(name).substr(kInstallerPrefix.size()));
    // With 0.12.0 running, files for 0.11.3 and 0.12.0 go on to removal and one for 0.13.0 stays.
    // A name whose rest isn't a version stays too.
    if (!v || compare_semver(*v, *running) > 0) continue;
    Result<platform::ItemStat> st = platform::stat_in(*folder, name);
    if (!st || st->attrs.kind != platform::FileKind::File) continue;
    if (program && st->key == *program) continue;
    // A failed removal is noted and the loop goes on, so one stubborn file doesn't keep the
    // others.
    if (Result<void> removed = platform::remove_file_in(*folder, name); !removed) {
      problems.push_back(std::move(removed).error().wrap("can't remove " + (dir / name).string()));
    }
  }
  return problems;
}

}  // namespace zorv::update
