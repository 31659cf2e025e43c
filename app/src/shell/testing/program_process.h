// The program as the desktop tests start it: zorv-sync-testpage in a process of its own,
// with a state folder and runtime folder of the test's, output kept in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zorv::shell::testing {

// Polls `ready` until it holds; false after 60 s (a broken test, not a timing: the
// program under the sanitizers starts in a few seconds on a busy machine).
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The suppressions file of the program's sanitized builds, ubsan.supp beside this header.
// A compiler cache that rewrites paths relative to the build folder leaves __FILE__
// relative to that folder, which a program started elsewhere can't resolve: such a path is
// looked for from this executable's folder upwards.
inline std::filesystem::path ubsan_suppressions() {
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path() / "ubsan.supp";
  if (here.is_absolute()) return here;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (std::filesystem::path dir = exe.parent_path(); !ec && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / here)) return std::filesystem::weakly_canonical(dir / here);
  }
  return std::filesystem::absolute(here);
}

// UBSAN_OPTIONS with the suppressions of the program's sanitized builds added.
inline std::string ubsan_options() {
  const char* own = std::getenv("UBSAN_OPTIONS");
  return (own != nullptr && *own != '\0' ? std::string(own) + ":" : std::string()) +
         "suppressions=" + ubsan_suppressions().string();
}

// The environment of the test process with `changes` applied (an empty value unsets),
// and the sanitizers' suppressions.
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& given) {
  std::map<std::string, std::string> changes = given;
  if (!changes.contains("UBSAN_OPTIONS")) changes["UBSAN_OPTIONS"] = ubsan_options();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (!changes.contains(key)) env.push_back(entry);
  }
  for (const auto& [k, v] : changes) {
    if (!v.empty()) env.push_back(k + "=" + v);
  }
  return env;
}

// The processes whose parent is `parent`, and whose command name is `name` when one is
// given (cut to the kernel's 15 characters, as /proc keeps it).
inline std::vector<pid_t> children_of(pid_t parent, const std::string& name = "") {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line, command;
    pid_t ppid = -1;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:\t")) command = line.substr(6);
      if (line.starts_with("PPid:\t")) ppid = std::stoi(line.substr(6));
    }
    if (ppid == parent && (name.empty() || command == name.substr(0, 15)))
      found.push_back(std::stoi(pid));
  }
  return found;
}

// The descendants of `root` whose command name is `name`, in pid order.
inline std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::vector<pid_t> found = children_of(root, name);
  for (const pid_t c : children_of(root)) {
    for (const pid_t d : descendants_named(c, name)) found.push_back(d);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// Every WebKitWebProcess below `root`: WebKit starts them under the program, at times
// under its sandbox helper.
inline std::vector<pid_t> web_processes(pid_t root) {
  return descendants_named(root, "WebKitWebProcess");
}

class ProgramProcess {
 public:
  // Starts `program` (the test program by default) with `args`.
  ProgramProcess(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::filesystem::path& output,
                 const std::string& program = ZORV_TEST_PROGRAM) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    const std::vector<std::string> envs = environment_with(env);
    std::vector<char*> e;
    for (const std::string& s : envs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int r = posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) throw std::runtime_error("can't start the program");
  }
  ~ProgramProcess() {
    if (!exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it still runs (reaps it when it ended).
  bool running() {
    if (exit_code_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // Its exit status once it ended by itself (128 + the signal when one ended it).
  std::optional<int> wait_for_exit() {
    if (!eventually([&] { return !running(); })) return std::nullopt;
    return exit_code_;
  }
  void kill_hard() {
    kill(pid_, SIGKILL);
    wait_for_exit();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace zorv::shell::testing
