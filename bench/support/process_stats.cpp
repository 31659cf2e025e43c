/*
 * Turns text files under /proc into numbers, opening them afresh at each call and keeping nothing
 * between calls, so a rate has to come from the difference of two readings. Memory figures are
 * picked out by their line's label, while CPU and start times are found by counting fields after
 * the command name. A file that can't be opened reads as empty and ends up as 0.
 */
#include "process_stats.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace zorv::bench {

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every process's parent and resident KiB, from /proc/*/status.
void each_process(const auto& visit) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    // atoi gives 0 for names such as "self" or "meminfo", so just the numbered process folders
    // pass.
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
    pid_t parent = 0;
    // Stays 0 without a VmRSS line, as for a kernel thread or a process that ended since readdir.
    long rss_kib = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) parent = std::atoi(line.c_str() + 5);
      if (line.rfind("VmRSS:", 0) == 0) rss_kib = std::atol(line.c_str() + 6);
    }
    visit(pid, parent, rss_kib);
  }
  closedir(d);
}

}  // namespace

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return static_cast<double>(std::atol(line.c_str() + 6)) / 1024.0;
  }
  return 0;
}

double tree_rss_mib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss_kib;
  each_process([&](pid_t pid, pid_t ppid, long kib) {
    parent[pid] = ppid;
    rss_kib[pid] = kib;
  });
  long total = 0;
  for (const auto& [pid, kib] : rss_kib) {
    // Climbs from each process towards root. With parents 30 -> 20 -> 10 and root 10, process 30
    // counts after two steps; a parent missing from the map ends the climb at 0 and adds nothing.
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += kib;
        break;
      }
    }
  }
  return static_cast<double>(total) / 1024.0;
}

// Its start time in /proc (clock ticks since boot, counted on the boot-time clock) moved
// onto the wall clock.
double process_start_ms(pid_t pid) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return 0;
  // The fields after the command name, which is in brackets and may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Field 3 is the first after the bracket, so the empty body leaves field 22, the start time, in
  // `field`.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  timespec wall{}, boot{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const double boot_at_ms =
      (static_cast<double>(wall.tv_sec) - static_cast<double>(boot.tv_sec)) * 1e3 +
      (static_cast<double>(wall.tv_nsec) - static_cast<double>(boot.tv_nsec)) / 1e6;
  // At 100 ticks a second, 250 ticks put the start 2500 ms after boot.
  return boot_at_ms + std::stod(field) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds(const std::filesystem::path& stat) {
  const std::string text = read_all(stat);
  if (text.empty()) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double run_seconds(const std::filesystem::path& schedstat) {
  std::ifstream in(schedstat);
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // An even count averages the middle two: {1, 2, 4, 9} gives 3.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace zorv::bench
