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
//   resident memory of the program and of its two WebKit processes at that moment;
// - at rest: signed in, one pair of 10,000 files synced, started in the background, 60 s
//   after the sync ended: the resident memory of the program and each WebKit process (and
//   their sum, budget 150 MiB), the program's anonymous and file-backed share, its threads
//   and which of them woke most, then the CPU of them all over the next 60 s (budget 0.2 %
//   of a core); given another build's zorv-sync and a label, that build runs beside ours
//   in the same run, at the same time;
// - the window shown again after its page was released (closed, the wait shortened),
//   from the program's log line to the signed-in layout drawn, median of 5 (budget 1.0 s).
// Each figure is printed as a table row: benchmark | tool | value | unit | note.
//
//   [ZORV_BENCH_REST_ONLY=1] bench_desktop [idle seconds, default 60] [PROGRAM LABEL]
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "harness/test_server.h"
#include "platform/system.h"
#include "process_stats.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/testing/webdriver.h"
#include "shell/testing/x_windows.h"
#include "signed_in_config.h"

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
// The time of the `n`th line of app.log holding `text` (counted from 1), in ms since 1970;
// 0 when there is none.
double log_line_ms(const fs::path& log, const std::string& text, int n) {
  std::istringstream lines(read_text(log));
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    if (line.find(text) == std::string::npos || ++seen < n) continue;
    std::tm t{};
    double seconds = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%lfZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &seconds) != 6) {
      return 0;
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<double>(timegm(&t)) * 1e3 + seconds * 1e3;
  }
  return 0;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A field of /proc/PID/smaps_rollup ("Anonymous", "Rss"), in MiB.
double rollup_mib(pid_t pid, const std::string& field) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024;
  }
  return 0;
}

// The file-backed mappings holding most of the process's resident memory: "name MiB" of
// the `n` largest, by file name.
std::string largest_files(pid_t pid, size_t n) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps"));
  std::map<std::string, double> by_file;
  std::string line, file;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      const size_t slash = line.find('/');
      file = slash == std::string::npos ? "" : fs::path(line.substr(slash)).filename().string();
    } else if (!file.empty() && line.starts_with("Rss:")) {
      by_file[file] += std::atof(line.c_str() + 4) / 1024;
    }
  }
  std::vector<std::pair<double, std::string>> sorted;
  for (const auto& [name, mib] : by_file) sorted.emplace_back(-mib, name);
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (size_t i = 0; i < std::min(n, sorted.size()); ++i) {
    out += (i == 0 ? "" : ", ") + sorted[i].second + " " +
           std::to_string(-sorted[i].first).substr(0, 4);
  }
  return out;
}

// The program's threads, by name: "name ×count" joined, most first.
std::string thread_names(pid_t pid, size_t& total) {
  std::map<std::string, int> names;
  total = 0;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = read_text(t.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    ++names[name];
    ++total;
  }
  std::vector<std::pair<int, std::string>> sorted;
  for (const auto& [name, n] : names) sorted.emplace_back(-n, name);
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& [n, name] : sorted)
    out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(-n);
  return out;
}

// How often each thread of the program was put on a CPU so far (schedstat's third field)
// and for how many ms it ran, by thread name.
struct Wakes {
  double times = 0, ms = 0;
};
std::map<std::string, Wakes> wakes(pid_t pid) {
  std::map<std::string, Wakes> by_name;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = read_text(t.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::istringstream in(read_text(t.path() / "schedstat"));
    double run = 0, wait = 0, slices = 0;
    in >> run >> wait >> slices;
    by_name[name].times += slices;
    by_name[name].ms += run / 1e6;
  }
  return by_name;
}

// The CPU seconds so far of the program and of every process below it, by process.
void tree_cpu_seconds(pid_t root, std::map<pid_t, double>& out) {
  out[root] = cpu_seconds("/proc/" + std::to_string(root) + "/stat");
  for (const pid_t c : children_of(root)) tree_cpu_seconds(c, out);
}

// The CPU seconds the tree spent between the two readings: a process that ended meanwhile
// (a released page's) counts nothing, one that began counts all it spent.
double cpu_between(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
  double sum = 0;
  for (const auto& [pid, seconds] : after) {
    const auto was = before.find(pid);
    sum += seconds - (was == before.end() ? 0 : was->second);
  }
  return sum;
}

double sum_rss(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (const pid_t p : pids) sum += rss_mib(p);
  return sum;
}

// Whether the pair's folder holds `files` files and status.json says it is up to date.
bool synced(const fs::path& state, const fs::path& local, size_t files) {
  const Json status = Json::parse(read_text(state / "status.json"), nullptr, false);
  if (!status.is_object() || status.value("detail", "") != "Up to date") return false;
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(local, ec); it != fs::end(it); it.increment(ec)) {
    n += it->is_regular_file(ec) ? 1 : 0;
  }
  return n >= files;
}

// One program at rest, started in the background with a state folder of its own.
struct AtRest {
  std::string label;
  fs::path state, local;
  std::unique_ptr<ProgramProcess> process;
};
}  // namespace

int main(int argc, char** argv) {
  const int idle_s = argc > 1 ? std::atoi(argv[1]) : 60;
  zorv::testing::TempDir dir;
  const fs::path baseline_page = fs::path(ZORV_BENCH_DIR) / "baseline.html";
  const std::string baseline_url = "file://" + baseline_page.string();
  std::printf("| benchmark | tool | value | unit | note |\n|---|---|---|---|---|\n");
  // ZORV_BENCH_REST_ONLY=1: only the figures of the signed-in start, at rest and of the
  // window shown again.
  const bool rest_only = zorv::platform::env_var("ZORV_BENCH_REST_ONLY") == "1";

  if (!rest_only) {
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

  if (!rest_only) {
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

  if (!rest_only) {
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

  if (!rest_only) {
    // Signed in against the test server, started in the background: the window stays hidden.
    zorv::testing::TestServer server;
    server.add_user("alice", "secret-pw");
    const fs::path state = dir.path() / "idle";
    if (!write_signed_in_config(state, server.url())) return 1;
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
    // Given another build's program, its starts alternate with ours.
    struct Starts {
      std::string program, label;
      std::vector<double> starts{}, to_log{}, to_origin{}, program_rss{}, web_rss{}, network_rss{};
      int late = 0;
    };
    std::vector<Starts> all{{ZORV_PROGRAM, "zorv-sync with the web UI"}};
    if (argc > 3) all.push_back({argv[2], argv[3]});
    for (int i = 0; i < 5; ++i) {
      for (size_t k = 0; k < all.size(); ++k) {
        Starts& r = all[k];
        const std::string run = std::to_string(i) + "-" + std::to_string(k);
        const fs::path state = dir.path() / ("signed-in-" + run);
        const fs::path local = dir.path() / ("docs-" + run);
        if (!write_signed_in_config(state, server.url(), BenchPair{local})) return 1;
        WebDriver driver({{"ZORV_SYNC_STATE", state.string()}, {"ZORV_SYNC_AUTOMATION", "1"}},
                         dir.path() / "driver.txt");
        Session s(driver, r.program);
        const std::vector<pid_t> program = children_of(driver.pid());
        if (program.size() != 1) throw std::runtime_error("the driver has no one program");
        const Drawn drawn = signed_in_drawn_ms(s);
        const double started_ms = process_start_ms(program[0]);
        r.starts.push_back((drawn.at_ms - started_ms) / 1e3);
        r.to_origin.push_back((drawn.origin_ms - started_ms) / 1e3);
        r.to_log.push_back((first_log_line_ms(state / "app.log") - started_ms) / 1e3);
        r.late += drawn.late ? 1 : 0;
        double web = 0, network = 0;
        for (const pid_t p : descendants_named(program[0], "WebKitWebProcess")) web += rss_mib(p);
        for (const pid_t p : descendants_named(program[0], "WebKitNetworkProcess")) {
          network += rss_mib(p);
        }
        r.program_rss.push_back(rss_mib(program[0]));
        r.web_rss.push_back(web);
        r.network_rss.push_back(network);
      }
    }
    for (const Starts& r : all) {
      row("process start to the signed-in layout drawn, median of 5", r.label, median(r.starts),
          "s",
          "signed in, one folder; /proc start time to the page's clock; budget 1.0 s; the first "
          "log line at " +
              std::to_string(median(r.to_log)).substr(0, 5) +
              " s, the page's navigation began at " +
              std::to_string(median(r.to_origin)).substr(0, 5) + " s; " + std::to_string(r.late) +
              " of 5 drawn before the page was asked (upper bounds)");
      const std::string at = "resident memory at the signed-in layout drawn, median of 5";
      row(at + ": the program", r.label, median(r.program_rss), "MiB", "the program alone");
      row(at + ": WebKitWebProcess", r.label, median(r.web_rss), "MiB", "the page's process");
      row(at + ": WebKitNetworkProcess", r.label, median(r.network_rss), "MiB",
          "WebKit's network process");
    }
  }
  {
    // At rest with 10,000 files synced: ours and (given) another build's program at the
    // same time, each with a state folder and a pair of its own, against one test server.
    constexpr size_t kFiles = 10000;
    zorv::testing::TestServer server;
    server.add_user("alice", "secret-pw");
    server.mkdir("/Many");
    for (size_t d = 0; d < 100; ++d) {
      const std::string folder = "/Many/d" + std::to_string(d);
      server.mkdir(folder);
      for (size_t f = 0; f < kFiles / 100; ++f) {
        server.put_file(folder + "/f" + std::to_string(f) + ".txt", "file " + std::to_string(f));
      }
    }
    zorv::secret::KeyringStore keyring;
    if (!zorv::secret::store_token(keyring, server.issue_token("alice"))) return 1;
    const fs::path host_ready = dir.path() / "rest-host.ready";
    ProgramProcess host(
        {ZORV_SNI_WATCHER, (dir.path() / "rest-host.record").string(), host_ready.string()}, {},
        dir.path() / "rest-host.txt", "/usr/bin/python3");
    eventually([&] { return fs::exists(host_ready); });
    std::vector<std::pair<std::string, std::string>> programs{{ZORV_PROGRAM, "zorv-sync"}};
    if (argc > 3) programs.emplace_back(argv[2], argv[3]);
    std::vector<AtRest> runs;
    for (size_t i = 0; i < programs.size(); ++i) {
      AtRest r;
      r.label = programs[i].second;
      r.state = dir.path() / ("rest-state-" + std::to_string(i));
      r.local = dir.path() / ("rest-many-" + std::to_string(i));
      if (!write_signed_in_config(r.state, server.url(),
                                  BenchPair{r.local, "/Many", "bbbbbbbbbbbbbbbb"},
                                  "0123456789abcde" + std::to_string(i))) {
        return 1;
      }
      r.process = std::make_unique<ProgramProcess>(
          std::vector<std::string>{"--background"},
          std::map<std::string, std::string>{{"ZORV_SYNC_STATE", r.state.string()}},
          dir.path() / ("rest-" + std::to_string(i) + ".txt"), programs[i].first);
      runs.push_back(std::move(r));
    }
    for (const AtRest& r : runs) {
      if (!eventually([&] { return synced(r.state, r.local, kFiles); },
                      std::chrono::seconds(600))) {
        throw std::runtime_error(r.label + " never synced the files");
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    const std::string at = "at rest, 10,000 files synced, hidden " + std::to_string(idle_s) + " s";
    std::vector<std::map<pid_t, double>> cpu_before;
    std::vector<std::map<std::string, Wakes>> wakes_before;
    for (const AtRest& r : runs) {
      const pid_t pid = r.process->pid();
      const std::vector<pid_t> web = descendants_named(pid, "WebKitWebProcess");
      const std::vector<pid_t> net = descendants_named(pid, "WebKitNetworkProcess");
      size_t threads = 0;
      const std::string names = thread_names(pid, threads);
      row(at + ": resident memory in all", r.label, tree_rss_mib(pid), "MiB",
          "the program and every process below it; budget 150 MiB");
      row(at + ": the program", r.label, rss_mib(pid), "MiB",
          "anonymous " + std::to_string(rollup_mib(pid, "Anonymous")).substr(0, 5) +
              " MiB, file-backed " +
              std::to_string(rollup_mib(pid, "Rss") - rollup_mib(pid, "Anonymous")).substr(0, 5) +
              " MiB, most in " + largest_files(pid, 6));
      row(at + ": WebKitWebProcess", r.label, sum_rss(web), "MiB",
          std::to_string(web.size()) + " processes");
      row(at + ": WebKitNetworkProcess", r.label, sum_rss(net), "MiB",
          std::to_string(net.size()) + " processes");
      row(at + ": threads", r.label, static_cast<double>(threads), "threads", names);
      tree_cpu_seconds(pid, cpu_before.emplace_back());
      wakes_before.push_back(wakes(pid));
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double span = std::chrono::duration<double>(Clock::now() - t0).count();
    for (size_t i = 0; i < runs.size(); ++i) {
      const pid_t pid = runs[i].process->pid();
      std::map<pid_t, double> cpu_after;
      tree_cpu_seconds(pid, cpu_after);
      const double cpu = cpu_between(cpu_before[i], cpu_after);
      std::vector<std::pair<double, std::string>> woke;
      for (const auto& [name, w] : wakes(pid)) {
        const Wakes& was = wakes_before[i][name];
        woke.emplace_back(-(w.ms - was.ms),
                          name + " " + std::to_string(static_cast<int>(w.times - was.times)) +
                              "x/" + std::to_string(w.ms - was.ms).substr(0, 5) + " ms");
      }
      std::sort(woke.begin(), woke.end());
      std::string note = "program + WebKit processes; budget 0.2 %; threads that ran most:";
      for (size_t w = 0; w < std::min<size_t>(5, woke.size()); ++w) note += " " + woke[w].second;
      row(at + ": CPU over the next 60 s", runs[i].label, 100 * cpu / span, "% of a core", note);
    }
  }
  {
    // The window closed until its page is released, then shown again by a second launch:
    // from the program's log line to the signed-in layout drawn, five times in one session.
    zorv::testing::TestServer server;
    server.add_user("alice", "secret-pw");
    server.mkdir("/Docs");
    server.put_file("/Docs/note.txt", "hello");
    zorv::secret::KeyringStore keyring;
    if (!zorv::secret::store_token(keyring, server.issue_token("alice"))) return 1;
    const fs::path state = dir.path() / "again";
    const fs::path local = dir.path() / "again-docs";
    if (!write_signed_in_config(state, server.url(), BenchPair{local})) return 1;
    WebDriver driver({{"ZORV_SYNC_STATE", state.string()},
                      {"ZORV_SYNC_AUTOMATION", "1"},
                      {"ZORV_SYNC_RELEASE_PAGE_AFTER_MS", "300"}},
                     dir.path() / "driver.txt");
    Session s(driver, ZORV_PROGRAM);
    const std::vector<pid_t> program = children_of(driver.pid());
    if (program.size() != 1) throw std::runtime_error("the driver has no one program");
    signed_in_drawn_ms(s);
    XServer x;
    const fs::path log = state / "app.log";
    std::vector<double> again;
    int late = 0;
    for (int i = 1; i <= 5; ++i) {
      std::optional<WindowInfo> shown;
      eventually([&] { return (shown = x.shown_window(program[0])).has_value(); });
      if (!shown) throw std::runtime_error("the window is not shown");
      x.request_close(shown->id);
      if (!eventually([&] {
            return occurrences(read_text(log), "its page is released") >= static_cast<size_t>(i);
          })) {
        throw std::runtime_error("the page was never released");
      }
      ProgramProcess second({}, {{"ZORV_SYNC_STATE", state.string()}}, dir.path() / "second.txt",
                            ZORV_PROGRAM);
      second.wait_for_exit();
      eventually([&] {
        try {
          const Json handles = s.command("GET", "/window/handles");
          if (handles.size() != 1) return false;
          s.command("POST", "/window", {{"handle", handles[0]}});
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      });
      const Drawn drawn = signed_in_drawn_ms(s);
      late += drawn.late ? 1 : 0;
      again.push_back((drawn.at_ms - log_line_ms(log, "its page is made again", i)) / 1e3);
    }
    row("shown again after the page was released, to the signed-in layout drawn, median of 5",
        "zorv-sync with the web UI", median(again), "s",
        "the program's log line to the page's clock; budget 1.0 s; " + std::to_string(late) +
            " of 5 drawn before the page was asked (upper bounds)");
  }
  return 0;
}
