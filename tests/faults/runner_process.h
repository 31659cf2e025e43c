// The engine runner (tests/support) as a child process: started on a state folder with
// the device token in its environment, driven through its standard input, followed
// through its JSON lines, stopped normally or killed with SIGKILL.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::fault_tests {

class RunnerProcess {
 public:
  // Starts the runner on `state` (which holds config.json); throws std::runtime_error
  // when the program can't be started. Extra arguments are passed on as they are; a
  // `wrapper` (a program with its arguments, the first an absolute path) starts it.
  RunnerProcess(const std::filesystem::path& state, const std::string& token,
                const std::filesystem::path& trash, std::vector<std::string> extra_args = {},
                std::vector<std::string> wrapper = {});
  // Kills the process when it still runs.
  ~RunnerProcess();
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  // Waits for the "started" line: false when the process ended first or `limit` passed.
  bool wait_started(std::chrono::milliseconds limit);
  // Asks for a pass and waits until one more pass has ended: false when none ended in
  // `limit` or the process is gone.
  bool sync_now(std::chrono::milliseconds limit);
  // SIGKILL, then reaps the process.
  void kill_now();
  // Ends standard input and waits for a normal exit: whether it exited with status 0
  // within `limit` (it is killed otherwise).
  bool stop(std::chrono::milliseconds limit);

  int passes() const;
  // The newest Status the runner printed (null before the first).
  nlohmann::json last_status() const;

 private:
  void read_lines();
  bool wait_for(std::chrono::milliseconds limit, const std::function<bool()>& done);
  void reap();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool ended_ = false;  // its standard output closed
  int passes_ = 0;
  nlohmann::json status_;
};

// Where the runner's executable is.
std::filesystem::path runner_executable();

// A wrapper that runs the runner without the power to read what its file permissions
// forbid: under root, without the capabilities that override them (setpriv); for any
// other user, nothing is needed.
std::vector<std::string> without_permission_override();

}  // namespace zorv::fault_tests
