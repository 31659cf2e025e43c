// The mirror of the server tree (table `remote`) and the key-value store (table
// `meta`) of the state database.
//
// A mirror row is written and read as an `Entry`, keyed by the server's item id and
// carrying the server path exactly as the server gave it (".." pieces included: the
// engine checks the rels it derives with is_safe_rel). Lookups of one row never fail:
// a database failure reads as a missing row. Writes and lists return the first
// failure; the statements before it stay applied.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/entry.h"
#include "model/error.h"
#include "model/rows.h"
#include "state/db.h"

namespace zorv {

// `RemoteRow` (one mirror row seen from a pair, with its rel) is in model/rows.h.

// Records one server item as the server described it: removes another item's row at
// the same path (only that row), inserts or replaces the item's row, and when the item
// was mirrored as a folder under another path, carries every row under the old path
// along to the new one. The result is the path the item had before, or nothing for an
// item new to the mirror.
Result<std::optional<std::string>> upsert_remote(StateDb& db, const Entry& entry);

// upsert_remote for many entries, in order: the same rows as upsert_remote entry by
// entry, with two statements (and a look-up) for every kRowsPerStatement entries.
// Entries that share an id or a path, or that move a folder the mirror holds elsewhere,
// are written one by one.
Result<void> upsert_remote_rows(StateDb& db, std::span<const Entry> entries);

// The mirror rows of those of the ids it holds, in any order.
Result<std::vector<Entry>> remote_rows_by_id(StateDb& db, std::span<const std::string> ids);

// Gives every row under `old_path` + "/" the path `new_path` followed by the rest of
// its path; the row at `old_path` itself is left alone. An empty old path moves
// nothing (it would otherwise select every absolute path).
Result<void> move_remote_subtree(StateDb& db, std::string_view old_path, std::string_view new_path);

std::optional<Entry> remote_by_id(StateDb& db, std::string_view id);
std::optional<Entry> remote_by_path(StateDb& db, std::string_view path);

// The rows at and under the server path of `prefix` in the pair's server `folder`,
// each with its rel (the empty rel for the folder itself), in SQLite's order. A row
// whose path gives no rel under the folder is skipped.
Result<std::vector<RemoteRow>> remote_rows_under(StateDb& db, std::string_view folder,
                                                 std::string_view prefix);
// The same rows handed to `on_row` one at a time as they are read, so that a caller
// that keeps them elsewhere never holds them twice.
Result<void> each_remote_row_under(StateDb& db, std::string_view folder, std::string_view prefix,
                                   const std::function<void(RemoteRow&&)>& on_row);

// The same rows read one at a time at the reader's pace, in byte order of their rels
// (the order of each_local_entry_in_order), so that they can be merged with other lists
// in that order without being held. The database must outlive the reader.
class RemoteRowsInOrder {
 public:
  static Result<RemoteRowsInOrder> open(StateDb& db, std::string_view folder,
                                        std::string_view prefix);
  // The next row, or nothing after the last.
  Result<std::optional<RemoteRow>> next();

 private:
  RemoteRowsInOrder(RowCursor cursor, std::string folder)
      : cursor_(std::move(cursor)), folder_(std::move(folder)) {}
  RowCursor cursor_;
  std::string folder_;
};

// The names of the mirrored items directly inside the server folder `folder` (an
// absolute path), in SQLite's order.
Result<std::vector<std::string>> remote_child_names(StateDb& db, std::string_view folder);

// Removes the item and every row under its path; the path it had, or nothing (and
// nothing removed) when the id is not mirrored.
Result<std::optional<std::string>> remove_remote_item(StateDb& db, std::string_view id);

// Deletes the row at the path and every row under it.
Result<void> delete_remote_under(StateDb& db, std::string_view path);
// Deletes every row of the mirror.
Result<void> clear_remote(StateDb& db);

// Keys of `meta`: the change-feed cursor, and per pair the server folder whose full
// listing last completed.
inline constexpr std::string_view kCursorKey = "cursor";
std::string enumerated_key(std::string_view pair_id);

std::optional<std::string> get_meta(StateDb& db, std::string_view key);
Result<void> set_meta(StateDb& db, std::string_view key, std::string_view value);
Result<void> delete_meta(StateDb& db, std::string_view key);

}  // namespace zorv
