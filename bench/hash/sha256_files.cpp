// The SHA-256 of files as a baseline computes it, for the benchmark to time: every path
// read from standard input (one a line) is read in 1 MiB pieces and hashed with OpenSSL's
// EVP interface, four files at once (as many as the engine hashes at once); prints
// "HASH PATH" lines in the order of the paths. (`openssl dgst` reads in pieces of a few
// KiB, hashes a large file at about two thirds of this rate and takes one file at a time.)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sha256_files: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string sha256_of(const std::string& path, std::vector<unsigned char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) die("EVP_DigestInit_ex");
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(path);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

int main() {
  std::vector<std::string> paths;
  for (std::string path; std::getline(std::cin, path);) {
    if (!path.empty()) paths.push_back(std::move(path));
  }
  std::vector<std::string> hashes(paths.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min<size_t>(4, paths.size()); ++t) {
    threads.emplace_back([&] {
      std::vector<unsigned char> buf(1 << 20);
      for (size_t i; (i = next++) < paths.size();) hashes[i] = sha256_of(paths[i], buf);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < paths.size(); ++i) {
    std::printf("%s %s\n", hashes[i].c_str(), paths[i].c_str());
  }
  return 0;
}
