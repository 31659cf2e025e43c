// Shared by the update signature tests: the committed test keys and byte helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/test_files.h"

namespace zorv::update::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::filesystem::path test_keys() { return ZORV_UPDATE_TEST_KEYS; }

// The seed of the ML-DSA-65 test key, in hexadecimal.
inline std::string pq_test_seed() {
  std::string seed = zorv::testing::read_file(test_keys() / "pq-test.seed");
  while (!seed.empty() && (seed.back() == '\n' || seed.back() == '\r')) seed.pop_back();
  return seed;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// `size` bytes that are the same for the same seed.
inline Bytes seeded_bytes(size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace zorv::update::testing
