// A no-change pass over a large pair: every file has a current base row and a mirror
// row, so the comparison stats every file and hashes none. Measured beside the two
// things it cannot do without, in the same run: the bare scan of the folder and the
// bare reads of the pair's base and mirror rows. Prints a table of the best time of
// each step and the peak memory it added, and checks that nothing was hashed. Every
// round's times go to stderr as "round N: scan S rows S compare S plan S".
//
//   bench_no_change_pass [--files N] [--per-folder K] [--rounds R] [--dir D]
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

#include "engine/compare.h"
#include "engine/engine.h"
#include "engine/pair_pass.h"
#include "localfs/identity.h"
#include "localfs/scan.h"
#include "platform/fs.h"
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

}  // namespace

int main(int argc, char** argv) {
  size_t files = 100'000;
  size_t per_folder = 100;
  int rounds = 3;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--per-folder")) per_folder = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::stoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  std::string tmpl = (dir / "zorv-no-change-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = tmpl;
  const fs::path root = base / "pair";
  fs::create_directories(root);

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
  if (!opened) {
    std::fprintf(stderr, "open_engine: %s\n", opened.error().text().c_str());
    return 1;
  }
  engine::Engine& e = opened->engine;
  runtime::Runtime rt;
  e.runtime = &rt;

  const auto made = Clock::now();
  if (!populate(e.db, root, files, per_folder)) return 1;
  const double setup_s = std::chrono::duration<double>(Clock::now() - made).count();
  const std::shared_ptr<const IgnoreRules> rules = e.pairs[0].ignore;

  Measure scan, tables, compare, plan;
  size_t entries = 0, hashed = 0, deferred = 0, planned = 0;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    measure(scan, [&] {
      Result<std::vector<LocalEntry>> s = scan_local_tree(root, "", *rules);
      ok = ok && s && s->size() == files + (files + per_folder - 1) / per_folder;
    });
    measure(tables, [&] {
      Result<std::vector<BaseRow>> b = base_rows_under(e.db, kPair, "");
      Result<std::vector<RemoteRow>> m = remote_rows_under(e.db, "/A", "");
      ok = ok && b && m;
    });
    engine::PassContext ctx;
    measure(compare, [&] {
      std::vector<engine::PendingEntry> work = {engine::PendingEntry::folder("")};
      Result<engine::PassContext> c =
          rt.block_on([&]() { return engine::scan_and_compare(e, pair, rules, work, true); });
      if (!c) {
        std::fprintf(stderr, "scan_and_compare: %s\n", c.error().text().c_str());
        ok = false;
        return;
      }
      ctx = std::move(*c);
    });
    if (!ok) break;
    entries = ctx.local_entries.size();
    hashed =
        static_cast<size_t>(std::count_if(ctx.local_entries.begin(), ctx.local_entries.end(),
                                          [](const LocalEntry& l) { return l.hash.has_value(); }));
    deferred = ctx.deferred.size();
    measure(plan, [&] { planned = engine::plan_compared(e, 0, ctx).size(); });
    std::fprintf(stderr, "round %d: scan %.3f rows %.3f compare %.3f plan %.3f\n", r + 1,
                 scan.last_s, tables.last_s, compare.last_s, plan.last_s);
  }
  Result<int64_t> saved = e.db.query_one("SELECT COUNT(*) FROM hashes", {},
                                         [](const Row& row) { return row.int64(0); });
  std::error_code ec;
  fs::remove_all(base, ec);
  if (!ok) return 1;

  std::printf("no-change pass over %zu files in %zu folders (set-up %.1f s), best of %d\n", files,
              (files + per_folder - 1) / per_folder, setup_s, rounds);
  std::printf("%-44s %9s %11s\n", "step", "s", "peak MiB");
  std::printf("%-44s %9.3f %11.1f\n", "baseline: scan of the folder (stat only)", scan.best_s,
              scan.peak_mib);
  std::printf("%-44s %9.3f %11.1f\n", "baseline: base and mirror rows of the pair", tables.best_s,
              tables.peak_mib);
  std::printf("%-44s %9.3f %11.1f\n", "scan_and_compare, hashing on", compare.best_s,
              compare.peak_mib);
  std::printf("%-44s %9.3f %11.1f\n", "plan of the comparison", plan.best_s, plan.peak_mib);
  std::printf("ratio comparison / (scan + rows): %.2f\n",
              compare.best_s / (scan.best_s + tables.best_s));
  std::printf("local entries %zu, hashed %zu, deferred %zu, hash rows %lld, planned actions %zu\n",
              entries, hashed, deferred, saved ? static_cast<long long>(*saved) : -1LL, planned);
  return hashed == 0 && deferred == 0 && planned == 0 ? 0 : 1;
}
