// The cost of the tray's update while nothing it shows changes, as every status
// publication during a sync makes it (the goal: at most 20 µs): apply_tray_status of a
// status equal to the one shown, alone and with build_tray_status from the snapshot
// before it. The baseline is copying the status, the least any handing-over costs. The
// menu counts its calls and does nothing else, so only the tray's own work is measured.
//
//   bench_tray_menu [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include "commands/tray_status.h"
#include "shell/tray/tray_model.h"

namespace {

using namespace zorv;
using namespace zorv::shell;
using zorv::commands::build_tray_status;

class CountingMenu final : public TrayMenu {
 public:
  Result<void> set_label(TrayItem, std::string_view) override { return count(); }
  Result<void> set_enabled(TrayItem, bool) override { return count(); }
  Result<void> set_tooltip(std::string_view) override { return count(); }
  Result<void> clear_folders() override { return count(); }
  Result<void> append_folder(std::string_view, std::string_view) override { return count(); }
  long calls = 0;

 private:
  Result<void> count() {
    ++calls;
    return {};
  }
};

// A signed-in snapshot in the middle of a pass over five pairs.
supervisor::AppSnapshot busy_snapshot() {
  supervisor::AppSnapshot s;
  s.signed_in = true;
  s.server_url = "https://zorv.example";
  for (int i = 0; i < 5; ++i) {
    PairConfig p;
    p.id = "00000000000000a" + std::to_string(i);
    p.local_path = "/home/someone/Documents/Synced folder number " + std::to_string(i);
    s.pairs.push_back(p);
  }
  engine::Status st;
  st.state = EngineState::Syncing;
  st.detail = "Syncing";
  s.status = st;
  engine::Progress pr;
  pr.phase = Phase::Syncing;
  pr.done = 1234;
  pr.total = 5678;
  pr.uploads = 5678;
  s.progress = pr;
  return s;
}

void BM_ApplyUnchanged(benchmark::State& state) {
  CountingMenu menu;
  TrayState tray(menu);
  const TrayStatus status = build_tray_status(busy_snapshot());
  tray.apply(status);
  for (auto _ : state) apply_tray_status(&tray, status);
  state.counters["menu_calls"] =
      benchmark::Counter(static_cast<double>(menu.calls), benchmark::Counter::kAvgIterations);
}

void BM_BuildAndApplyUnchanged(benchmark::State& state) {
  CountingMenu menu;
  TrayState tray(menu);
  const supervisor::AppSnapshot snapshot = busy_snapshot();
  tray.apply(build_tray_status(snapshot));
  for (auto _ : state) apply_tray_status(&tray, build_tray_status(snapshot));
}

void BM_CopyStatusBaseline(benchmark::State& state) {
  const TrayStatus status = build_tray_status(busy_snapshot());
  for (auto _ : state) {
    TrayStatus copy = status;
    benchmark::DoNotOptimize(copy.folders.data());
  }
}

void configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_ApplyUnchanged)->Apply(configure);
BENCHMARK(BM_BuildAndApplyUnchanged)->Apply(configure);
BENCHMARK(BM_CopyStatusBaseline)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
