#include "localfs/ops.h"

#include <cerrno>
#include <string>

#include "localfs/identity.h"
#include "localfs/scan.h"
#include "model/rel.h"
#include "model/text.h"
#include "platform/fs.h"
#include "platform/trash.h"

namespace zorv {

namespace {

using platform::Follow;

// A sibling of `rel` named "." + its name + `suffix`.
std::optional<std::filesystem::path> temp_path(const std::filesystem::path& pair_folder,
                                               std::string_view rel, std::string_view suffix) {
  std::string_view name = name_of_rel(rel);
  if (name.empty()) return std::nullopt;
  std::string temp = "." + std::string(name) + std::string(suffix);
  return local_path(pair_folder, join_rel(parent_rel(rel), temp));
}

Error outside_pair(std::string_view rel) {
  return Error::with_detail(std::string(rel) + " is not a path inside the pair folder",
                            std::error_code(EINVAL, std::generic_category()));
}

Error already_exists(std::string_view rel) {
  return Error::with_detail(std::string(rel) + " already exists",
                            std::error_code(EEXIST, std::generic_category()));
}

// Creates the folders of `rel` one by one below the pair folder. An existing component
// must be a real folder: going through a link could put the item outside the pair.
Result<void> make_folders(const std::filesystem::path& pair_folder, std::string_view rel) {
  std::filesystem::path current = pair_folder;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string part(rel.substr(start, slash - start));
    start = slash + 1;
    if (part.empty()) continue;
    current /= part;
    auto attrs = platform::stat_path(current, Follow::No);
    if (!attrs && attrs.error().os_code().value() == ENOENT) {
      auto made = platform::make_directory(current);
      if (made || made.error().os_code().value() != EEXIST) {
        ZORV_TRY(made);
        continue;
      }
      attrs = platform::stat_path(current, Follow::No);  // made by someone else meanwhile
    }
    if (!attrs) return fail(std::move(attrs).error());
    if (attrs->kind != platform::FileKind::Dir) return fail(Error::from_errno(ENOTDIR));
  }
  return {};
}

// from -> temporary name -> to, each step without replacing; a failed second step
// moves the item back under its old name (a failure of that is ignored).
Result<void> rename_in_two_steps(const std::filesystem::path& pair_folder,
                                 const std::filesystem::path& from, std::string_view to_rel,
                                 const std::filesystem::path& to) {
  std::optional<std::filesystem::path> temp = temp_path(pair_folder, to_rel, ".zorv-rename");
  if (!temp) return fail(outside_pair(to_rel));
  ZORV_TRY(platform::rename_no_replace(from, *temp));
  auto second = platform::rename_no_replace(*temp, to);
  if (!second) (void)platform::rename_no_replace(*temp, from);
  return second;
}

}  // namespace

std::optional<std::filesystem::path> part_path(const std::filesystem::path& pair_folder,
                                               std::string_view rel) {
  return temp_path(pair_folder, rel, ".zorv-part");
}

Result<void> set_local_mtime(const std::filesystem::path& path, int64_t ms) {
  return platform::set_mtime_ms(path, ms);
}

Result<void> rename_local(const std::filesystem::path& pair_folder, std::string_view from,
                          std::string_view to) {
  std::optional<std::filesystem::path> from_path = local_path(pair_folder, from);
  if (!from_path) return fail(outside_pair(from));
  std::optional<std::filesystem::path> to_path = local_path(pair_folder, to);
  if (!to_path) return fail(outside_pair(to));
  ZORV_TRY(make_folders(pair_folder, parent_rel(to)));

  if (from != to) {
    bool target_exists = platform::stat_path(*to_path, Follow::Yes).has_value();
    auto same_item = [&] {
      std::optional<FileIdentity> a = file_identity(*from_path);
      std::optional<FileIdentity> b = file_identity(*to_path);
      return a && b && *a == *b;
    };
    bool case_only = unicode_lower(from) == unicode_lower(to);
    // Case-only: the target is free, or it is the item itself seen through a
    // case-insensitive volume. A different item under the new case is never touched.
    if (case_only && (!target_exists || same_item())) {
      return rename_in_two_steps(pair_folder, *from_path, to, *to_path);
    }
    if (!case_only && target_exists && !exists_with_exact_case(pair_folder, to) && same_item()) {
      return rename_in_two_steps(pair_folder, *from_path, to, *to_path);
    }
  }
  if (platform::stat_path(*to_path, Follow::No)) return fail(already_exists(to));
  auto renamed = platform::rename_no_replace(*from_path, *to_path);
  if (!renamed && renamed.error().os_code().value() == EEXIST) return fail(already_exists(to));
  return renamed;
}

namespace {

Error trash_error(const Error& cause) {
  return Error("Error during a `trash` operation: " + cause.text());
}

Result<void> move_into_folder(const std::filesystem::path& trash_dir,
                              const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(trash_dir, ec);
  if (ec) return fail(Error::from_code(ec));
  std::string name = path.filename().string();
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? name : name + " (" + std::to_string(n) + ")";
    auto moved = platform::rename_no_replace(path, trash_dir / candidate);
    if (moved || moved.error().os_code().value() != EEXIST || n >= 10000) return moved;
  }
}

}  // namespace

Result<void> move_to_recycle_bin(const std::optional<std::filesystem::path>& trash_dir,
                                 const std::filesystem::path& path) {
  auto moved = trash_dir ? move_into_folder(*trash_dir, path) : platform::move_to_trash(path);
  if (!moved) return fail(trash_error(moved.error()));
  return {};
}

}  // namespace zorv
