// What the forwarding of engine values sends and costs while a stand-in engine publishes
// 1,000 transfer and 1,000 progress values a second (real time, the system clock: the
// limits are what is measured). Within the run a transfer finishes every second, the
// progress phase changes once (checking to syncing at 1 s) and the pair once (at half
// time). Prints the events a second, without and with the finished transfers and the
// pair or phase changes that always go out, the tray refreshes a second, and the CPU
// time as a share of one core: of the process, and of the threads of the engine's and
// the shell's runtimes (where the forwarding and the tasks it starts run; the publisher
// is the main thread), each beside a baseline run of the same flood with nothing
// forwarded (the publisher and the idle engine alone) and beside a run whose reader only
// takes each value off the watches (the cost of waking for every value by itself). The
// process's difference also holds what waking the reader costs the publishing thread.
//
//   bench_events [--seconds N] [--rounds R]   (N: length of each run, default 10; R: runs
//   of each kind, default 3)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/select.h"
#include "supervisor/events.h"
#include "supervisor/testing/harness.h"

namespace zorv::supervisor {
namespace {

using testing::SupervisorHarness;
using Steady = std::chrono::steady_clock;

constexpr uint64_t kFileSize = 1'000;  // a transfer finishes after 1,000 values: each second

// CPU time so far of the program's threads that do the forwarding and what it starts:
// the engine's runtime ("zorv-sync-engine", cut by the system) and the shell's runtime
// with its pool ("shell-runtime"), from /proc's per-thread schedstat (nanoseconds on a CPU).
double app_thread_seconds() {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm_in(task.path() / "comm");
    std::string comm;
    std::getline(comm_in, comm);
    if (!comm.starts_with("zorv-sync-engin") && !comm.starts_with("shell-runtime")) continue;
    std::ifstream stat_in(task.path() / "schedstat");
    double ns = 0;
    if (stat_in >> ns) total += ns / 1e9;
  }
  return total;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  double app_cpu = 0;  // of the engine's and the shell's runtime threads
  size_t transfers = 0;
  size_t finished = 0;  // of them: finished transfers
  size_t progress = 0;
  size_t trays = 0;
};

const std::string kPairA = "aaaaaaaaaaaaaaaa";
const std::string kPairB = "bbbbbbbbbbbbbbbb";

// The flood: one transfer and one progress value each millisecond, for `seconds`.
void publish(testing::FakeEngines& engine, int seconds) {
  const int values = seconds * 1'000;
  const Steady::time_point start = Steady::now();
  for (int i = 0; i < values; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
    const uint64_t n = static_cast<uint64_t>(i);
    engine::TransferProgress t{kPairA, "video " + std::to_string(n / kFileSize) + ".mkv", true,
                               n % kFileSize + 1, kFileSize};
    engine.publish_transfer(std::move(t));
    engine::Progress p;
    p.pair = i < values / 2 ? kPairA : kPairB;
    p.phase = i < 1'000 ? Phase::Checking : Phase::Syncing;
    p.done = n;
    p.total = static_cast<uint64_t>(values);
    p.bytes_done = n * 65'536;
    p.bytes_total = static_cast<uint64_t>(values) * 65'536;
    engine.publish_progress(std::move(p));
  }
}

// A reader that only takes each value off the watches, as the forwarder does, and does
// nothing with it: what waking for every value costs by itself.
runtime::Task<void> read_only(Supervisor&, engine::EngineHandle handle, uint64_t) {
  for (;;) {
    auto fired = co_await runtime::select(runtime::on_change(handle.status_rx),
                                          runtime::on_change(handle.transfer_rx),
                                          runtime::on_change(handle.progress_rx));
    if (!std::visit([](bool changed) { return changed; }, fired)) co_return;
    switch (fired.index()) {
      case 0:
        handle.status_rx.get();
        break;
      case 1:
        handle.transfer_rx.get();
        break;
      default:
        handle.progress_rx.get();
        break;
    }
  }
}

enum class Reader { None, WakeOnly, Forwarder };

Run run_flood(Reader reader, int seconds) {
  SupervisorHarness h(testing::Engines::Fake, nullptr, "", [reader](SupervisorOptions& o) {
    o.clock = runtime::system_clock();
    if (reader == Reader::Forwarder) o.forward = engine_forwarder();
    if (reader == Reader::WakeOnly) o.forward = read_only;
  });
  h.sign_in(testing::test_config("https://files.example.com"));
  const size_t trays_before = h.shell().trays().size();
  const double cpu_start = cpu_seconds();
  const double app_start = app_thread_seconds();
  const Steady::time_point start = Steady::now();
  publish(h.fakes(), seconds);
  Run r;
  r.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  r.cpu = cpu_seconds() - cpu_start;
  r.app_cpu = app_thread_seconds() - app_start;
  h.run([&]() { return h.supervisor().stop_engine(); });
  h.rt().shutdown();
  for (const testing::RecordedEvent& e : h.shell().events()) {
    if (e.name == kTransferEvent) {
      ++r.transfers;
      const nlohmann::json t = nlohmann::json::parse(e.payload);
      if (t.is_null() || t["done"] >= t["total"]) ++r.finished;
    } else if (e.name == kProgressEvent) {
      ++r.progress;
    }
  }
  r.trays = h.shell().trays().size() - trays_before;
  return r;
}

// The run with the median process CPU of its kind.
Run median_run(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.cpu < b.cpu; });
  return runs[runs.size() / 2];
}

void print(int seconds, int rounds) {
  // The kinds take turns, so that a change in the machine's load meets each of them.
  std::vector<Run> bases, wakes, fwds;
  for (int i = 0; i < rounds; ++i) {
    bases.push_back(run_flood(Reader::None, seconds));
    wakes.push_back(run_flood(Reader::WakeOnly, seconds));
    fwds.push_back(run_flood(Reader::Forwarder, seconds));
  }
  const Run base = median_run(bases);
  const Run wake = median_run(wakes);
  const Run fwd = median_run(fwds);
  const double s = fwd.seconds;
  // The first value of each key (the start, the phase change, the pair change) goes out
  // at once, as does its tray refresh.
  constexpr size_t kKeyChanges = 3;
  std::printf(
      "flood: %d s, 1000 transfer + 1000 progress values a second; of %d rounds, the "
      "run with the median process CPU of each kind\n",
      seconds, rounds);
  std::printf("%-52s %10s %10s\n", "figure", "count", "per s");
  auto row = [&](const char* name, double count) {
    std::printf("%-52s %10.0f %10.2f\n", name, count, count / s);
  };
  row("\"transfer\" events", static_cast<double>(fwd.transfers));
  row("  of them finished transfers", static_cast<double>(fwd.finished));
  row("  the others (limit 5 a second)", static_cast<double>(fwd.transfers - fwd.finished));
  row("\"progress\" events", static_cast<double>(fwd.progress));
  row("  without the pair and phase changes (limit 4 a second)",
      static_cast<double>(fwd.progress - kKeyChanges));
  row("tray refreshes", static_cast<double>(fwd.trays));
  row("  without the pair and phase changes (limit 0.5 a second)",
      static_cast<double>(fwd.trays - kKeyChanges));
  std::printf("%-52s %10s %10s\n", "CPU of the process", "s", "% of core");
  std::printf("%-52s %10.3f %10.2f\n", "flood, nothing forwarded (baseline)", base.cpu,
              100 * base.cpu / base.seconds);
  std::printf("%-52s %10.3f %10.2f\n", "flood, each value only read (baseline)", wake.cpu,
              100 * wake.cpu / wake.seconds);
  std::printf("%-52s %10.3f %10.2f\n", "flood, forwarded", fwd.cpu, 100 * fwd.cpu / fwd.seconds);
  std::printf("%-52s %10.3f %10.2f\n", "  of it the runtimes' threads, nothing forwarded",
              base.app_cpu, 100 * base.app_cpu / base.seconds);
  std::printf("%-52s %10.3f %10.2f\n", "  of it the runtimes' threads, only read", wake.app_cpu,
              100 * wake.app_cpu / wake.seconds);
  std::printf("%-52s %10.3f %10.2f\n", "  of it the runtimes' threads, forwarded", fwd.app_cpu,
              100 * fwd.app_cpu / fwd.seconds);
  std::printf("%-52s %10.3f %10.2f\n", "forwarding alone (difference)", fwd.cpu - base.cpu,
              100 * (fwd.cpu / fwd.seconds - base.cpu / base.seconds));
  std::printf("%-52s %10.2f\n", "ratio forwarded / nothing forwarded",
              (fwd.cpu / fwd.seconds) / std::max(base.cpu / base.seconds, 1e-9));
  std::printf("%-52s %10.2f\n", "ratio runtimes' threads forwarded / only read",
              (fwd.app_cpu / fwd.seconds) / std::max(wake.app_cpu / wake.seconds, 1e-9));
}

}  // namespace
}  // namespace zorv::supervisor

int main(int argc, char** argv) {
  int seconds = 10;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  zorv::supervisor::print(seconds, rounds);
  return 0;
}
