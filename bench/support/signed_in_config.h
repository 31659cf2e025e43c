// The state folder of a program signed in as the benchmarks' user "alice" on a test
// server, as the device "Bench Box": its config.json, with at most one two-way pair.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorv::bench {

struct BenchPair {
  std::filesystem::path local;
  std::string remote = "/Docs";
  std::string id = "aaaaaaaaaaaaaaaa";
};

// Makes `state` (and the pair's local folder) and writes config.json there; false when
// it can't. The device token is the caller's to store.
bool write_signed_in_config(const std::filesystem::path& state, const std::string& server_url,
                            const std::optional<BenchPair>& pair = std::nullopt,
                            const std::string& device_id = "0123456789abcdef");

}  // namespace zorv::bench
