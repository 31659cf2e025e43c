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
                                     const IgnoreRules& rules) {
  std::optional<std::filesystem::path> path = local_path(pair_folder, rel);
  if (!path) return std::nullopt;
  auto attrs = platform::stat_path(*path, platform::Follow::No);
  if (!attrs || !is_item(attrs->kind)) return std::nullopt;
  if (!parents_are_folders(pair_folder, rel)) return std::nullopt;
  if (is_ignored_path(rules, rel, attrs->kind == FileKind::Dir)) return std::nullopt;
  // On a case-insensitive volume the read succeeds for another letter case too.
  if (!exists_with_exact_case(pair_folder, rel)) return std::nullopt;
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

Result<void> each_local_entry(const std::filesystem::path& pair_folder, std::string_view prefix,
                              const IgnoreRules& rules,
                              const std::function<void(LocalEntry&&)>& on_entry,
                              std::vector<UnlistedFolder>* unlisted) {
  std::vector<std::string> stack;
  if (prefix.empty()) {
    stack.emplace_back();
  } else {
    std::optional<LocalEntry> top = stat_local(pair_folder, prefix, rules);
    if (!top) {
      if (unlisted != nullptr) {
        if (auto above = unlisted_folder_above(pair_folder, prefix)) {
          unlisted->push_back(std::move(*above));
        }
      }
      return {};
    }
    const bool is_dir = top->is_dir;
    on_entry(std::move(*top));
    if (!is_dir) return {};
    stack.emplace_back(prefix);
  }
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    std::optional<std::filesystem::path> path = local_path(pair_folder, folder);
    if (!path) continue;
    // The pair folder itself may be a link; a folder inside it was found as a folder
    // and must still be one when it is opened.
    auto listing = platform::list_directory(
        *path, folder.empty() ? platform::Follow::Yes : platform::Follow::No);
    if (!listing) {
      if (folder.empty()) return fail(std::move(listing).error());
      // Listed as an entry with nothing under it; the caller learns that the nothing
      // is not known to be empty.
      if (unlisted != nullptr) unlisted->push_back({std::move(folder), std::move(listing).error()});
      continue;
    }
    for (platform::DirEntry& d : *listing) {
      if (!d.attrs || !is_valid_utf8(d.name) || !is_item(d.attrs->kind)) continue;
      std::string rel = join_rel(folder, d.name);
      bool is_dir = d.attrs->kind == FileKind::Dir;
      if (is_ignored_path(rules, rel, is_dir)) continue;
      if (is_dir) stack.push_back(rel);
      on_entry(entry_of(std::move(rel), *d.attrs));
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

bool exists_with_exact_case(const std::filesystem::path& pair_folder, std::string_view rel) {
  std::filesystem::path current = pair_folder;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    auto names = platform::list_names(current);
    if (!names || std::find(names->begin(), names->end(), part) == names->end()) return false;
    current /= std::string(part);
  }
  return true;
}

}  // namespace zorv
