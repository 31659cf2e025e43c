#include "update/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "update/semver.h"

extern char** environ;

namespace zorv::update {
namespace {

// Closes the descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The updates folder, opened without following a link, made 0700.
Result<int> open_updates_folder(const std::filesystem::path& state_dir) {
  const std::filesystem::path dir = state_dir / kUpdatesFolder;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::from_errno(errno, "can't create " + dir.string()));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, "can't open " + dir.string()));
  if (::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err, "can't make " + dir.string() + " private"));
  }
  return fd;
}

constexpr std::string_view kInstallerPrefix = "zorv-sync-installer-";

std::string installer_name(std::string_view version) {
  return std::string(kInstallerPrefix) + std::string(version);
}

}  // namespace

Result<std::filesystem::path> write_installer(const std::filesystem::path& state_dir,
                                              std::string_view version,
                                              std::span<const std::uint8_t> bytes) {
  if (!parse_semver(version)) {
    return fail("the version \"" + std::string(version) + "\" isn't a semantic version");
  }
  Result<int> dir = open_updates_folder(state_dir);
  if (!dir) return fail(std::move(dir).error());
  Fd dir_fd{*dir};
  const std::string name = installer_name(version);
  const std::filesystem::path path = state_dir / kUpdatesFolder / name;
  if (::unlinkat(dir_fd.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(Error::from_errno(errno, "can't remove the old " + path.string()));
  }
  Fd file{::openat(dir_fd.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0700)};
  if (file.fd < 0) return fail(Error::from_errno(errno, "can't create " + path.string()));
  // The mode given to openat is reduced by the umask; the installer must be executable.
  if (::fchmod(file.fd, 0700) != 0) {
    return fail(Error::from_errno(errno, "can't make " + path.string() + " executable"));
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::unlinkat(dir_fd.fd, name.c_str(), 0);
      return fail(Error::from_errno(err, "can't write " + path.string()));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(file.fd) != 0 || ::close(std::exchange(file.fd, -1)) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd.fd, name.c_str(), 0);
    return fail(Error::from_errno(err, "can't write " + path.string()));
  }
  return path;
}

Result<pid_t> start_installer(const std::filesystem::path& installer,
                              const std::filesystem::path& relaunch) {
  std::vector<std::string> args = {installer.string(),         "--passive",  "--parent-pid",
                                   std::to_string(::getpid()), "--relaunch", relaunch.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, installer.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::from_errno(rc));
  return pid;
}

void remove_installer(const std::filesystem::path& installer) { ::unlink(installer.c_str()); }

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
  if (!running) return problems;
  const std::filesystem::path dir = state_dir / kUpdatesFolder;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) problems.push_back(Error::from_errno(errno, "can't open " + dir.string()));
    return problems;
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    problems.push_back(Error::from_errno(errno, "can't list " + dir.string()));
    ::close(fd);
    return problems;
  }
  struct stat program {};
  const bool known_program = ::stat(running_program.c_str(), &program) == 0;
  std::vector<std::string> old;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kInstallerPrefix)) continue;
    const std::optional<Semver> v = parse_semver(name.substr(kInstallerPrefix.size()));
    if (!v || compare_semver(*v, *running) > 0) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (known_program && st.st_dev == program.st_dev && st.st_ino == program.st_ino) continue;
    old.emplace_back(name);
  }
  for (const std::string& name : old) {
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      problems.push_back(Error::from_errno(errno, "can't remove " + (dir / name).string()));
    }
  }
  ::closedir(listing);  // closes fd too
  return problems;
}

}  // namespace zorv::update
