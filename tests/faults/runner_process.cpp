/*
 * Spawns a child process on two pipes and follows the JSON lines it prints. A reader thread turns
 * each line into shared state under one mutex and signals a condition variable, while the caller's
 * thread writes commands to the child's standard input and sleeps until that state changes. End of
 * output also wakes the waiters, so a dead child ends a wait early. Once the child is reaped, its
 * pid is forgotten, so no later call signals it.
 */
#include "runner_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "wait_until.h"

extern char** environ;

namespace zorv::fault_tests {

std::filesystem::path runner_executable() {
  // An empty variable counts as unset, so the built-in path is used then too.
  if (const char* p = std::getenv("ZORV_ENGINE_RUNNER"); p && *p) return p;
  return ZORV_ENGINE_RUNNER_PATH;
}

std::vector<std::string> without_permission_override() {
  if (::geteuid() != 0) return {};
  // When root executes a program, it regains capabilities up to the bounding set, so the two
  // overrides have to be dropped there as well. The closing "--" keeps setpriv from reading the
  // runner's arguments as its own.
  return {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search",
          "--"};
}

RunnerProcess::RunnerProcess(const std::filesystem::path& state, const std::string& token,
                             const std::filesystem::path& trash,
                             std::vector<std::string> extra_args,
                             std::vector<std::string> wrapper) {
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the parent's ends. If it held the write end of
  // its own input, closing ours would never give it end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = {runner_executable().string(),
                                   "--state",
                                   state.string(),
                                   "--trash-dir",
                                   trash.string(),
                                   "--log",
                                   (state / "runner.log").string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.insert(args.begin(), wrapper.begin(), wrapper.end());
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The token travels in the environment only, never on the command line.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZORV_RUNNER_TOKEN=", 18) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("ZORV_RUNNER_TOKEN=" + token);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error("couldn't start " + args[0]);
  }
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  reader_ = std::thread([this] { read_lines(); });
}

// The order matters: the reader's blocking read ends when the child's output closes, and its
// descriptor may be closed only after the join.
RunnerProcess::~RunnerProcess() {
  if (pid_ > 0) kill_now();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

void RunnerProcess::read_lines() {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // One read may hold several lines or part of one: `{"event":` stays in `pending` until the
    // rest and its newline arrive.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      nlohmann::json j = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (!j.is_object()) continue;
      std::lock_guard lock(mu_);
      const std::string event = j.value("event", "");
      if (event == "started") started_ = true;
      if (event == "pass") passes_ = j["passes"].get<int>();
      if (event == "status") status_ = j["status"];
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

// `done` runs with `mu_` held, so it must read the fields directly; calling passes() in it would
// deadlock.
bool RunnerProcess::wait_for(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return done() || ended_; }) && done();
}

bool RunnerProcess::wait_started(std::chrono::milliseconds limit) {
  return wait_for(limit, [this] { return started_; });
}

bool RunnerProcess::sync_now(std::chrono::milliseconds limit) {
  // Taken before the write, so that even a pass ending at once is counted: from 4, the wait ends
  // at 5.
  const int before = passes();
  const std::string line = "sync\n";
  if (::write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  return wait_for(limit, [&] { return passes_ > before; });
}

void RunnerProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap();
}

void RunnerProcess::reap() {
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool RunnerProcess::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return false;
  ::close(stdin_fd_);
  stdin_fd_ = -1;
  int status = 0;
  // WNOHANG gives 0 while the child runs and its pid once it is reaped.
  if (zorv::testing::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  kill_now();
  return false;
}

int RunnerProcess::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

nlohmann::json RunnerProcess::last_status() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace zorv::fault_tests
