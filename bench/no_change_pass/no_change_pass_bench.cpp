// A no-change pass over a large pair: every file has a current base row and a mirror
// row, so the comparison stats every file and hashes none. Measured beside the two
// things it cannot do without, in the same run: the bare scan of the folder and the
// bare reads of the pair's base and mirror rows. For each size (one tree at a time,
// removed after) prints one line of the table: the best time of each step, the pass
// (comparison and plan) against its baselines, the peak resident memory above the
// process's start, and the time per file, with the growth of that time from the first
// size to the others; it checks that nothing was hashed or planned. Every round's
// times go to stderr as "files N round R: scan S rows S compare S plan S".
//
//   bench_no_change_pass [--files N | --sizes N,N,...] [--per-folder K] [--rounds R]
//                        [--dir D]
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/intake/compare.h"
#include "engine/pass/pair_pass.h"
#include "localfs/identity.h"
#include "localfs/scan.h"
#include "platform/fs.h"
#include "process_stats.h"
#include "runtime/runtime.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using Clock = std::chrono::steady_clock;

constexpr const char* kPair = "0123456789abcdef";

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Restarts the peak-memory mark at the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Measure {
  double best_s = 1e9;
  double last_s = 0;
  double peak_mib = 0;  // the most memory one round added on top of what was in use
};

void measure(Measure& m, const std::function<void()>& step) {
  reset_peak();
  const long before = status_kib("VmRSS");
  const auto start = Clock::now();
  step();
  m.last_s = std::chrono::duration<double>(Clock::now() - start).count();
  m.best_s = std::min(m.best_s, m.last_s);
  m.peak_mib = std::max(m.peak_mib, static_cast<double>(status_kib("VmHWM") - before) / 1024.0);
}

bool fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return false;
}

// The pair folder with its files, and for every item a current base row and a mirror
// row, written in one transaction (the engine itself never groups its statements).
bool populate(StateDb& db, const fs::path& root, size_t files, size_t per_folder) {
  if (!db.execute("BEGIN")) return fail("BEGIN failed");
  Entry top;
  top.id = "top";
  top.path = "/A";
  top.kind = EntryKind::Dir;
  if (!upsert_remote(db, top)) return fail("mirror row failed");
  for (size_t i = 0; i < files; ++i) {
    char folder[32], name[32];
    std::snprintf(folder, sizeof folder, "d%04zu", i / per_folder);
    std::snprintf(name, sizeof name, "f%05zu.txt", i);
    const std::string rel = std::string(folder) + "/" + name;
    const bool first = i % per_folder == 0;
    std::vector<std::pair<std::string, bool>> items;
    if (first) items.emplace_back(folder, true);
    items.emplace_back(rel, false);
    for (const auto& [item, dir] : items) {
      const fs::path path = root / item;
      if (dir) {
        fs::create_directory(path);
      } else {
        std::ofstream(path) << "content of " << item << "\n";
      }
      Result<platform::FileAttrs> attrs = platform::stat_path(path, platform::Follow::No);
      if (!attrs) return fail("stat failed: " + path.string());
      BaseRow b;
      b.rel = item;
      b.kind = dir ? EntryKind::Dir : EntryKind::File;
      b.item_id = "i:" + item;
      b.etag = "e:" + item;
      if (!dir) {
        b.size = static_cast<int64_t>(attrs->size);
        b.mtime = attrs->mtime_ms;
        b.hash = std::string(64, 'a');
      }
      b.file_id = file_identity(path)->text();
      Entry e;
      e.id = b.item_id;
      e.path = "/A/" + item;
      e.kind = b.kind;
      e.size = attrs->size;
      e.mtime = b.mtime;
      e.etag = b.etag;
      e.hash = b.hash;
      if (!upsert_base(db, kPair, b) || !upsert_remote(db, e)) return fail("row failed: " + item);
    }
  }
  if (!db.execute("COMMIT")) return fail("COMMIT failed");
  return true;
}

struct SizeResult {
  size_t files = 0, folders = 0;
  double setup_s = 0;
  Measure scan, tables, compare, plan;
  std::vector<double> pass_s;  // compare + plan, per round
  std::vector<double> ratios;  // pass / (scan + rows), per round
  double peak_above_start_mib = 0;
  size_t entries = 0, hashed = 0, deferred = 0, planned = 0;
  long long hash_rows = -1;
};

// One pair of `files` files, compared `rounds` times; the tree is removed after.
bool run_size(size_t files, size_t per_folder, int rounds, const fs::path& dir, long start_kib,
              SizeResult& out) {
  std::string tmpl = (dir / "zorv-no-change-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return false;
  }
  const fs::path base = tmpl;
  const fs::path root = base / "pair";
  fs::create_directories(root);
  struct Remove {
    fs::path base;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(base, ec);
    }
  } remove{base};

  PairConfig pair;
  pair.id = kPair;
  pair.local_path = root;
  pair.remote_path = "/A";
  AgentConfig config;
  config.server_url = "http://127.0.0.1:9";  // nothing is sent
  config.device_id = "fedcba9876543210";
  config.pairs = {pair};
  engine::EngineOptions options;
  options.state_folder = base / "state";
  options.api.proxies = http::ProxySettings{};
  Result<engine::OpenedEngine> opened = engine::open_engine(config, std::nullopt, options);
  if (!opened) return fail("open_engine: " + opened.error().text());
  engine::Engine& e = opened->engine;
  runtime::Runtime rt;
  e.runtime = &rt;

  out.files = files;
  out.folders = (files + per_folder - 1) / per_folder;
  const auto made = Clock::now();
  if (!populate(e.db, root, files, per_folder)) return false;
  out.setup_s = std::chrono::duration<double>(Clock::now() - made).count();
  const std::shared_ptr<const IgnoreRules> rules = e.pairs[0].ignore;

  bool ok = true;
  // The baselines first, all rounds, as the process runs them with its heap warm.
  std::vector<double> scan_s, rows_s;
  for (int r = 0; r < rounds && ok; ++r) {
    measure(out.scan, [&] {
      Result<std::vector<LocalEntry>> s = scan_local_tree(root, "", *rules);
      ok = ok && s && s->size() == files + out.folders;
    });
    measure(out.tables, [&] {
      Result<std::vector<BaseRow>> b = base_rows_under(e.db, kPair, "");
      Result<std::vector<RemoteRow>> m = remote_rows_under(e.db, "/A", "");
      ok = ok && b && m;
    });
    scan_s.push_back(out.scan.last_s);
    rows_s.push_back(out.tables.last_s);
  }
  // The heap the baselines freed is given back, so that the pass's peak counts what the
  // pass holds, not what they left.
  malloc_trim(0);
  for (int r = 0; r < rounds && ok; ++r) {
    engine::PassContext ctx;
    measure(out.compare, [&] {
      std::vector<engine::PendingEntry> work = {engine::PendingEntry::folder("")};
      Result<engine::PassContext> c = rt.block_on([&]() {
        return engine::scan_and_compare(e, pair, rules, work, true, engine::InSyncItems::LeftOut);
      });
      if (!c) {
        std::fprintf(stderr, "scan_and_compare: %s\n", c.error().text().c_str());
        ok = false;
        return;
      }
      ctx = std::move(*c);
    });
    if (!ok) break;
    double peak_mib = static_cast<double>(status_kib("VmHWM") - start_kib) / 1024.0;
    out.entries = ctx.local_entries.size();
    out.hashed =
        static_cast<size_t>(std::count_if(ctx.local_entries.begin(), ctx.local_entries.end(),
                                          [](const LocalEntry& l) { return l.hash.has_value(); }));
    out.deferred = ctx.deferred.size();
    // The plan's peak counts on top of the comparison it reads, which it keeps.
    measure(out.plan, [&] { out.planned = engine::plan_compared(e, 0, ctx).size(); });
    peak_mib = std::max(peak_mib, static_cast<double>(status_kib("VmHWM") - start_kib) / 1024.0);
    out.peak_above_start_mib = std::max(out.peak_above_start_mib, peak_mib);
    const double pass = out.compare.last_s + out.plan.last_s;
    out.pass_s.push_back(pass);
    out.ratios.push_back(pass / (scan_s[r] + rows_s[r]));
    std::fprintf(stderr, "files %zu round %d: scan %.3f rows %.3f compare %.3f plan %.3f\n", files,
                 r + 1, scan_s[r], rows_s[r], out.compare.last_s, out.plan.last_s);
  }
  Result<int64_t> saved = e.db.query_one("SELECT COUNT(*) FROM hashes", {},
                                         [](const Row& row) { return row.int64(0); });
  out.hash_rows = saved ? static_cast<long long>(*saved) : -1LL;
  return ok;
}

std::vector<size_t> parse_sizes(const std::string& text) {
  std::vector<size_t> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) out.push_back(std::stoul(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long start_kib = status_kib("VmRSS");
  std::vector<size_t> sizes = {100'000};
  size_t per_folder = 100;
  int rounds = 3;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) sizes = {std::stoul(argv[i + 1])};
    if (!std::strcmp(argv[i], "--sizes")) sizes = parse_sizes(argv[i + 1]);
    if (!std::strcmp(argv[i], "--per-folder")) per_folder = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::stoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  if (sizes.empty() || per_folder == 0 || rounds < 1) {
    std::fprintf(stderr, "nothing to measure\n");
    return 1;
  }

  std::vector<SizeResult> results;
  bool ok = true;
  for (size_t files : sizes) {
    SizeResult r;
    if (!run_size(files, per_folder, rounds, dir, start_kib, r)) {
      ok = false;
      break;
    }
    results.push_back(std::move(r));
  }
  if (!ok) return 1;

  std::printf("no-change pass (scan, comparison and plan), %zu files per folder, best of %d\n",
              per_folder, rounds);
  std::printf("%9s %7s %8s %8s %8s %9s %8s %8s %6s %6s %9s %8s\n", "files", "folders", "set-up s",
              "scan s", "rows s", "compare s", "plan s", "pass s", "ratio", "median", "peak MiB",
              "us/file");
  bool clean = true;
  for (const SizeResult& r : results) {
    const double pass = r.compare.best_s + r.plan.best_s;
    std::printf("%9zu %7zu %8.1f %8.3f %8.3f %9.3f %8.3f %8.3f %6.2f %6.2f %9.1f %8.2f\n", r.files,
                r.folders, r.setup_s, r.scan.best_s, r.tables.best_s, r.compare.best_s,
                r.plan.best_s, pass, pass / (r.scan.best_s + r.tables.best_s),
                bench::median(r.ratios), r.peak_above_start_mib,
                1e6 * pass / static_cast<double>(r.files));
    clean = clean && r.hashed == 0 && r.deferred == 0 && r.planned == 0;
  }
  std::printf(
      "ratio: pass / (bare scan + bare row reads), of the best times and median of "
      "the rounds; peak: resident memory above the process's start\n");
  if (results.size() > 1) {
    const SizeResult& first = results.front();
    const double per_file =
        (first.compare.best_s + first.plan.best_s) / static_cast<double>(first.files);
    for (size_t i = 1; i < results.size(); ++i) {
      const SizeResult& r = results[i];
      std::printf("growth %zu -> %zu files: time per file x %.2f\n", first.files, r.files,
                  (r.compare.best_s + r.plan.best_s) / static_cast<double>(r.files) / per_file);
    }
  }
  for (const SizeResult& r : results) {
    std::printf(
        "%zu files: local entries kept %zu, hashed %zu, deferred %zu, hash rows %lld, "
        "planned actions %zu\n",
        r.files, r.entries, r.hashed, r.deferred, r.hash_rows, r.planned);
  }
  return clean ? 0 : 1;
}
