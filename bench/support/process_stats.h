// What the benchmarks read about running processes from /proc: resident memory, CPU time,
// start times and the process tree (WebKit starts its processes under the program, at
// times under a sandbox helper). Linux only; every reader gives 0 or nothing for a
// process that has ended.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zorv::bench {

// The resident memory of a process, in MiB.
double rss_mib(pid_t pid);
// The resident memory of a process and all its descendants, in MiB.
double tree_rss_mib(pid_t root);
// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);
// The descendants of `root` whose command name is `name` (cut to the kernel's 15
// characters as /proc keeps it).
std::vector<pid_t> descendants_named(pid_t root, const std::string& name);
// When the process started, in milliseconds since 1970.
double process_start_ms(pid_t pid);
// User + system time so far of the process or thread whose stat file this is
// (/proc/PID/stat or /proc/PID/task/TID/stat), in seconds.
double cpu_seconds(const std::filesystem::path& stat);
// Time on a CPU so far of the thread whose schedstat file this is, counted in ns by the
// scheduler: precise for a thread that wakes briefly, which tick-sampled stat is not.
double run_seconds(const std::filesystem::path& schedstat);
// The median of the values (0 for none).
double median(std::vector<double> v);

}  // namespace zorv::bench
