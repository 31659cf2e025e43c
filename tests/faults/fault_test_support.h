// Shared pieces of the fault tests: trees of files by content hash on both sides, the
// seeds to run, and a deterministic source of file contents.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "harness/test_server.h"
#include "localfs/ops.h"
#include "platform/test_files.h"
#include "tree_listing.h"

namespace zorv::fault_tests {

namespace fs = std::filesystem;

// rel -> SHA-256 of the content.
using Hashes = std::map<std::string, std::string>;

inline std::string hash_of(const std::string& bytes) { return zorv::testing::sha256_hex(bytes); }

// Every regular file under `root` (dot files and the engine's temporary files included,
// so a left-over partial download shows), by rel.
inline Hashes local_hashes(const fs::path& root) {
  Hashes out;
  for (const zorv::testing::ListedEntry& e : zorv::testing::list_tree(root)) {
    if (e.regular) {
      out.emplace(e.rel.generic_string(), hash_of(zorv::testing::read_file(root / e.rel)));
    }
  }
  return out;
}

// Every file under the server folder `prefix` ("/P"), by rel.
inline Hashes server_hashes(zorv::testing::TestServer& server, const std::string& prefix) {
  Hashes out;
  for (const nlohmann::json& item : server.tree()) {
    const std::string path = item["path"];
    if (item["type"] != "file" || !path.starts_with(prefix + "/")) continue;
    out.emplace(path.substr(prefix.size() + 1), hash_of(server.content(path)));
  }
  return out;
}

// The hashes of every file in `folder` (the trash), with repeats.
inline std::multiset<std::string> hashes_in(const fs::path& folder) {
  std::multiset<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out.insert(hash_of(zorv::testing::read_file(e.path())));
  }
  return out;
}

// A file written with a modification time well in the past, so that it never counts as
// still being written.
inline void write_local(const fs::path& path, const std::string& content, int64_t mtime_ms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  if (!set_local_mtime(path, mtime_ms)) throw std::runtime_error("can't set the time");
}

// `n` bytes of content that differ by `tag` and by the generator's state.
inline std::string content_of(std::mt19937_64& rng, const std::string& tag, size_t n) {
  std::string s = tag + "\n";
  s.reserve(n);
  while (s.size() < n) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

// How many seeded runs to make: ZORV_FAULT_SEEDS, else `fallback`.
inline int seed_count(int fallback) {
  const char* v = std::getenv("ZORV_FAULT_SEEDS");
  if (v == nullptr || *v == '\0') return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// The first seed: ZORV_FAULT_FIRST_SEED (to repeat one failing run), else 1.
inline int first_seed() {
  const char* v = std::getenv("ZORV_FAULT_FIRST_SEED");
  return v != nullptr && *v != '\0' ? std::atoi(v) : 1;
}

}  // namespace zorv::fault_tests
