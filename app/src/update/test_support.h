// Shared by the update signature tests and the tests that offer signed updates: the
// committed test keys, byte helpers, and files signed at test time with the test keys
// (minisign -S, and ML-DSA-65 by the @noble/post-quantum oracle): their users define
// ZORV_MINISIGN, ZORV_NODE, ZORV_UPDATE_ORACLE and ZORV_UPDATE_TEST_KEYS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/base64.h"
#include "platform/test_files.h"
#include "platform/test_process.h"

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

// A file with both its signatures.
struct SignedFile {
  std::string bytes;
  std::string minisig;  // the .minisig file's text
  std::string pq;       // base64 of the ML-DSA-65 signature
};

inline std::string must_run(const std::vector<std::string>& argv) {
  zorv::testing::ProcessResult r = zorv::testing::run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
  return r.out;
}

// Signs `bytes` with the test keys; the trusted comment is `comment`.
inline SignedFile sign_file(const std::string& bytes, const std::string& comment) {
  zorv::testing::TempFolder dir;
  const std::filesystem::path file = dir / "file";
  zorv::testing::write_file(file, bytes);
  const std::string key = (test_keys() / "minisign-test.key").string();
  must_run({ZORV_MINISIGN, "-S", "-s", key, "-m", file.string(), "-x", (dir / "sig").string(), "-t",
            comment});
  nlohmann::json cases = nlohmann::json::parse(
      must_run({ZORV_NODE, ZORV_UPDATE_ORACLE, "cases", pq_test_seed(), file.string()}));
  return {bytes, zorv::testing::read_file(dir / "sig"), cases["signature"].get<std::string>()};
}

inline std::string b64(const std::string& text) {
  return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A release record for the linux entry.
inline nlohmann::json release(const std::string& version, const std::string& url,
                              const SignedFile& f) {
  return nlohmann::json{
      {"version", version},
      {"notes", "Faster uploads."},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", b64(f.minisig)}}}}},
      {"pqSignature", f.pq}};
}

}  // namespace zorv::update::testing
