// What the supervisor costs in three steps, each measured beside a baseline in the same
// run and reported as the median of its runs:
// - build_snapshot with its JSON text for a big account (10 pairs, 50 activity entries,
//   100 problems, 20 conflicts, a progress value and a 100 KiB avatar); the baseline
//   writes the same JSON value, built once beforehand (goal: median at most 1 ms);
// - start_engine up to the stored handle, with the real engine on an existing state.db;
//   the baseline starts a stand-in engine that opens nothing, so it is the engine thread
//   with its runtime alone (goal: at most 100 ms);
// - stop_engine of the real engine once it is idle against the test server on
//   127.0.0.1, with a stand-in engine as the baseline (goal: at most 300 ms).
// Prints one row per step: its name, the median in seconds, the number of runs and, for a
// measured step, its median as a multiple of its baseline's.
//
//   bench_supervisor [--runs N]   (N: runs of each engine step, default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/snapshot.h"
#include "supervisor/testing/harness.h"

namespace zorv::supervisor {
namespace {

using testing::Engines;
using testing::SupervisorHarness;
using Clock = std::chrono::steady_clock;

struct Row {
  std::string name;
  std::vector<double> seconds;
  std::optional<size_t> baseline = {};  // the row this one is set against
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double time_of(const std::function<void()>& step) {
  const auto start = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_supervisor: %s\n", what);
    std::exit(1);
  }
}

std::string id_of(int i) {
  char id[17];
  std::snprintf(id, sizeof id, "%016x", 0xa0b0c0 + i);
  return id;
}

AgentConfig big_config() {
  std::vector<PairConfig> pairs;
  for (int i = 0; i < 10; ++i) {
    pairs.push_back(PairConfig{id_of(i), "/home/alice/Folder " + std::to_string(i),
                               "/Folder " + std::to_string(i), Mode::TwoWay, FirstSync::Merge,
                               false});
  }
  return testing::test_config("https://files.example.com", std::move(pairs));
}

engine::Status big_status(const AgentConfig& config) {
  engine::Status s;
  s.state = EngineState::Syncing;
  s.detail = "Syncing 10 folders";
  s.online = true;
  for (const PairConfig& p : config.pairs) {
    engine::PairView v;
    v.id = p.id;
    v.local_path = p.local_path;
    v.remote_path = p.remote_path;
    v.state = PairState::Syncing;
    v.last_sync = 1714564800000;
    v.conflicts = 2;
    v.problems = 10;
    s.pairs.push_back(std::move(v));
  }
  for (int i = 0; i < 20; ++i) {
    s.conflicts.push_back(
        {id_of(i % 10), "notes/plan " + std::to_string(i) + ".txt", "c-" + std::to_string(i)});
  }
  for (int i = 0; i < 100; ++i) {
    s.problems.push_back({id_of(i % 10), "reports/draft " + std::to_string(i) + ".docx",
                          "the file is open in another program"});
  }
  for (int i = 0; i < 50; ++i) {
    s.activity.push_back({1714564800000 - i * 1000, id_of(i % 10),
                          "photos/2024/img_" + std::to_string(i) + ".jpg", "up",
                          "Uploaded img_" + std::to_string(i) + ".jpg"});
  }
  s.last_sync = 1714564800000;
  s.uploads = 1200;
  s.downloads = 300;
  s.busy = true;
  return s;
}

// build_snapshot and its text, beside writing the JSON value alone.
void snapshot_rows(std::vector<Row>& rows) {
  SupervisorHarness h;
  const AgentConfig config = big_config();
  h.sign_in(config);
  {
    StateGuard s = h.supervisor().lock_state();
    s->status = big_status(config);
    engine::Progress p;
    p.pair = id_of(3);
    p.phase = Phase::Syncing;
    p.done = 10;
    p.total = 200;
    p.bytes_done = 1 << 20;
    p.bytes_total = 1 << 24;
    p.started_at = 1714564800000;
    s->progress = std::move(p);
  }
  // A 100 KiB picture as its data address.
  h.supervisor().store_avatar("data:image/png;base64," + std::string(102'400 / 3 * 4, 'A'));
  h.supervisor().store_accent("green");
  constexpr int kRuns = 2000;
  Row built{"build_snapshot + snapshot JSON text", {}};
  size_t length = 0;
  for (int i = 0; i < kRuns; ++i) {
    built.seconds.push_back(time_of([&] {
      const AppSnapshot snap = h.supervisor().build_snapshot();
      Result<nlohmann::ordered_json> j = snapshot_json(snap);
      Result<std::string> text = compact_text(*j);
      length = text->size();
    }));
  }
  require(length > 136'000, "the snapshot lacks its avatar");
  const nlohmann::ordered_json value = *snapshot_json(h.supervisor().build_snapshot());
  Row written{"writing the same JSON value, built once (baseline)", {}};
  for (int i = 0; i < kRuns; ++i) {
    written.seconds.push_back(time_of([&] { length = value.dump().size(); }));
  }
  // Where the time goes: the copy out of the supervisor, then the JSON value without its text.
  Row copied{"build_snapshot alone", {}};
  Row valued{"build_snapshot + snapshot JSON value, no text", {}};
  for (int i = 0; i < kRuns; ++i) {
    copied.seconds.push_back(
        time_of([&] { length = h.supervisor().build_snapshot().pairs.size(); }));
    valued.seconds.push_back(
        time_of([&] { length = snapshot_json(h.supervisor().build_snapshot())->size(); }));
  }
  built.baseline = copied.baseline = valued.baseline = rows.size();
  rows.push_back(std::move(written));
  rows.push_back(std::move(copied));
  rows.push_back(std::move(valued));
  rows.push_back(std::move(built));
}

bool wait_idle(SupervisorHarness& h) {
  return testing::eventually([&] {
    std::optional<engine::EngineHandle> e = h.engine_handle();
    if (!e) return false;
    const engine::Status s = e->status_rx.get();
    return s.online && !s.busy && s.state == EngineState::Idle;
  });
}

// start_engine and stop_engine of the harness's engines, `runs` times each.
// With `real`, the rows are set against the stand-in engine's two rows, which come last.
void engine_rows(std::vector<Row>& rows, SupervisorHarness& h, bool real, int runs,
                 const std::string& what) {
  Row start{"start_engine to the stored handle, " + what, {}};
  Row stop{"stop_engine of an idle engine, " + what, {}};
  if (real) {
    start.baseline = rows.size() - 2;
    stop.baseline = rows.size() - 1;
  }
  for (int i = 0; i < runs; ++i) {
    start.seconds.push_back(
        time_of([&] { require(h.supervisor().start_engine().has_value(), "no start"); }));
    require(!real || wait_idle(h), "the engine did not become idle");
    stop.seconds.push_back(time_of([&] { h.run([&]() { return h.supervisor().stop_engine(); }); }));
    require(!h.engine_handle(), "the engine is still there");
  }
  rows.push_back(std::move(start));
  rows.push_back(std::move(stop));
}

void lifecycle_rows(std::vector<Row>& rows, int runs) {
  {
    SupervisorHarness h;
    h.sign_in(testing::test_config("https://files.example.com"));
    h.run([&]() { return h.supervisor().stop_engine(); });
    engine_rows(rows, h, false, runs, "stand-in engine (baseline)");
  }
  zorv::testing::TestServer server;
  server.add_user("alice", "secret-pw");
  const std::string token = server.issue_token("alice");
  server.mkdir("/Bench");
  SupervisorHarness h(Engines::Real);
  const std::filesystem::path local = h.state_dir() / "Bench";
  std::filesystem::create_directories(local);
  for (int i = 0; i < 20; ++i) std::ofstream(local / ("file " + std::to_string(i))) << i;
  AgentConfig config = testing::test_config(
      server.url(),
      {PairConfig{id_of(0), local.string(), "/Bench", Mode::TwoWay, FirstSync::Merge, false}});
  // The first start makes state.db and syncs the folder; the measured ones find both.
  h.sign_in(config, token);
  require(wait_idle(h), "the first run did not become idle");
  h.run([&]() { return h.supervisor().stop_engine(); });
  engine_rows(rows, h, true, runs, "real engine, 1 pair of 20 files");
}

void print_rows(int runs) {
  std::vector<Row> rows;
  snapshot_rows(rows);
  lifecycle_rows(rows, std::max(runs, 1));
  std::printf("%-66s %10s %6s %10s\n", "supervisor step", "median s", "runs", "ratio");
  for (const Row& r : rows) {
    const double m = median(r.seconds);
    std::printf("%-66s %10.6f %6zu", r.name.c_str(), m, r.seconds.size());
    if (r.baseline) {
      std::printf(" %10.2f", m / std::max(median(rows[*r.baseline].seconds), 1e-9));
    }
    std::printf("\n");
  }
}

}  // namespace
}  // namespace zorv::supervisor

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  zorv::supervisor::print_rows(runs);
  return 0;
}
