// The disk's own floor for a download of many files: every regular file under SRC is
// read into memory first, then, with the clock running, written to a temporary file
// beside its place under DEST (same relative path), synced and renamed into place,
// THREADS files at once. Prints the seconds. No network, no bookkeeping: what keeping
// each file safe costs on this disk, for the benchmark to set beside the engine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  fs::path place;
  std::string bytes;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_disk_floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void keep(const File& f) {
  const std::string part = f.place.string() + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("creating " + part);
  for (size_t done = 0; done < f.bytes.size();) {
    const ssize_t n = ::write(fd, f.bytes.data() + done, f.bytes.size() - done);
    if (n < 0) die("writing " + part);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) die("syncing " + part);
  if (::close(fd) != 0) die("closing " + part);
  if (::rename(part.c_str(), f.place.c_str()) != 0) die("renaming " + part);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_disk_floor SRC DEST THREADS\n");
    return 2;
  }
  const fs::path src = argv[1];
  const fs::path dest = argv[2];
  const int threads = std::max(1, std::atoi(argv[3]));
  std::vector<File> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files.push_back(
        {dest / fs::relative(e.path(), src), std::string(std::istreambuf_iterator<char>(in), {})});
  }

  const auto t0 = std::chrono::steady_clock::now();
  std::set<fs::path> folders;
  for (const File& f : files) folders.insert(f.place.parent_path());
  for (const fs::path& folder : folders) fs::create_directories(folder);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (size_t k; (k = next++) < files.size();) keep(files[k]);
    });
  }
  for (std::thread& t : pool) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  std::printf("%.3f\n", took.count());
  return 0;
}
