// Semantic versions (semver.org 2.0.0), read strictly: the versions the update server
// offers and the ones release signatures name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::update {

struct Semver {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // the pre-release identifiers; empty: a release
  // Build metadata ("+…") is read but takes no part in the order.
};

// MAJOR.MINOR.PATCH with optional "-pre.release" and "+build": numbers without leading
// zeros (and within 64 bits), identifiers of [0-9A-Za-z-], not empty. Nothing else: no
// "v", no blanks.
std::optional<Semver> parse_semver(std::string_view text);

// The precedence order: negative, zero or positive.
int compare_semver(const Semver& a, const Semver& b);

}  // namespace zorv::update
