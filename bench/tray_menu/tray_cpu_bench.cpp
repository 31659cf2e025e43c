// The program's share of one core (user + system time of its own process, not of its
// WebKit processes) with the window hidden, on Xvfb with a stand-in tray host:
// - while the icon spins: signed in, every upload held by the test server, so the engine
//   stays syncing (goal: at most 3 %);
// - at rest: signed in and idle, the animator waking every 120 ms (goal: at most 0.2 %);
// - the thread "tray-icon" alone in both.
// The program's runtime folder is in memory (/dev/shm), as $XDG_RUNTIME_DIR is on a
// desktop (the session's own one is on disk here): a build whose tray wrote its pictures
// there as files is measured as a desktop would run it.
// The baseline is the same program at rest without a tray (ZORV_TEST_NO_TRAY=1), in the
// same run: the tray's own share is the difference. The frames a second are counted from
// the item's NewIcon signals; on each one the stand-in host fetches the picture as a tray
// host does (IconPixmap, and IconName with the file it names). Given another build's
// zorv-sync-testpage and a label, the same figures are measured for it too, after ours, in the same
// run.
//
//   bench_tray_cpu [seconds per figure, default 60] [PROGRAM LABEL [first]]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness/test_server.h"
#include "process_stats.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/testing/bus_service.h"
#include "shell/testing/program_process.h"
#include "shell/testing/tray_bus.h"
#include "signed_in_config.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using namespace zorv::shell::testing;
using namespace zorv::bench;
using Clock = std::chrono::steady_clock;

// The schedstat file of the thread "tray-icon" of `pid`, if it has one.
fs::path animator_stat(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "tray-icon") return task.path() / "schedstat";
  }
  return {};
}

// The shares of one core over `seconds`, in per cent: the process's and its animator's.
struct Shares {
  double process = 0;
  double animator = 0;
};
Shares share(pid_t pid, int seconds) {
  const fs::path process = "/proc/" + std::to_string(pid) + "/stat";
  const fs::path animator = animator_stat(pid);
  const double p0 = cpu_seconds(process);
  const double a0 = animator.empty() ? 0 : run_seconds(animator);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  Shares out;
  out.process = 100.0 * (cpu_seconds(process) - p0) / wall;
  if (!animator.empty()) out.animator = 100.0 * (run_seconds(animator) - a0) / wall;
  return out;
}

void row(const char* bench, const char* tool, double value, const char* unit,
         const std::string& note) {
  std::printf("| %s | %s | %.3f | %s | %s |\n", bench, tool, value, unit, note.c_str());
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
    if (!write_signed_in_config(state, server.url(), BenchPair{local})) {
      throw std::runtime_error("can't write config.json");
    }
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

// A tray host's reading of each new picture: on every NewIcon of the item, IconPixmap and
// IconName are read, and the file IconName names, if any, is read too. Runs on a thread
// of its own, with a connection and a main context of its own.
class PictureReader {
 public:
  PictureReader(const std::string& bus, const std::string& path)
      : bus_(bus), path_(path), ctx_(g_main_context_new()) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      conn_ = g_dbus_connection_new_for_address_sync(
          std::getenv("DBUS_SESSION_BUS_ADDRESS"),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      const guint id = g_dbus_connection_signal_subscribe(
          conn_, bus_.c_str(), "org.kde.StatusNotifierItem", "NewIcon", path_.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
              gpointer self) { static_cast<PictureReader*>(self)->read(); },
          this, nullptr);
      ready_ = true;
      while (!stop_) g_main_context_iteration(ctx_, TRUE);
      g_dbus_connection_signal_unsubscribe(conn_, id);
      g_object_unref(conn_);
      g_main_context_pop_thread_default(ctx_);
    });
    eventually([&] { return ready_.load(); });
  }
  ~PictureReader() {
    stop_ = true;
    g_main_context_wakeup(ctx_);
    thread_.join();
    g_main_context_unref(ctx_);
  }
  int reads() const { return reads_; }

 private:
  GVariant* get(const char* name) {
    return g_dbus_connection_call_sync(conn_, bus_.c_str(), path_.c_str(),
                                       "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
  }
  void read() {
    if (GVariant* pixmap = get("IconPixmap")) g_variant_unref(pixmap);
    if (GVariant* name = get("IconName")) {
      GVariant* inner = nullptr;
      g_variant_get(name, "(v)", &inner);
      const std::string file = g_variant_get_string(inner, nullptr);
      if (!file.empty() && file.front() == '/') (void)read_text(file);
      g_variant_unref(inner);
      g_variant_unref(name);
    }
    ++reads_;
  }
  std::string bus_;
  std::string path_;
  GMainContext* ctx_;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> reads_{0};
};

// The figures of one program with the tray, its rows' tool column `label`: at rest, then
// spinning while a new file's upload is held. `n` makes the file and the host's folder
// its own.
bool measure(Run& run, const std::string& program_path, const std::string& label, int n,
             const std::string& runtime_dir, int seconds, double baseline) {
  run.server.clear_requests();
  const fs::path host_dir = run.dir.path() / ("host-" + std::to_string(n));
  fs::create_directories(host_dir);
  BusService watcher(ZORV_SNI_WATCHER, host_dir);
  ProgramProcess program({"--background"},
                         {{"ZORV_SYNC_STATE", run.state.string()},
                          {"ASAN_OPTIONS", "detect_leaks=0"},
                          {"XDG_RUNTIME_DIR", runtime_dir}},
                         run.dir.path() / ("output-" + std::to_string(n) + ".txt"), program_path);
  TrayBus tray(watcher);
  PictureReader host(tray.bus_name(), tray.path());
  if (!settle(run)) return false;
  // Idle: the static icon shows once no frame has come for 2 s.
  int icons = tray.new_icons();
  eventually([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int now = tray.new_icons();
    const bool still = now == icons;
    icons = now;
    return still;
  });
  const char* tool = label.c_str();
  const Shares at_rest = share(program.pid(), seconds);
  const double rest = at_rest.process;
  row("program CPU at rest with the tray", tool, rest, "% of a core",
      std::to_string(seconds) + " s; the tray's share " + std::to_string(rest - baseline) +
          " (goal <= 0.2)");

  run.server.add_fault({{"path", "/api/v1/uploads*"}, {"hold", "up"}, {"times", -1}});
  std::ofstream(run.local / ("held-" + std::to_string(n) + ".txt")) << "held";
  if (!eventually([&] { return tray.new_icons() >= icons + 25; })) {
    std::fprintf(stderr, "the icon never spun\n");
    return false;
  }
  const int before = tray.new_icons();
  const auto t0 = Clock::now();
  const Shares spin = share(program.pid(), seconds);
  const double spinning = spin.process;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double frames = (tray.new_icons() - before) / wall;
  row("program CPU while the icon spins", tool, spinning, "% of a core",
      std::to_string(seconds) + " s; over the baseline " + std::to_string(spinning - baseline) +
          " (goal <= 3), the engine's held pass included");
  row("the thread tray-icon at rest", tool, at_rest.animator, "% of a core", "");
  row("the thread tray-icon while the icon spins", tool, spin.animator, "% of a core",
      "painting and handing over the pictures");
  row("tray icon frames while spinning", tool, frames, "NewIcon/s",
      "goal about 25; the host read " + std::to_string(host.reads()) + " pictures in all");
  run.server.clear_faults();
  // The held upload finishes before the next program starts.
  eventually(
      [&] { return !run.server.stat("/Docs/held-" + std::to_string(n) + ".txt").is_null(); });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  Run run;
  char runtime_template[] = "/dev/shm/zorv-bench-run.XXXXXX";
  if (mkdtemp(runtime_template) == nullptr) {
    std::fprintf(stderr, "no runtime folder in /dev/shm\n");
    return 1;
  }
  const std::string runtime_dir = runtime_template;
  struct Remove {
    std::string dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{runtime_dir};
  double baseline = 0;
  {
    ProgramProcess program({"--background"},
                           {{"ZORV_SYNC_STATE", run.state.string()},
                            {"ASAN_OPTIONS", "detect_leaks=0"},
                            {"ZORV_TEST_NO_TRAY", "1"},
                            {"XDG_RUNTIME_DIR", runtime_dir}},
                           run.dir.path() / "output-baseline.txt");
    if (!settle(run)) return 1;
    baseline = share(program.pid(), seconds).process;
    row("program CPU at rest without a tray (baseline)", "zorv-sync", baseline, "% of a core",
        std::to_string(seconds) + " s");
  }
  // "first" measures the other build before ours, so that runs in both orders can show
  // how much the order (the machine's load drifting) weighs.
  const bool other_first = argc > 4 && std::string(argv[4]) == "first";
  if (argc > 3 && other_first &&
      !measure(run, argv[2], argv[3], 1, runtime_dir, seconds, baseline)) {
    return 1;
  }
  if (!measure(run, ZORV_TEST_PROGRAM, "zorv-sync", 0, runtime_dir, seconds, baseline)) return 1;
  if (argc > 3 && !other_first &&
      !measure(run, argv[2], argv[3], 1, runtime_dir, seconds, baseline)) {
    return 1;
  }
  return 0;
}
