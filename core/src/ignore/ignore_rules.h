// What a pair never syncs: operating-system and file-server litter, version-control
// and dependency folders, Office temporary files, this program's own temporary
// names, the build output of known project kinds, and the lines of the pair's
// ".zorvignore".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ignore/gitignore.h"

namespace zorv {

// One pair's rules. Immutable once built: a reload builds a new value, and the
// engine shares it by reference counting among its tasks.
struct IgnoreRules {
  std::filesystem::path root;  // the pair folder: build-output markers are looked up under it
  std::shared_ptr<const GitignoreMatcher> user;  // the pair's ".zorvignore", when there is one
};

// The rules of a pair folder: the built-in rules, plus ".zorvignore" at its top when
// that file is a readable, valid UTF-8 regular file. Lines the matcher refuses are left
// out, the others stay. Never fails.
IgnoreRules load_ignore_file(const std::filesystem::path& pair_folder);

// Whether one name (a single component) is a built-in ignored name: the exact names
// and the wildcard patterns, compared after full Unicode lower-casing.
bool is_builtin_ignored_name(std::string_view name);

// Whether the item at `rel` (a folder when `is_dir`) is ignored: a component is a
// built-in ignored name, a component is a build-output folder whose marker file
// exists on disk beside it, or the user's last matching line ignores the rel itself.
// The empty rel (the pair folder) never is.
bool is_ignored_path(const IgnoreRules& rules, std::string_view rel, bool is_dir);
inline bool is_builtin_ignored_path(const IgnoreRules& rules, std::string_view rel, bool is_dir) {
  return is_ignored_path(rules, rel, is_dir);
}

// What the comparison of one pair pass gives the ignore test: where the pair lives on
// both sides, a look-up in the server mirror, and a cache of marker answers that
// lives for that one pass only (never shared between pairs or passes).
struct IgnorePassContext {
  std::filesystem::path local_folder;
  std::string remote_folder;
  // Whether the server mirror holds a file item (not a folder) at this server path; a
  // failed look-up answers false.
  std::function<bool(std::string_view server_path)> remote_file_at;
  std::unordered_map<std::string, bool> markers;  // marker rel -> found
};

// is_ignored_path for the comparison pass: a build-output marker counts when it
// exists on disk or as a file in the server mirror, each marker looked up once a pass.
bool is_builtin_ignored_in_pass(const IgnoreRules& rules, std::string_view rel, bool is_dir,
                                IgnorePassContext& pass);
// The same answer for an item whose folder is known to be kept (the test above gave
// false for it as a folder): only the item's own name, its markers as a build folder
// and the user's rules are asked, not its folders' names again.
bool is_builtin_ignored_in_kept_folder(const IgnoreRules& rules, std::string_view rel, bool is_dir,
                                       IgnorePassContext& pass);

}  // namespace zorv
