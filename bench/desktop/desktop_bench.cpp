// The window's figures, on Xvfb with a real keyring (run under
// app/src/shell/testing/desktop-session.sh):
// - start to a ready page (the page's script has run beside the bridge), median of 10,
//   beside WebKit's MiniBrowser opening a local page the same way;
// - start of zorv-sync with the page it embeds (the web UI) to its first drawing, the
//   loader, median of 5 (budget 1.0 s);
// - the snapshot command's round trip from the page over 1,000 calls, beside the bridge's
//   cheapest call (path:join);
// - the resident memory of the program and its WebKit processes after 60 s idle with the
//   window hidden, beside MiniBrowser's with the baseline page;
// - signed in against the test server, from the process start of zorv-sync with the web UI
//   to the page having drawn the signed-in layout, median of 5 (budget 1.5 s), and the
//   resident memory of the program and of its two WebKit processes at that moment.
// Each figure is printed as a table row: benchmark | tool | value | unit | note.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "harness/test_server.h"
#include "process_stats.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/testing/webdriver.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv::shell::testing;
using namespace zorv::bench;
using Clock = std::chrono::steady_clock;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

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

// The time of the first line of app.log ("2026-12-16T06:46:26.135771Z  INFO ..."), in
// milliseconds since 1970; 0 when it has none.
double first_log_line_ms(const fs::path& log) {
  std::tm t{};
  double seconds = 0;
  if (std::sscanf(read_text(log).c_str(), "%d-%d-%dT%d:%d:%lfZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &seconds) != 6) {
    return 0;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<double>(timegm(&t)) * 1e3 + seconds * 1e3;
}

// Waits in the page for the signed-in layout (the side bar's current view) and gives the
// page's wall clock, in ms since 1970, at the frame after it is in the document, and
// whether it was there already when this script first ran (then the time is later than
// the drawing), and when the page's navigation began (its time origin).
struct Drawn {
  double at_ms;
  bool late;
  double origin_ms;
};
Drawn signed_in_drawn_ms(Session& s) {
  const Json r = s.run_async(
      "const ready = () => !!document.querySelector('[aria-current=\"page\"]');"
      "const stamp = (late) => requestAnimationFrame(() =>"
      "  done([performance.timeOrigin + performance.now(), late, performance.timeOrigin]));"
      "if (ready()) { stamp(true); } else {"
      "  new MutationObserver((_, o) => { if (ready()) { o.disconnect(); stamp(false); } })"
      "    .observe(document, {subtree: true, childList: true, attributes: true}); }");
  if (!r.is_array()) throw std::runtime_error("no drawing time: " + r.dump());
  return {r[0].get<double>(), r[1].get<bool>(), r[2].get<double>()};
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
    // A stand-in tray host: without one a start in the background shows the window.
    const fs::path host_ready = dir.path() / "host.ready";
    ProgramProcess host(
        {ZORV_SNI_WATCHER, (dir.path() / "host.record").string(), host_ready.string()}, {},
        dir.path() / "host.txt", "/usr/bin/python3");
    eventually([&] { return fs::exists(host_ready); });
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
  {
    // Signed in with one folder pair against the test server, a state folder of its own
    // each time. The program is the WebKitWebDriver's child.
    zorv::testing::TestServer server;
    server.add_user("alice", "secret-pw");
    server.mkdir("/Docs");
    server.put_file("/Docs/note.txt", "hello");
    zorv::secret::KeyringStore keyring;
    if (!zorv::secret::store_token(keyring, server.issue_token("alice"))) return 1;
    std::vector<double> starts, to_log, to_origin, program_rss, web_rss, network_rss;
    int late = 0;
    for (int i = 0; i < 5; ++i) {
      const fs::path state = dir.path() / ("signed-in-" + std::to_string(i));
      const fs::path local = dir.path() / ("docs-" + std::to_string(i));
      fs::create_directories(state);
      fs::create_directories(local);
      zorv::AgentConfig c;
      c.server_url = server.url();
      c.username = "alice";
      c.device_id = "0123456789abcdef";
      c.device_name = "Bench Box";
      c.pairs.push_back(zorv::PairConfig{"aaaaaaaaaaaaaaaa", local, "/Docs", zorv::Mode::TwoWay,
                                         zorv::FirstSync::Merge, false});
      if (!zorv::save_config(c, state)) return 1;
      WebDriver driver({{"ZORV_SYNC_STATE", state.string()}, {"ZORV_SYNC_AUTOMATION", "1"}},
                       dir.path() / "driver.txt");
      Session s(driver, ZORV_PROGRAM);
      const std::vector<pid_t> program = children_of(driver.pid());
      if (program.size() != 1) throw std::runtime_error("the driver has no one program");
      const Drawn drawn = signed_in_drawn_ms(s);
      const double started_ms = process_start_ms(program[0]);
      starts.push_back((drawn.at_ms - started_ms) / 1e3);
      to_origin.push_back((drawn.origin_ms - started_ms) / 1e3);
      to_log.push_back((first_log_line_ms(state / "app.log") - started_ms) / 1e3);
      late += drawn.late ? 1 : 0;
      double web = 0, network = 0;
      for (const pid_t p : descendants_named(program[0], "WebKitWebProcess")) web += rss_mib(p);
      for (const pid_t p : descendants_named(program[0], "WebKitNetworkProcess")) {
        network += rss_mib(p);
      }
      program_rss.push_back(rss_mib(program[0]));
      web_rss.push_back(web);
      network_rss.push_back(network);
    }
    row("process start to the signed-in layout drawn, median of 5", "zorv-sync with the web UI",
        median(starts), "s",
        "signed in, one folder; /proc start time to the page's clock; budget 1.5 s; the first "
        "log line at " +
            std::to_string(median(to_log)).substr(0, 5) + " s, the page's navigation began at " +
            std::to_string(median(to_origin)).substr(0, 5) + " s; " + std::to_string(late) +
            " of 5 drawn before the page was asked (upper bounds)");
    const std::string at = "resident memory at the signed-in layout drawn, median of 5";
    row(at, "zorv-sync", median(program_rss), "MiB", "the program alone");
    row(at, "WebKitWebProcess", median(web_rss), "MiB", "the page's process");
    row(at, "WebKitNetworkProcess", median(network_rss), "MiB", "WebKit's network process");
  }
  return 0;
}
