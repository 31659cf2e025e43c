// The page's CPU while a large sync runs, on Xvfb with a keyring of its own (run under
// app/src/shell/testing/desktop-session.sh): zorv-sync with its web UI, signed in against
// the test server with one two-way pair, its window shown on the Overview; once it is
// idle, 10,000 files of 4 KiB are written into the pair's folder. Measured from the
// first upload request until the engine is idle again with every file on the server:
// the CPU seconds (user + system) of the program's own process and of its
// WebKitWebProcess, and the page's share as the ratio of the two (goal <= 25 %).
// Given another build's zorv-sync and a label, the same figures are measured for it first,
// in the same run.
//
//   bench_page_cpu [files, default 10000] [PROGRAM LABEL]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "harness/test_server.h"
#include "process_stats.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/testing/program_process.h"
#include "signed_in_config.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using namespace zorv::shell::testing;
using namespace zorv::bench;
using Clock = std::chrono::steady_clock;

void row(const std::string& bench, const std::string& tool, double value, const char* unit,
         const std::string& note) {
  std::printf("| %s | %s | %.3f | %s | %s |\n", bench.c_str(), tool.c_str(), value, unit,
              note.c_str());
  std::fflush(stdout);
}

// The CPU seconds so far of the program and of its page's processes.
struct Cpu {
  double program = 0;
  double page = 0;
};
Cpu cpu_of(pid_t program) {
  Cpu c;
  c.program = cpu_seconds("/proc/" + std::to_string(program) + "/stat");
  for (const pid_t p : descendants_named(program, "WebKitWebProcess")) {
    c.page += cpu_seconds("/proc/" + std::to_string(p) + "/stat");
  }
  return c;
}

// The page's CPU seconds since `start`, over every web process seen: WebKit starts the
// page's process again when one ends (a crash), and an ended process can no longer be
// read, so each is read on every poll and counts with its last reading.
class PageCpu {
 public:
  explicit PageCpu(pid_t program) : program_(program) {}
  void start() {
    first_.clear();
    last_.clear();
    for (const pid_t p : descendants_named(program_, "WebKitWebProcess")) {
      first_[p] = last_[p] = read(p);
    }
  }
  void poll() {
    for (const pid_t p : descendants_named(program_, "WebKitWebProcess")) {
      if (!first_.contains(p)) {
        first_[p] = 0;
        ++started_;
      }
      last_[p] = std::max(last_[p], read(p));
    }
  }
  double seconds() const {
    double sum = 0;
    for (const auto& [p, at] : last_) sum += at - first_.at(p);
    return sum;
  }
  // The web processes started after `start`.
  int started() const { return started_; }

 private:
  static double read(pid_t p) { return cpu_seconds("/proc/" + std::to_string(p) + "/stat"); }
  pid_t program_;
  std::map<pid_t, double> first_;
  std::map<pid_t, double> last_;
  int started_ = 0;
};

// The CPU seconds so far of each thread of the page's processes, by thread name.
std::map<std::string, double> page_threads(pid_t program) {
  std::map<std::string, double> out;
  for (const pid_t p : descendants_named(program, "WebKitWebProcess")) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::string name = read_text(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out[name] += cpu_seconds(task.path() / "stat");
    }
  }
  return out;
}

std::string engine_state(const fs::path& state) {
  const nlohmann::json status = nlohmann::json::parse(read_text(state / "status.json"), nullptr,
                                                      /*allow_exceptions=*/false);
  return status.is_object() && status.contains("state") && status["state"].is_string()
             ? status["state"].get<std::string>()
             : "";
}

// Polls `ready` every `every` until it holds, at most `limit`.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds every,
              std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// One program's figures, its rows' tool column `label`, on a server and folders of its own.
bool measure(const std::string& program_path, const std::string& label, int files,
             const fs::path& root) {
  zorv::testing::TestServer server;
  server.add_user("alice", "secret-pw");
  server.mkdir("/Docs");
  const fs::path state = root / "state";
  const fs::path local = root / "Docs";
  if (!write_signed_in_config(state, server.url(), BenchPair{local})) {
    throw std::runtime_error("can't write config.json");
  }
  secret::KeyringStore keyring;
  if (!secret::store_token(keyring, server.issue_token("alice"))) {
    throw std::runtime_error("can't store the token");
  }

  // Started without --background and with no tray host: the window is shown.
  ProgramProcess program({}, {{"ZORV_SYNC_STATE", state.string()}}, root / "output.txt",
                         program_path);
  // Settled: the first pass is done and the page has drawn what it shows at rest (its
  // process used under 20 ms in the last second).
  if (!wait_for([&] { return engine_state(state) == "idle"; }, std::chrono::milliseconds(100),
                std::chrono::seconds(60))) {
    std::fprintf(stderr, "%s: the engine never got idle\n", label.c_str());
    return false;
  }
  Cpu last = cpu_of(program.pid());
  wait_for(
      [&] {
        const Cpu now = cpu_of(program.pid());
        const bool quiet = now.page > 0 && now.page - last.page < 0.02;
        last = now;
        return quiet;
      },
      std::chrono::seconds(1), std::chrono::seconds(60));
  server.clear_requests();

  const std::string content(4096, 'x');
  for (int i = 0; i < files; ++i) {
    std::ofstream(local / ("file-" + std::to_string(i) + ".txt"), std::ios::binary)
        << content.substr(0, 4000) << i;
  }
  if (!wait_for([&] { return !server.requests_to("/api/v1/uploads").empty(); },
                std::chrono::milliseconds(5), std::chrono::seconds(120))) {
    std::fprintf(stderr, "%s: nothing was uploaded\n", label.c_str());
    return false;
  }
  const Cpu start = cpu_of(program.pid());
  PageCpu page(program.pid());
  page.start();
  const std::map<std::string, double> threads0 = page_threads(program.pid());
  const auto t0 = Clock::now();
  server.clear_requests();  // the record is not read again: it need not grow
  // The tree is read only once the engine says idle: it lists every file.
  const bool done = wait_for(
      [&] {
        page.poll();
        if (engine_state(state) != "idle") return false;
        server.clear_requests();
        return server.tree().size() >= static_cast<size_t>(files) + 1;
      },
      std::chrono::milliseconds(250), std::chrono::seconds(1800));
  page.poll();
  const Cpu end = cpu_of(program.pid());
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Where the page's time went, by thread (on stderr: a reading aid, not a figure).
  for (const auto& [name, seconds] : page_threads(program.pid())) {
    const auto before = threads0.find(name);
    const double spent = seconds - (before == threads0.end() ? 0 : before->second);
    if (spent >= 0.05)
      std::fprintf(stderr, "%s: page thread %s %.2f s\n", label.c_str(), name.c_str(), spent);
  }
  if (!done) {
    std::fprintf(stderr, "%s: the upload never finished\n", label.c_str());
    return false;
  }
  const double program_s = end.program - start.program;
  const double page_s = page.seconds();
  const std::string what = "uploading " + std::to_string(files) + " files of 4 KiB";
  const std::string over = "window shown on the Overview, " + std::to_string(wall).substr(0, 5) +
                           " s from the first upload to idle" +
                           (page.started() > 0 ? "; the page's process started again " +
                                                     std::to_string(page.started()) + " times"
                                               : "");
  row("CPU of the page (WebKitWebProcess) " + what, label, page_s, "s", over);
  row("CPU of the program (zorv-sync) " + what, label, program_s, "s", over);
  row("the page's CPU over the program's " + what, label,
      program_s > 0 ? 100.0 * page_s / program_s : 0, "%", "goal <= 25");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  zorv::testing::TempDir dir;
  std::printf("| benchmark | tool | value | unit | note |\n|---|---|---|---|---|\n");
  // The other build goes first.
  if (argc > 3 && !measure(argv[2], argv[3], files, dir.path() / "other")) return 1;
  if (!measure(ZORV_TEST_PROGRAM, "zorv-sync", files, dir.path() / "ours")) return 1;
  return 0;
}
