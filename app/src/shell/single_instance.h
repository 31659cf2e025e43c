// One running copy of the program per state folder.
//
// The running copy holds an exclusive flock on "instance.lock" in the state folder
// itself, so that no two copies ever run an engine on one state folder, whatever their
// environment says. It listens on a Unix socket in the user's runtime folder
// ($XDG_RUNTIME_DIR, named after a hash of the state folder) and writes that socket's
// path into the lock file. A later copy finds the lock taken, connects to the socket the
// lock file names, sends its command line and working folder, and waits until the running
// copy has handled them. The kernel drops the lock with its holder, so a copy killed with
// SIGKILL leaves only a stale socket file, which the next copy to take the lock replaces.
//
// Only the same user may hand over: the state and runtime folders are the user's own, the
// socket is made 0600, and the running copy checks the peer's user id.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/error.h"
#include "platform/fd.h"
#include "platform/lock_file.h"

namespace zorv::shell {

struct InstancePaths {
  std::filesystem::path lock;
  std::filesystem::path socket;
};

inline constexpr const char* kLockName = "instance.lock";

// "instance.lock" in `state_dir`, and "zorv-sync-{first 16 hex digits of SHA-256 of the
// state folder}.sock" in `runtime_dir`.
InstancePaths instance_paths(const std::filesystem::path& state_dir,
                             const std::filesystem::path& runtime_dir);
// $XDG_RUNTIME_DIR, else GLib's fallback for it (the user's cache folder).
std::filesystem::path user_runtime_dir();

// What a later copy hands to the running one.
struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
};

class RunningInstance {
 public:
  ~RunningInstance();
  RunningInstance(const RunningInstance&) = delete;
  RunningInstance& operator=(const RunningInstance&) = delete;

  // Starts taking hand-overs on the default GLib main context: each one calls `handler`
  // on the main loop's thread, then the later copy is answered.
  void serve(std::function<void(SecondLaunch)> handler);

  // Lets another process take the lock (the update's installer, which waits for it), and
  // takes it back when that process could not be started: "the lock is taken" when
  // another copy got it meanwhile.
  void release_lock();
  Result<void> retake_lock();

 private:
  friend Result<std::unique_ptr<RunningInstance>> try_claim_instance(const InstancePaths&);
  struct Server;
  RunningInstance(platform::LockFile lock, platform::Fd listen_fd);
  platform::LockFile lock_;
  platform::Fd listen_fd_;
  std::unique_ptr<Server> server_;
};

// Takes the lock and the socket: this is the running copy. Null when another copy holds
// the lock.
Result<std::unique_ptr<RunningInstance>> try_claim_instance(const InstancePaths& paths);

// Hands `self` over to the copy that holds the lock and waits until it has handled it:
// then the result holds no instance. When that copy ends meanwhile, this one takes the
// lock and the result is its instance. A copy that holds the lock but does not answer
// within 30 s fails the hand-over: one that is still starting answers only once its main
// loop runs, which on a busy login takes more than a few seconds.
Result<std::unique_ptr<RunningInstance>> hand_over(const InstancePaths& paths,
                                                   const SecondLaunch& self);

}  // namespace zorv::shell
