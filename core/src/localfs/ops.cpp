/*
 * Carries out the engine's changes to local items. Rels are checked first and then handed to the
 * platform as a base folder and a rel below it. A rename looks at its source, makes the target's
 * folders, and then moves the item either in one step or through a temporary name; neither way
 * replaces anything. Deletion is a move into a given folder or the desktop trash, and both report
 * failures under one prefix.
 */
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
std::optional<platform::PathBelow> temp_path(const std::filesystem::path& pair_folder,
                                             std::string_view rel, std::string_view suffix) {
  std::string_view name = name_of_rel(rel);
  if (name.empty() || !is_safe_rel(rel)) return std::nullopt;
  std::string temp = "." + std::string(name) + std::string(suffix);
  return platform::PathBelow{pair_folder, join_rel(parent_rel(rel), temp)};
}

Error outside_pair(std::string_view rel) {
  return Error::with_detail(std::string(rel) + " is not a path inside the pair folder",
                            std::error_code(EINVAL, std::generic_category()));
}

Error already_exists(std::string_view rel) {
  return Error::with_detail(std::string(rel) + " already exists",
                            std::error_code(EEXIST, std::generic_category()));
}

// from -> temporary name -> to, each step without replacing; a failed second step
// moves the item back under its old name (a failure of that is ignored).
Result<void> rename_in_two_steps(const platform::PathBelow& from, const platform::PathBelow& to) {
  // The temporary name is built from the target, so it lies in the target's folder: a.txt to A.txt
  // goes through .A.txt.zorv-rename.
  std::optional<platform::PathBelow> temp = temp_path(to.base, to.rel, ".zorv-rename");
  if (!temp) return fail(outside_pair(to.rel));
  using platform::Replace;
  // When the temporary name is already taken, the rename stops here with the item still under its
  // old name.
  ZORV_TRY(platform::rename_below(from, *temp, Replace::No));
  auto second = platform::rename_below(*temp, to, Replace::No);
  if (!second) (void)platform::rename_below(*temp, from, Replace::No);
  // The caller gets the second step's error even when the item was moved back, since the rename
  // did not happen.
  return second;
}

}  // namespace

std::optional<platform::PathBelow> part_path(const std::filesystem::path& pair_folder,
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
  const platform::PathBelow from_below{pair_folder, std::string(from)};
  const platform::PathBelow to_below{pair_folder, std::string(to)};
  // The source is reached through the link-refusing walk before anything is made for
  // the target: a rename from behind a link leaves no new folder behind.
  ZORV_TRY(platform::stat_below(from_below));
  ZORV_TRY(platform::make_folders_below(pair_folder, parent_rel(to)));

  if (from != to) {
    bool target_exists = platform::stat_path(*to_path, Follow::Yes).has_value();
    auto same_item = [&] {
      std::optional<FileIdentity> a = file_identity(*from_path);
      std::optional<FileIdentity> b = file_identity(*to_path);
      // An identity that cannot be read counts as a different item, so doubt leads to a refusal
      // and not to a rename.
      return a && b && *a == *b;
    };
    // The whole rels are compared, so Docs/a.txt to docs/a.txt counts as case-only too.
    bool case_only = unicode_lower(from) == unicode_lower(to);
    // Case-only: the target is free, or it is the item itself seen through a
    // case-insensitive volume. A different item under the new case is never touched.
    if (case_only && (!target_exists || same_item())) {
      return rename_in_two_steps(from_below, to_below);
    }
    // The names differ by more than case, yet `to` leads to the same item without being listed
    // under that spelling: the volume treats two spellings as one name. A hard link that is listed
    // as `to` does not qualify and fails below as existing.
    if (!case_only && target_exists && !exists_with_exact_case(pair_folder, to) && same_item()) {
      return rename_in_two_steps(from_below, to_below);
    }
  }
  // Follow::No also finds a link whose target is gone, which the look with Follow::Yes took for
  // absent. A rename to the very same rel ends here too, as the source is its own target.
  if (platform::stat_path(*to_path, Follow::No)) return fail(already_exists(to));
  auto renamed = platform::rename_below(from_below, to_below, platform::Replace::No);
  // An item that appears after the look above makes the rename itself fail; the caller gets the
  // same message.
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
  // The rename itself tests each name, so nothing can take it between a check and the move. The
  // number goes after the extension: a.txt, "a.txt (2)", "a.txt (3)". Success, an error other than
  // EEXIST, or the 10000th try ends the loop.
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
