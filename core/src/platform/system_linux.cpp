#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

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

namespace {

// The system's limit for a thread's name, without its terminating NUL.
constexpr size_t kThreadNameBytes = 15;

thread_local std::string this_thread_name;
// The same name, cut to fit, in storage that needs no construction: a signal handler
// reads it.
thread_local char this_thread_name_bytes[64];

}  // namespace

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "the system random source failed (os error %d)\n", errno);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

void set_thread_name(std::string_view name) {
  this_thread_name = std::string(name);
  const size_t kept = std::min(name.size(), sizeof this_thread_name_bytes - 1);
  std::memcpy(this_thread_name_bytes, name.data(), kept);
  this_thread_name_bytes[kept] = '\0';
  size_t cut = std::min(name.size(), kThreadNameBytes);
  // Back to the start of a character: bytes 10xxxxxx continue one.
  if (cut < name.size()) {
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  }
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, cut)).c_str());
}

const std::string& thread_name() { return this_thread_name; }

const char* thread_name_in_signal() { return this_thread_name_bytes; }

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

void keep_freed_heap() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

void give_back_freed_heap() { malloc_trim(0); }

}  // namespace zorv::platform
