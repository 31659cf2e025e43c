// The window's figures, on Xvfb with a real keyring (run under
// app/src/shell/testing/desktop-session.sh):
// - start to a ready page (the page's script has run beside the bridge), median of 10,
//   beside WebKit's MiniBrowser opening a local page the same way;
// - start of zorv-sync with the page it embeds (the web UI) to its first drawing, the
//   loader, median of 5 (budget 1.0 s);
// - the snapshot command's round trip from the page over 1,000 calls, beside the bridge's
//   cheapest call (path:join);
// - the resident memory of the program and its WebKit processes after 60 s idle with the
//   window hidden, beside MiniBrowser's with the baseline page.
// Each figure is printed as a table row: benchmark | tool | value | unit | note.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "config/config.h"
#include "harness/test_server.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/testing/webdriver.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv::shell::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void row(const std::string& bench, const std::string& tool, double value, const char* unit,
         const std::string& note = "") {
  std::printf("| %s | %s | %.3f | %s | %s |\n", bench.c_str(), tool.c_str(), value, unit,
              note.c_str());
  std::fflush(stdout);
}

bool page_ready(Session& s) {
  return s.run("return document.documentElement.dataset.loaded === 'true' && !!window.zorv") ==
         true;
}

// Seconds from asking for a session until `ready` holds in its page.
double start_to_ready(const WebDriver& driver, const std::string& binary, const std::string& url,
                      const std::function<bool(Session&)>& ready = page_ready) {
  const auto t0 = Clock::now();
  Session s(driver, binary);
  if (!url.empty()) s.command("POST", "/url", {{"url", url}});
  if (!eventually([&] { return ready(s); })) throw std::runtime_error("the page never got ready");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Milliseconds per call over 1,000 calls made one after another: the page's clock counts
// whole milliseconds, so the calls are timed ten at a time and the median of the 100
// batches is divided by ten.
double round_trip_ms(Session& s, const std::string& name, const Json& args) {
  const Json times = s.run_async(
      "const times = []; (async () => { for (let b = 0; b < 100; b++) {"
      " const t = performance.now(); for (let i = 0; i < 10; i++) await window.zorv.invoke(" +
      Json(name).dump() + ", " + args.dump() +
      "); times.push((performance.now() - t) / 10); } done(times); })()"
      ".catch((e) => done(String(e)));");
  if (!times.is_array()) throw std::runtime_error("the calls failed: " + times.dump());
  return median(times.get<std::vector<double>>());
}

// The resident memory of a process and all its descendants, in MiB.
double tree_rss_mib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss_kib;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) parent[pid] = std::atoi(line.c_str() + 5);
      if (line.rfind("VmRSS:", 0) == 0) rss_kib[pid] = std::atol(line.c_str() + 6);
    }
  }
  closedir(d);
  long total = 0;
  for (const auto& [pid, kib] : rss_kib) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += kib;
        break;
      }
    }
  }
  return static_cast<double>(total) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_s = argc > 1 ? std::atoi(argv[1]) : 60;
  zorv::testing::TempDir dir;
  const fs::path baseline_page = fs::path(ZORV_BENCH_DIR) / "baseline.html";
  const std::string baseline_url = "file://" + baseline_page.string();
  std::printf("| benchmark | tool | value | unit | note |\n|---|---|---|---|---|\n");

  {
    std::vector<double> ours, mini;
    for (int i = 0; i < 10; ++i) {
      // A state folder of its own each time: every start is a first start.
      WebDriver driver({{"ZORV_SYNC_STATE", (dir.path() / ("start-" + std::to_string(i))).string()},
                        {"ZORV_SYNC_AUTOMATION", "1"}},
                       dir.path() / "driver.txt");
      ours.push_back(start_to_ready(driver, ZORV_TEST_PROGRAM, ""));
      mini.push_back(start_to_ready(driver, kMiniBrowser, baseline_url));
    }
    row("start to a ready page, median of 10", "zorv-sync", median(ours), "s",
        "through WebKitWebDriver");
    row("start to a ready page, median of 10", "MiniBrowser (baseline)", median(mini), "s",
        "a local page with an inline script");
  }

  {
    // The web UI draws its loader (or, once the snapshot is there, what replaces it) in
    // the root element.
    const auto drawn = [](Session& s) {
      return s.run(
                 "const r = document.getElementById('root'); return !!r && r.childElementCount > "
                 "0") == true;
    };
    std::vector<double> starts;
    for (int i = 0; i < 5; ++i) {
      WebDriver driver({{"ZORV_SYNC_STATE", (dir.path() / ("ui-" + std::to_string(i))).string()},
                        {"ZORV_SYNC_AUTOMATION", "1"}},
                       dir.path() / "driver.txt");
      starts.push_back(start_to_ready(driver, ZORV_PROGRAM, "", drawn));
    }
    row("start to the loader drawn, median of 5", "zorv-sync with the web UI", median(starts), "s",
        "through WebKitWebDriver; budget 1.0 s");
  }

  {
    WebDriver driver(
        {{"ZORV_SYNC_STATE", (dir.path() / "calls").string()}, {"ZORV_SYNC_AUTOMATION", "1"}},
        dir.path() / "driver.txt");
    Session s(driver, ZORV_TEST_PROGRAM);
    eventually([&] { return page_ready(s); });
    const double join = round_trip_ms(s, "path:join", {{"parts", {"a", "b"}}});
    const double snapshot = round_trip_ms(s, "snapshot", Json::object());
    row("round trip from the page, 1,000 calls", "snapshot", snapshot, "ms",
        "median of 100 batches of 10, signed out");
    row("round trip from the page, 1,000 calls", "path:join (baseline)", join, "ms",
        "the bridge's cheapest call");
  }

  {
    // Signed in against the test server, started in the background: the window stays hidden.
    zorv::testing::TestServer server;
    server.add_user("alice", "secret-pw");
    zorv::AgentConfig c;
    c.server_url = server.url();
    c.username = "alice";
    c.device_id = "0123456789abcdef";
    c.device_name = "Bench Box";
    const fs::path state = dir.path() / "idle";
    fs::create_directories(state);
    if (!zorv::save_config(c, state)) return 1;
    zorv::secret::KeyringStore keyring;
    if (!zorv::secret::store_token(keyring, server.issue_token("alice"))) return 1;
    ProgramProcess ours({"--background"}, {{"ZORV_SYNC_STATE", state.string()}},
                        dir.path() / "idle.txt");
    ProgramProcess mini({baseline_url}, {}, dir.path() / "mini.txt", kMiniBrowser);
    eventually([&] {
      return read_text(state / "app.log").find("the window stays hidden") != std::string::npos;
    });
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    row("resident memory after " + std::to_string(idle_s) + " s idle", "zorv-sync",
        tree_rss_mib(ours.pid()), "MiB", "window hidden, signed in, WebKit processes included");
    row("resident memory after " + std::to_string(idle_s) + " s idle", "MiniBrowser (baseline)",
        tree_rss_mib(mini.pid()), "MiB", "window shown, the baseline page");
  }
  return 0;
}
