#include "update/installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  const std::string name = "zorv-sync-installer-" + std::string(version);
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

}  // namespace zorv::update
