// The work list of a pair pass: the pending entries it looks at, kept sorted (folder
// entries first, then by rel in byte order), without duplicates and without entries
// that a folder entry of the list already covers.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"

namespace zorv::engine {

// Whether the entry covers the rel: a folder entry covers its own rel and everything
// under it (the empty rel: the whole pair), a file entry only its own rel.
bool entry_covers(const PendingEntry& entry, std::string_view rel);
// Whether any entry of the list covers the rel.
bool work_covers(std::span<const PendingEntry> work, std::string_view rel);

// Sorts, removes duplicates and drops every entry that another folder entry covers.
void reduce_work_list(std::vector<PendingEntry>& work);

// Hash of texts that also takes views, for maps keyed by rel that are probed without
// building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace zorv::engine
