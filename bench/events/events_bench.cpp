// What the forwarding of engine values sends and costs while a stand-in engine publishes
// 1,000 transfer and 1,000 progress values a second (real time, the system clock: the
// limits are what is measured). Within the run a transfer finishes every second, the
// progress phase changes once (checking to syncing at 1 s) and the pair once (at half
// time). Prints the events a second, without and with the finished transfers and the
// pair or phase changes that always go out, the tray refreshes a second, and the
// process's CPU time as a share of one core, beside a baseline run of the same flood
// with nothing forwarded (the publisher and the idle engine alone).
//
//   bench_events [--seconds N]   (N: length of each run, default 10)
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "supervisor/events.h"
#include "supervisor/testing/harness.h"

namespace zorv::supervisor {
namespace {

using testing::SupervisorHarness;
using Steady = std::chrono::steady_clock;

constexpr uint64_t kFileSize = 1'000;  // a transfer finishes after 1,000 values: each second

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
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

Run run_flood(bool forward, int seconds) {
  SupervisorHarness h(testing::Engines::Fake, nullptr, "", [forward](SupervisorOptions& o) {
    o.clock = runtime::system_clock();
    if (forward) o.forward = engine_forwarder();
  });
  h.sign_in(testing::test_config("https://files.example.com"));
  const size_t trays_before = h.shell().trays().size();
  const double cpu_start = cpu_seconds();
  const Steady::time_point start = Steady::now();
  publish(h.fakes(), seconds);
  Run r;
  r.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  r.cpu = cpu_seconds() - cpu_start;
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

void print(int seconds) {
  const Run base = run_flood(false, seconds);
  const Run fwd = run_flood(true, seconds);
  const double s = fwd.seconds;
  // The first value of each key (the start, the phase change, the pair change) goes out
  // at once, as does its tray refresh.
  constexpr size_t kKeyChanges = 3;
  std::printf("flood: %d s, 1000 transfer + 1000 progress values a second\n", seconds);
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
  std::printf("%-52s %10.3f %10.2f\n", "flood, forwarded", fwd.cpu, 100 * fwd.cpu / fwd.seconds);
  std::printf("%-52s %10.3f %10.2f\n", "forwarding alone (difference)", fwd.cpu - base.cpu,
              100 * (fwd.cpu / fwd.seconds - base.cpu / base.seconds));
  std::printf("%-52s %10.2f\n", "ratio forwarded / baseline",
              (fwd.cpu / fwd.seconds) / std::max(base.cpu / base.seconds, 1e-9));
}

}  // namespace
}  // namespace zorv::supervisor

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  zorv::supervisor::print(seconds);
  return 0;
}
