/*
 * Applies planned changes to the local folder and keeps the synced base rows in step with it.
 * Moves, folder creations and deletions touch the disk first and the database second, so a failed
 * disk step leaves the rows as they were; the activity entry comes last, once the rows are
 * written. Deletions rely on the pass's context: what is on disk now is compared with what the
 * pass saw, and a difference keeps the item here. Folders are swept recursively before anything in
 * them is moved to the trash.
 */
#include "engine/actions/local_actions.h"

#include <cerrno>
#include <string>
#include <vector>

#include "engine/transfers/recording.h"
#include "localfs/ops.h"
#include "model/rel.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

namespace fs = std::filesystem;

namespace {

// The desktop's own name for where local deletions go: the Trash.
constexpr std::string_view kTrashed = "Deleted on the server: moved to the Trash";
constexpr std::string_view kPartlyTrashed =
    "Deleted on the server: moved what was synced to the Trash and kept the rest here";

ActionOutcome db_outcome(Result<void> r) {
  if (!r) return action_failed(std::move(r).error());
  return {};
}

Result<void> trash(Engine& engine, const fs::path& path, std::string_view rel) {
  Result<void> moved = move_to_recycle_bin(engine.options.trash_dir, path);
  if (!moved)
    return fail(std::move(moved).error().wrap("moving " + std::string(rel) + " to the trash"));
  return {};
}

// Looks only at the pass's view; the caller has already found a real folder on disk.
bool seen_synced_dir(const PassContext& ctx, std::string_view rel) {
  const BaseRow* base = find_base_row(ctx, rel);
  const LocalEntry* local = find_local_entry(ctx, rel);
  return base != nullptr && base->kind == EntryKind::Dir && local != nullptr && local->is_dir;
}

// Size and modification time must both equal what the scan saw, so a file saved again since then
// with a new time no longer counts as synced and is kept.
bool seen_synced_file(const PassContext& ctx, std::string_view rel,
                      const platform::FileAttrs& now) {
  const BaseRow* base = find_base_row(ctx, rel);
  const LocalEntry* local = find_local_entry(ctx, rel);
  return base != nullptr && base->kind == EntryKind::File && local != nullptr && !local->is_dir &&
         now.kind == platform::FileKind::File && now.size == local->size &&
         now.mtime_ms == local->mtime;
}

// What a folder about to be trashed holds.
struct Sweep {
  // The largest sub-trees that hold nothing but what the pass saw as synced.
  std::vector<std::string> synced;
  // An item with a base row that the pass did not compare: the folder is looked at
  // again before anything goes.
  bool uncompared = false;
};

// Whether everything under the folder `rel` is synced as the pass saw it; the synced
// sub-trees inside go to `out` either way.
Result<bool> sweep(Engine& engine, const PairConfig& pair, const fs::path& dir,
                   const std::string& rel, const PassContext& ctx, Sweep& out) {
  // A folder that cannot be listed fails the whole sweep, and as the sweep itself moves nothing,
  // the tree is still intact then.
  ZORV_ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries,
                        platform::list_directory(dir, platform::Follow::No));
  bool all = true;
  for (const platform::DirEntry& e : entries) {
    const std::string child = join_rel(rel, e.name);
    const bool compared =
        find_base_row(ctx, child) != nullptr || find_local_entry(ctx, child) != nullptr;
    // The pass's view has nothing for this item, yet the database holds a row for it, so the view
    // is not enough to decide on a deletion.
    if (!compared && base_row(engine.db, pair.id, child)) out.uncompared = true;
    if (!e.attrs) {
      // Without attributes the entry cannot be matched with the scan, so it stays and so do the
      // folders above it.
      all = false;
    } else if (e.attrs->kind == platform::FileKind::Dir) {
      // Collected apart so that a whole folder replaces its contents in the list. With a/b holding
      // synced x and y, only a/b is added; with an unsynced z beside them, a/b/x and a/b/y are
      // added instead. No listed path therefore lies inside another.
      Sweep inner;
      ZORV_ASSIGN_OR_RETURN(bool whole, sweep(engine, pair, dir / e.name, child, ctx, inner));
      out.uncompared = out.uncompared || inner.uncompared;
      // An empty folder counts as whole, so the folder itself must also have been seen as synced;
      // a new empty one is kept.
      if (whole && seen_synced_dir(ctx, child)) {
        out.synced.push_back(child);
      } else {
        all = false;
        out.synced.insert(out.synced.end(), inner.synced.begin(), inner.synced.end());
      }
    } else if (seen_synced_file(ctx, child, *e.attrs)) {
      out.synced.push_back(child);
    } else {
      all = false;
    }
  }
  return all;
}

ActionOutcome delete_folder_here(Engine& engine, const PairConfig& pair, std::string_view rel_in,
                                 const fs::path& path, const PassContext& ctx) {
  const std::string rel(rel_in);
  Sweep found;
  Result<bool> whole = sweep(engine, pair, path, rel, ctx, found);
  if (!whole) return action_failed(std::move(whole).error());
  // Decided before the first move: nothing is trashed, the folder is queued to be looked at again,
  // and the action waits for a later try.
  if (found.uncompared) {
    queue_pair_path(engine, pair.id, PendingEntry::folder(rel));
    return action_reason(std::string(kChangedWhileSyncing));
  }
  if (*whole) {
    if (Result<void> moved = trash(engine, path, rel); !moved) {
      return action_failed(std::move(moved).error());
    }
    ActionOutcome forgotten = db_outcome(delete_base_under(engine.db, pair.id, rel));
    if (forgotten) record_activity(engine, pair.id, rel, "trash", kTrashed);
    return forgotten;
  }
  // The rest stays here, unsynced: the next pass takes it as new.
  for (const std::string& item : found.synced) {
    std::optional<fs::path> at = local_path(pair.local_path, item);
    if (!at) continue;
    if (Result<void> moved = trash(engine, *at, item); !moved) {
      return action_failed(std::move(moved).error());
    }
    // Each item's rows go right after the item, so if a later move fails, the rows left still
    // belong to what has not been moved.
    if (Result<void> gone = delete_base_under(engine.db, pair.id, item); !gone) {
      return action_failed(std::move(gone).error());
    }
  }
  // Removes the folder's own row and those of everything kept below it; without a base row the
  // kept items no longer count as synced.
  if (Result<void> gone = delete_base_under(engine.db, pair.id, rel); !gone) {
    return action_failed(std::move(gone).error());
  }
  queue_pair_path(engine, pair.id, PendingEntry::folder(rel));
  record_activity(engine, pair.id, rel, "trash", kPartlyTrashed);
  return {};
}

}  // namespace

ActionOutcome move_here(Engine& engine, const PairConfig& pair, std::string_view from,
                        std::string_view to) {
  if (Result<void> moved = rename_local(pair.local_path, from, to); !moved) {
    return action_failed(
        std::move(moved).error().wrap("renaming " + std::string(from) + " to " + std::string(to)));
  }
  std::string source(from);
  // The base rows may sit under another rel than the one on disk. If the server item now at `to`
  // was synced as a.txt while the disk has b.txt, the disk rename starts from b.txt but the rows
  // move from a.txt. Without a mirror or base row, `from` serves for both.
  if (std::optional<Entry> row = remote_by_path(engine.db, remote_path_of(pair.remote_path, to))) {
    if (std::optional<BaseRow> b = base_row_by_item(engine.db, pair.id, row->id)) source = b->rel;
  }
  ActionOutcome out = db_outcome(move_base_subtree(engine.db, pair.id, source, to));
  if (out) {
    record_activity(engine, pair.id, to, "move",
                    "Renamed from " + std::string(from) + " (changed on the server)");
  }
  return out;
}

ActionOutcome create_folder_here(Engine& engine, const PairConfig& pair, std::string_view rel,
                                 std::string_view item_id) {
  if (!is_safe_rel(rel)) return action_failed(Error("not a local path: " + std::string(rel)));
  if (Result<void> made = platform::make_folders_below(pair.local_path, rel); !made) {
    // A blocked place is reported as a problem, apart from ordinary file system failures.
    if (blocked_here(made.error())) return action_problem(std::string(kBlockedHere));
    return action_failed(std::move(made).error());
  }
  // The id and etag recorded as synced come from the mirror. If the mirror does not know the item,
  // the action fails and the folder just made stays.
  std::optional<Entry> row = remote_by_id(engine.db, item_id);
  if (!row) return action_failed(Error("unknown server folder"));
  return db_outcome(record_folder_base(engine, pair, rel, row->id, row->etag));
}

ActionOutcome delete_here(Engine& engine, const PairConfig& pair, std::string_view rel,
                          const PassContext& ctx) {
  std::optional<fs::path> path = local_path(pair.local_path, rel);
  // An empty rel would stand for the pair's own root folder, which must not be trashed as an item.
  if (!path || rel.empty()) return action_failed(Error("not a local path: " + std::string(rel)));
  // Links are not followed, so a link put in place of a file or folder is judged as a link and
  // fails the kind checks below.
  Result<platform::FileAttrs> now = platform::stat_path(*path, platform::Follow::No);
  const LocalEntry* seen = find_local_entry(ctx, rel);
  if (now) {
    // Nothing the scan did not see is deleted.
    if (seen == nullptr) return action_reason(std::string(kChangedWhileSyncing));
    if (seen->is_dir) {
      if (now->kind == platform::FileKind::Dir) {
        return delete_folder_here(engine, pair, rel, *path, ctx);
      }
      return action_reason(std::string(kChangedWhileSyncing));
    }
    // For example, a file scanned at 10 bytes and now 12 is left alone, and the reason returned
    // lets the action be tried again.
    if (now->kind != platform::FileKind::File || now->size != seen->size ||
        now->mtime_ms != seen->mtime) {
      return action_reason(std::string(kChangedWhileSyncing));
    }
    if (Result<void> moved = trash(engine, *path, rel); !moved) {
      return action_failed(std::move(moved).error());
    }
  }
  ActionOutcome out = db_outcome(delete_base_under(engine.db, pair.id, rel));
  if (out) record_activity(engine, pair.id, rel, "trash", kTrashed);
  return out;
}

// Touches only the rows of `rel` and what lies under it: nothing on disk changes and no activity
// is recorded.
ActionOutcome forget_base(Engine& engine, const PairConfig& pair, std::string_view rel) {
  return db_outcome(delete_base_under(engine.db, pair.id, rel));
}

}  // namespace zorv::engine
