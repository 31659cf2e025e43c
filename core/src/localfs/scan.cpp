#include "localfs/scan.h"

#include <algorithm>
#include <string>

#include "model/rel.h"
#include "platform/fs.h"

namespace zorv {

namespace {

using platform::FileAttrs;
using platform::FileKind;

LocalEntry entry_of(std::string rel, const FileAttrs& attrs) {
  LocalEntry e;
  e.rel = std::move(rel);
  e.is_dir = attrs.kind == FileKind::Dir;
  if (!e.is_dir) {
    e.size = attrs.size;
    e.mtime = attrs.mtime_ms;
  }
  return e;
}

bool is_item(FileKind kind) { return kind == FileKind::File || kind == FileKind::Dir; }

// Whether every folder above `rel` is a real folder, not a link: reading through a
// linked folder would reach items outside the pair.
bool parents_are_folders(const std::filesystem::path& pair_folder, std::string_view rel) {
  std::filesystem::path current = pair_folder;
  for (size_t slash = rel.find('/'), start = 0; slash != std::string_view::npos;
       start = slash + 1, slash = rel.find('/', start)) {
    current /= std::string(rel.substr(start, slash - start));
    auto attrs = platform::stat_path(current, platform::Follow::No);
    if (!attrs || attrs->kind != FileKind::Dir) return false;
  }
  return true;
}

}  // namespace

std::optional<LocalEntry> stat_local(const std::filesystem::path& pair_folder, std::string_view rel,
                                     const IgnoreRules& rules, FolderNames* names) {
  std::optional<std::filesystem::path> path = local_path(pair_folder, rel);
  if (!path) return std::nullopt;
  auto attrs = platform::stat_path(*path, platform::Follow::No);
  if (!attrs || !is_item(attrs->kind)) return std::nullopt;
  if (!parents_are_folders(pair_folder, rel)) return std::nullopt;
  if (is_ignored_path(rules, rel, attrs->kind == FileKind::Dir)) return std::nullopt;
  // On a case-insensitive volume the read succeeds for another letter case too.
  if (!exists_with_exact_case(pair_folder, rel, names)) return std::nullopt;
  return entry_of(std::string(rel), *attrs);
}

Result<std::vector<LocalEntry>> scan_local_tree(const std::filesystem::path& pair_folder,
                                                std::string_view prefix, const IgnoreRules& rules,
                                                std::vector<UnlistedFolder>* unlisted) {
  std::vector<LocalEntry> out;
  ZORV_TRY(each_local_entry(
      pair_folder, prefix, rules, [&](LocalEntry&& e) { out.push_back(std::move(e)); }, unlisted));
  return out;
}

namespace {

// The start of a walk at `prefix`: the folder to list first ("" for the pair folder),
// or nothing when the prefix is no folder (its entry, if any, went to `on_entry`).
std::optional<std::string> walk_start(const std::filesystem::path& pair_folder,
                                      std::string_view prefix, const IgnoreRules& rules,
                                      const std::function<void(LocalEntry&&)>& on_entry,
                                      std::vector<UnlistedFolder>* unlisted,
                                      FolderNames* names = nullptr) {
  if (prefix.empty()) return std::string();
  std::optional<LocalEntry> top = stat_local(pair_folder, prefix, rules, names);
  if (!top) {
    if (unlisted != nullptr) {
      if (auto above = unlisted_folder_above(pair_folder, prefix)) {
        unlisted->push_back(std::move(*above));
      }
    }
    return std::nullopt;
  }
  const bool is_dir = top->is_dir;
  on_entry(std::move(*top));
  if (!is_dir) return std::nullopt;
  return std::string(prefix);
}

// The items of one folder, or nothing when it can't be listed (then recorded in
// `unlisted`, or the failure for the pair folder itself).
Result<std::optional<std::vector<platform::DirEntry>>> list_folder(
    const std::filesystem::path& pair_folder, std::string& folder,
    std::vector<UnlistedFolder>* unlisted) {
  std::optional<std::filesystem::path> path = local_path(pair_folder, folder);
  if (!path) return std::nullopt;
  // The pair folder itself may be a link; a folder inside it was found as a folder
  // and must still be one when it is opened.
  auto listing = platform::list_directory(
      *path, folder.empty() ? platform::Follow::Yes : platform::Follow::No);
  if (!listing) {
    if (folder.empty()) return fail(std::move(listing).error());
    // Listed as an entry with nothing under it; the caller learns that the nothing
    // is not known to be empty.
    if (unlisted != nullptr) unlisted->push_back({std::move(folder), std::move(listing).error()});
    return std::nullopt;
  }
  return std::move(*listing);
}

// Whether the folder entry `d` of a listing is an item the walk takes.
bool takes(const platform::DirEntry& d) {
  return d.attrs && is_valid_utf8(d.name) && is_item(d.attrs->kind);
}

}  // namespace

Result<void> each_local_entry(const std::filesystem::path& pair_folder, std::string_view prefix,
                              const IgnoreRules& rules,
                              const std::function<void(LocalEntry&&)>& on_entry,
                              std::vector<UnlistedFolder>* unlisted) {
  std::vector<std::string> stack;
  std::optional<std::string> start = walk_start(pair_folder, prefix, rules, on_entry, unlisted);
  if (!start) return {};
  stack.push_back(std::move(*start));
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    ZORV_ASSIGN_OR_RETURN(auto listing, list_folder(pair_folder, folder, unlisted));
    if (!listing) continue;
    for (platform::DirEntry& d : *listing) {
      if (!takes(d)) continue;
      std::string rel = join_rel(folder, d.name);
      bool is_dir = d.attrs->kind == FileKind::Dir;
      if (is_ignored_path(rules, rel, is_dir)) continue;
      if (is_dir) stack.push_back(rel);
      on_entry(entry_of(std::move(rel), *d.attrs));
    }
  }
  return {};
}

Result<void> each_local_entry_in_order(const std::filesystem::path& pair_folder,
                                       std::string_view prefix, const IgnoreRules& rules,
                                       const std::function<void(LocalEntry&&)>& on_entry,
                                       std::vector<UnlistedFolder>* unlisted, FolderNames* names) {
  // What is under a folder "a" sorts as the text "a/": after "a" and "a b" but before
  // "a0". Each listing becomes its entries (keyed by name) and its folders' contents
  // (keyed by name and "/"), sorted; the walk takes the smallest open key, and a folder
  // it takes is listed then, its keys coming before every key still open: nothing under
  // "a" sorts after a text that follows "a/" in its folder.
  struct Step {
    std::string key;                  // the name, and "/" for a folder's contents
    std::optional<LocalEntry> entry;  // none: the contents of folder `key` (its rel)
  };
  std::vector<Step> open;  // each listing's steps, smallest last
  std::optional<std::string> start =
      walk_start(pair_folder, prefix, rules, on_entry, unlisted, names);
  if (!start) return {};
  open.push_back(Step{std::move(*start), std::nullopt});
  std::vector<Step> steps;
  while (!open.empty()) {
    Step step = std::move(open.back());
    open.pop_back();
    if (step.entry) {
      on_entry(std::move(*step.entry));
      continue;
    }
    std::string& folder = step.key;
    ZORV_ASSIGN_OR_RETURN(auto listing, list_folder(pair_folder, folder, unlisted));
    if (!listing) continue;
    steps.clear();
    for (platform::DirEntry& d : *listing) {
      if (!takes(d)) continue;
      std::string rel = join_rel(folder, d.name);
      const bool is_dir = d.attrs->kind == FileKind::Dir;
      if (is_ignored_path(rules, rel, is_dir)) continue;
      if (is_dir) steps.push_back(Step{d.name + '/', std::nullopt});
      steps.push_back(Step{std::move(d.name), entry_of(std::move(rel), *d.attrs)});
    }
    std::sort(steps.begin(), steps.end(),
              [](const Step& a, const Step& b) { return a.key > b.key; });
    for (Step& s : steps) {
      // A folder's contents are named by the folder's rel from here on.
      if (!s.entry) {
        s.key.pop_back();
        s.key = join_rel(folder, s.key);
      }
      open.push_back(std::move(s));
    }
  }
  return {};
}

std::optional<UnlistedFolder> unlisted_folder_above(const std::filesystem::path& pair_folder,
                                                    std::string_view rel) {
  // An item that is simply not there (or below something that is no folder) hides
  // nothing, and no folder above it needs listing. One that is there but was not
  // taken may sit in a folder that can be searched but not listed (its letter case
  // can't be checked), so it goes up its folders as a refused look does.
  auto missing = [](const Error& e) {
    const std::error_code code = e.os_code();
    return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
  };
  std::optional<std::filesystem::path> path = local_path(pair_folder, rel);
  if (!path) return std::nullopt;
  Result<platform::FileAttrs> attrs = platform::stat_path(*path, platform::Follow::No);
  if (!attrs && missing(attrs.error())) return std::nullopt;
  std::filesystem::path current = pair_folder;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    const std::string_view folder = rel.substr(0, slash);
    current = pair_folder / std::string(folder);
    Result<std::vector<std::string>> names = platform::list_names(current);
    if (names) continue;
    if (missing(names.error())) return std::nullopt;
    return UnlistedFolder{std::string(folder), std::move(names).error()};
  }
  return std::nullopt;
}

bool FolderNames::read(const std::filesystem::path& folder) {
  ++reads_;
  Result<std::vector<std::string>> listed = platform::list_names(folder);
  if (!listed) {
    names_.erase(folder.string());
    return false;
  }
  names_[folder.string()] = std::unordered_set<std::string>(
      std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
  return true;
}

bool FolderNames::has(const std::filesystem::path& folder, std::string_view name) {
  auto in_reading = [&] {
    auto it = names_.find(folder.string());
    return it != names_.end() && it->second.contains(std::string(name));
  };
  if (in_reading()) return true;
  return read(folder) && in_reading();
}

bool exists_with_exact_case(const std::filesystem::path& pair_folder, std::string_view rel,
                            FolderNames* cache) {
  FolderNames own;
  FolderNames& names = cache != nullptr ? *cache : own;
  std::filesystem::path current = pair_folder;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (!names.has(current, part)) return false;
    current /= std::string(part);
  }
  return true;
}

}  // namespace zorv
