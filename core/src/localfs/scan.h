// Reading a pair folder, or one item of it, into LocalEntry values.
//
// Links are never items: the readers skip them and never follow them. FIFOs,
// sockets and devices are no items either. Whatever the pair's ignore rules ignore
// is left out, and an ignored folder is never entered.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ignore/ignore_rules.h"
#include "model/error.h"
#include "model/rows.h"

namespace zorv {

// The names in the folders that letter-case checks looked in, each folder read once and
// read again only for a name its last reading lacks (one made since). For the many
// items of one comparison: a folder of n files checked item by item would otherwise be
// read n times. Not for sharing between threads.
class FolderNames {
 public:
  // Whether `name` stands in `folder` with exactly this letter case; false when the
  // folder can't be read.
  bool has(const std::filesystem::path& folder, std::string_view name);
  // How many times a folder was read, in all.
  std::size_t reads() const { return reads_; }

 private:
  bool read(const std::filesystem::path& folder);
  std::unordered_map<std::string, std::unordered_set<std::string>> names_;
  std::size_t reads_ = 0;
};

// The entry of one item, or nothing when it is missing, unreadable, a link or other
// non-item, reached through a linked folder, ignored, or present only under another letter case.
// Hash and identity are left absent; a folder has size 0 and mtime 0. `names`, when given,
// holds the folders' names read for the letter case across calls.
std::optional<LocalEntry> stat_local(const std::filesystem::path& pair_folder, std::string_view rel,
                                     const IgnoreRules& rules, FolderNames* names = nullptr);

// A folder below the pair folder that could not be listed: what is under it is unknown,
// not gone.
struct UnlistedFolder {
  std::string rel;
  Error error;
};

// The entries at and under `prefix` (the whole pair for the empty prefix, which itself
// gets no entry), in the order they were found: each folder is listed once, the last
// found first. A prefix that is missing, ignored or a link gives the empty list; one
// that names a file gives that file. Fails only when the pair folder itself cannot
// be listed; a subfolder that cannot be listed keeps its entry, with nothing under it,
// and is added to `unlisted` (when given), as is the folder on the way to a prefix
// that can't be looked at.
Result<std::vector<LocalEntry>> scan_local_tree(const std::filesystem::path& pair_folder,
                                                std::string_view prefix, const IgnoreRules& rules,
                                                std::vector<UnlistedFolder>* unlisted = nullptr);
// The same entries handed to `on_entry` one at a time as they are found.
Result<void> each_local_entry(const std::filesystem::path& pair_folder, std::string_view prefix,
                              const IgnoreRules& rules,
                              const std::function<void(LocalEntry&&)>& on_entry,
                              std::vector<UnlistedFolder>* unlisted = nullptr);

// The same entries in byte order of their rels, as SQLite's ORDER BY on a rel (or on a
// server path below one folder) gives them: "a", "a b", "a.b", "a/x", "a0". A folder's
// entry comes before what is under it, but not always right before it. Each folder is
// listed once, when the walk reaches its place in that order, so only the listings on
// the way to the current entry are held. `names` as for stat_local, for the prefix.
Result<void> each_local_entry_in_order(const std::filesystem::path& pair_folder,
                                       std::string_view prefix, const IgnoreRules& rules,
                                       const std::function<void(LocalEntry&&)>& on_entry,
                                       std::vector<UnlistedFolder>* unlisted = nullptr,
                                       FolderNames* names = nullptr);

// The first folder on the way to `rel` (below the pair folder, above `rel`) that can't
// be listed, so that whether `rel` is there can't be told; nothing when each of them
// can be listed.
std::optional<UnlistedFolder> unlisted_folder_above(const std::filesystem::path& pair_folder,
                                                    std::string_view rel);

// Whether every component of `rel` exists with exactly this letter case (byte for
// byte), listing each ancestor folder (through `names` when given). The empty rel does.
bool exists_with_exact_case(const std::filesystem::path& pair_folder, std::string_view rel,
                            FolderNames* names = nullptr);

}  // namespace zorv
