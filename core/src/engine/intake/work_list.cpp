#include "engine/intake/work_list.h"

#include <algorithm>
#include <set>

#include "model/rel.h"

namespace zorv::engine {

bool entry_covers(const PendingEntry& entry, std::string_view rel) {
  if (entry.kind == PendingEntry::File) return entry.rel == rel;
  return rel_in_subtree(rel, entry.rel);
}

bool work_covers(std::span<const PendingEntry> work, std::string_view rel) {
  return std::any_of(work.begin(), work.end(),
                     [rel](const PendingEntry& e) { return entry_covers(e, rel); });
}

void reduce_work_list(std::vector<PendingEntry>& work) {
  std::sort(work.begin(), work.end());
  work.erase(std::unique(work.begin(), work.end()), work.end());
  std::set<std::string_view> folders;
  for (const PendingEntry& e : work) {
    if (e.kind == PendingEntry::Folder) folders.insert(e.rel);
  }
  // Covered by a folder entry other than itself: one at the rel (for a file entry), or
  // one at a proper ancestor, the pair folder included.
  auto covered = [&folders](const PendingEntry& e) {
    if (e.kind == PendingEntry::File && folders.contains(e.rel)) return true;
    if (e.rel.empty()) return false;
    if (folders.contains(std::string_view())) return true;
    for (std::size_t slash = e.rel.find('/'); slash != std::string::npos;
         slash = e.rel.find('/', slash + 1)) {
      if (folders.contains(std::string_view(e.rel).substr(0, slash))) return true;
    }
    return false;
  };
  // The predicate reads `folders`, which views the entries: decide first, then erase.
  std::vector<bool> drop;
  drop.reserve(work.size());
  for (const PendingEntry& e : work) drop.push_back(covered(e));
  std::vector<PendingEntry> kept;
  kept.reserve(work.size());
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(work[i]));
  }
  work = std::move(kept);
}

}  // namespace zorv::engine
