#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/system.h"

namespace zorv::platform {

int64_t realtime_ms() {
  struct timespec t;
  if (clock_gettime(CLOCK_REALTIME, &t) != 0 || t.tv_sec < 0) return 0;
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

unsigned processor_count() {
  // The affinity mask counts what a container or `taskset` leaves to this process.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(Error::from_errno(errno));
  std::filesystem::path out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace zorv::platform
