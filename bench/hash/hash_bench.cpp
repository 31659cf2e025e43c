// hash_file on a 1 GiB file beside OpenSSL's own single-thread SHA-256 in memory,
// measured in the same run: over the same bytes in one buffer, and over one 1 MiB
// buffer that stays in the CPU cache, fed as often as the file has MiB (the raw
// speed of SHA-256 on this machine). Prints a table and the ratio of hash_file's
// throughput to the faster of the two baselines.
//
//   bench_hash [--mib N] [--rounds R] [--dir D]
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "localfs/hash.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string hex(const unsigned char* md, unsigned int len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1024;
  int rounds = 3;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::stoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  const size_t size = mib << 20;

  std::vector<unsigned char> data(size);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::string tmpl = (dir / "zorv-hash-bench-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(fd);
  const std::filesystem::path file = tmpl;
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
  }

  double best_mem = 1e9, best_cached = 1e9, best_file = 1e9;
  std::string mem_digest, file_digest;
  (void)zorv::hash_file(file);  // warm the page cache
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    best_mem = std::min(best_mem, seconds_since(start));
    mem_digest = hex(md, len);

    start = Clock::now();
    ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (size_t m = 0; m < mib; ++m) EVP_DigestUpdate(ctx, data.data(), 1 << 20);
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    best_cached = std::min(best_cached, seconds_since(start));

    start = Clock::now();
    auto h = zorv::hash_file(file);
    best_file = std::min(best_file, seconds_since(start));
    if (!h) {
      std::fprintf(stderr, "hash_file: %s\n", h.error().text().c_str());
      std::filesystem::remove(file);
      return 1;
    }
    file_digest = *h;
  }
  std::filesystem::remove(file);

  const double mb = static_cast<double>(size) / 1e6;
  const std::string title =
      "SHA-256 of " + std::to_string(mib) + " MiB, best of " + std::to_string(rounds);
  std::printf("%-40s %8s %8s\n", title.c_str(), "s", "MB/s");
  std::printf("%-40s %8.3f %8.0f\n", "OpenSSL EVP, one in-memory buffer", best_mem, mb / best_mem);
  std::printf("%-40s %8.3f %8.0f\n", "OpenSSL EVP, 1 MiB buffer in cache", best_cached,
              mb / best_cached);
  std::printf("%-40s %8.3f %8.0f\n", "hash_file, file in page cache", best_file, mb / best_file);
  std::printf("ratio hash_file / faster baseline: %.1f%%\n",
              100.0 * std::min(best_mem, best_cached) / best_file);
  if (mem_digest != file_digest) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", mem_digest.c_str(), file_digest.c_str());
    return 1;
  }
  return 0;
}
