// What the benchmarks read about running processes from /proc: resident memory (of one
// process or a whole tree), CPU time and start times; the tree's processes themselves
// are found by shell/testing/program_process.h. Linux only; every reader gives 0 or
// nothing for a process that has ended.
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
