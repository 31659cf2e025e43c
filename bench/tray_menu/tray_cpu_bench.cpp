// The program's share of one core (user + system time of its own process, not of its
// WebKit processes) with the window hidden, on Xvfb with a stand-in tray host:
// - while the icon spins: signed in, every upload held by the test server, so the engine
//   stays syncing (goal: at most 3 %);
// - at rest: signed in and idle, the animator waking every 120 ms (goal: at most 0.2 %).
// The baseline is the same program at rest without a tray (ZORV_TEST_NO_TRAY=1), in the
// same run: the tray's own share is the difference. The frames a second are counted from
// the item's NewIcon signals.
//
//   bench_tray_cpu [seconds per figure, default 60]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "harness/test_server.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/testing/bus_service.h"
#include "shell/testing/program_process.h"
#include "shell/testing/tray_bus.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using namespace zorv::shell::testing;
using Clock = std::chrono::steady_clock;

// User + system clock ticks of the process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The share of one core over `seconds`, in per cent.
double share(pid_t pid, int seconds) {
  const double c0 = cpu_seconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return 100.0 * (cpu_seconds(pid) - c0) / wall;
}

void row(const char* bench, double value, const char* unit, const std::string& note) {
  std::printf("| %s | zorv-sync | %.3f | %s | %s |\n", bench, value, unit, note.c_str());
  std::fflush(stdout);
}

struct Run {
  zorv::testing::TempDir dir;
  zorv::testing::TestServer server;
  fs::path state = dir.path() / "state";
  fs::path local = dir.path() / "Docs";

  Run() {
    server.add_user("alice", "secret-pw");
    server.mkdir("/Docs");
    fs::create_directories(local);
    fs::create_directories(state);
    AgentConfig c;
    c.server_url = server.url();
    c.username = "alice";
    c.device_id = "0123456789abcdef";
    c.device_name = "Bench Box";
    c.pairs.push_back(
        PairConfig{"aaaaaaaaaaaaaaaa", local, "/Docs", Mode::TwoWay, FirstSync::Merge, false});
    if (!save_config(c, state)) throw std::runtime_error("can't write config.json");
    secret::KeyringStore keyring;
    if (!secret::store_token(keyring, server.issue_token("alice"))) {
      throw std::runtime_error("can't store the token");
    }
  }
};

// Waits until the engine's first pass has asked for the changes, then 10 s more for the
// start to settle.
bool settle(Run& run) {
  if (!eventually([&] { return !run.server.requests_to("/api/v1/changes").empty(); })) {
    std::fprintf(stderr, "the engine never synced\n");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  Run run;
  double baseline = 0;
  {
    ProgramProcess program({"--background"},
                           {{"ZORV_SYNC_STATE", run.state.string()},
                            {"ASAN_OPTIONS", "detect_leaks=0"},
                            {"ZORV_TEST_NO_TRAY", "1"}},
                           run.dir.path() / "output-baseline.txt");
    if (!settle(run)) return 1;
    baseline = share(program.pid(), seconds);
    row("program CPU at rest without a tray (baseline)", baseline, "% of a core",
        std::to_string(seconds) + " s");
  }
  run.server.clear_requests();
  BusService watcher(ZORV_SNI_WATCHER, run.dir.path());
  ProgramProcess program(
      {"--background"},
      {{"ZORV_SYNC_STATE", run.state.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}},
      run.dir.path() / "output.txt");
  TrayBus tray(watcher);
  if (!settle(run)) return 1;
  // Idle: the static icon shows once no frame has come for 2 s.
  int icons = tray.new_icons();
  eventually([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int now = tray.new_icons();
    const bool still = now == icons;
    icons = now;
    return still;
  });
  const double rest = share(program.pid(), seconds);
  row("program CPU at rest with the tray", rest, "% of a core",
      std::to_string(seconds) + " s; the tray's share " + std::to_string(rest - baseline) +
          " (goal <= 0.2)");

  run.server.add_fault({{"path", "/api/v1/uploads*"}, {"hold", "up"}, {"times", -1}});
  std::ofstream(run.local / "held.txt") << "held";
  if (!eventually([&] { return tray.new_icons() >= icons + 25; })) {
    std::fprintf(stderr, "the icon never spun\n");
    return 1;
  }
  const int before = tray.new_icons();
  const auto t0 = Clock::now();
  const double spinning = share(program.pid(), seconds);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double frames = (tray.new_icons() - before) / wall;
  row("program CPU while the icon spins", spinning, "% of a core",
      std::to_string(seconds) + " s; over the baseline " + std::to_string(spinning - baseline) +
          " (goal <= 3), the engine's held pass included");
  row("tray icon frames while spinning", frames, "NewIcon/s", "goal about 25");
  run.server.clear_faults();
  return 0;
}
