#include "state/mirror.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "model/rel.h"

namespace zorv {

namespace {

const std::string kSelectRemoteUnder = "SELECT * FROM remote WHERE " + std::string(kPathSubtree);
// The same rows by the path index, in its order: ?2 is the first text after every path
// that begins with ?1 ("/" is followed by "0" in byte order).
const std::string kSelectRemoteUnderInOrder =
    "SELECT * FROM remote WHERE path >= ?1 AND path < ?2 AND " + std::string(kPathSubtree) +
    " ORDER BY path";
const std::string kDeleteRemoteUnder = "DELETE FROM remote WHERE " + std::string(kPathSubtree);

constexpr std::string_view kInsertRemote =
    "INSERT INTO remote (id, path, kind, size, mtime, etag, hash) VALUES ";
constexpr std::size_t kRemoteColumns = 7;
constexpr std::string_view kOnRemoteConflict =
    "\n"
    "ON CONFLICT(id) DO UPDATE SET path = excluded.path, kind = excluded.kind, size = "
    "excluded.size,\n"
    "mtime = excluded.mtime, etag = excluded.etag, hash = excluded.hash";
const std::string kUpsertRemote =
    std::string(kInsertRemote) + value_rows(1, kRemoteColumns) + std::string(kOnRemoteConflict);

constexpr std::string_view kMoveRemoteSubtree =
    "UPDATE remote SET path = ?2 || substr(path, length(?1) + 1)\n"
    "WHERE substr(path, 1, length(?1) + 1) = ?1 || '/'";

// The text after the last "/" of a path: the whole path when it holds none, the empty
// text for "/".
std::string name_of_path(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads a mirror row by column name, in the order path, id, kind, size, mtime, etag,
// hash; the first column that cannot be read fails the row.
Result<Entry> read_remote_row(const Row& row) {
  Entry e;
  ZORV_ASSIGN_OR_RETURN(e.path, row.text("path"));
  ZORV_ASSIGN_OR_RETURN(e.id, row.text("id"));
  ZORV_ASSIGN_OR_RETURN(std::string kind, row.text("kind"));
  e.kind = kind_from_db(kind);
  // The size is stored as the signed integer holding the same 64 bits.
  ZORV_ASSIGN_OR_RETURN(int64_t size, row.int64("size"));
  e.size = static_cast<uint64_t>(size);
  ZORV_ASSIGN_OR_RETURN(e.mtime, row.int64("mtime"));
  ZORV_ASSIGN_OR_RETURN(e.etag, row.text("etag"));
  ZORV_ASSIGN_OR_RETURN(e.hash, row.opt_text("hash"));
  e.name = name_of_path(e.path);
  return e;
}

std::optional<Entry> lookup(StateDb& db, std::string_view sql, std::string_view key) {
  Result<Entry> r = db.query_one(sql, {key}, read_remote_row);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Whether `path` lies strictly below `folder` (begins with folder + "/").
bool strictly_under(std::string_view path, std::string_view folder) {
  return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) &&
         path[folder.size()] == '/';
}

struct OldRow {
  std::string path;
  std::string kind;
};

}  // namespace

Result<std::optional<std::string>> upsert_remote(StateDb& db, const Entry& entry) {
  // 1. What the mirror knew of the item.
  Result<OldRow> found = db.query_one("SELECT path, kind FROM remote WHERE id = ?1", {entry.id},
                                      [](const Row& row) -> Result<OldRow> {
                                        ZORV_ASSIGN_OR_RETURN(std::string path, row.text(0));
                                        ZORV_ASSIGN_OR_RETURN(std::string kind, row.text(1));
                                        return OldRow{std::move(path), std::move(kind)};
                                      });
  std::optional<OldRow> old;
  if (found) {
    old = std::move(*found);
  } else if (!is_no_row(found.error())) {
    return fail(std::move(found).error());
  }
  const bool moves_folder = old && old->path != entry.path && old->kind == "dir";
  // A folder reported inside what the mirror still holds as its own sub-tree: every row
  // at the new path is one of its descendants, which move along instead of giving way,
  // and they move before the folder's own row does, which would otherwise lie under its
  // old path and be moved a second time.
  const bool into_own_subtree = moves_folder && strictly_under(entry.path, old->path);
  if (into_own_subtree) ZORV_TRY(move_remote_subtree(db, old->path, entry.path));

  // 2. Another item still mirrored at the new path gives way (only its row).
  if (!into_own_subtree) {
    ZORV_TRY(db.execute("DELETE FROM remote WHERE path = ?1 AND id != ?2", {entry.path, entry.id}));
  }

  // 3. The item's own row.
  ZORV_TRY(db.execute(
      kUpsertRemote, {entry.id, entry.path, kind_word(entry.kind), static_cast<int64_t>(entry.size),
                      entry.mtime, entry.etag, entry.hash}));

  // 4. A folder that moved carries its sub-tree along; the old kind decides.
  if (moves_folder && !into_own_subtree) ZORV_TRY(move_remote_subtree(db, old->path, entry.path));

  if (!old) return std::optional<std::string>();
  return std::optional<std::string>(std::move(old->path));
}

namespace {

// The ids among the entries' that the mirror holds as a folder under another path:
// upsert_remote carries such a folder's sub-tree along.
Result<bool> moves_a_folder(StateDb& db, std::span<const Entry> entries) {
  std::vector<Param> ids;
  ids.reserve(entries.size());
  for (const Entry& e : entries) ids.emplace_back(e.id);
  std::unordered_map<std::string_view, const Entry*> by_id;
  for (const Entry& e : entries) by_id.emplace(e.id, &e);
  bool moves = false;
  ZORV_TRY(db.query_each(
      "SELECT id, path FROM remote WHERE kind = 'dir' AND id IN " + value_rows(1, ids.size()), ids,
      [&](const Row& row) -> Result<Next> {
        ZORV_ASSIGN_OR_RETURN(std::string id, row.text(0));
        ZORV_ASSIGN_OR_RETURN(std::string path, row.text(1));
        auto it = by_id.find(id);
        moves = it != by_id.end() && it->second->path != path;
        return moves ? Next::Stop : Next::More;
      }));
  return moves;
}

}  // namespace

Result<void> upsert_remote_rows(StateDb& db, std::span<const Entry> entries) {
  return in_chunks(entries, [&db](std::span<const Entry> chunk) -> Result<void> {
    // Entries that take each other's places, or a folder whose sub-tree moves, go as
    // upsert_remote takes them, one after the other.
    bool one_by_one = chunk.size() < 2 ||
                      repeats(chunk, [](const Entry& e) -> std::string_view { return e.id; }) ||
                      repeats(chunk, [](const Entry& e) -> std::string_view { return e.path; });
    if (!one_by_one) {
      ZORV_ASSIGN_OR_RETURN(one_by_one, moves_a_folder(db, chunk));
    }
    if (one_by_one) {
      for (const Entry& e : chunk) ZORV_TRY(upsert_remote(db, e));
      return {};
    }
    // Other items still mirrored at the entries' paths give way (only their rows).
    std::vector<Param> params;
    params.reserve(kRemoteColumns * chunk.size());
    for (const Entry& e : chunk) {
      params.emplace_back(e.path);
      params.emplace_back(e.id);
    }
    ZORV_TRY(db.execute("WITH v(path, id) AS (VALUES " + value_rows(chunk.size(), 2) +
                            ")\n"
                            "DELETE FROM remote WHERE rowid IN (SELECT remote.rowid FROM v JOIN "
                            "remote ON remote.path = v.path AND remote.id != v.id)",
                        params));
    params.clear();
    for (const Entry& e : chunk) {
      // The size is stored as the signed integer holding the same 64 bits.
      params.insert(params.end(), {Param(e.id), Param(e.path), Param(kind_word(e.kind)),
                                   Param(static_cast<int64_t>(e.size)), Param(e.mtime),
                                   Param(e.etag), Param(e.hash)});
    }
    ZORV_TRY(db.execute(std::string(kInsertRemote) + value_rows(chunk.size(), kRemoteColumns) +
                            std::string(kOnRemoteConflict),
                        params));
    return {};
  });
}

Result<std::vector<Entry>> remote_rows_by_id(StateDb& db, std::span<const std::string> ids) {
  std::vector<Entry> out;
  ZORV_TRY(in_chunks(ids, [&](std::span<const std::string> chunk) -> Result<void> {
    std::vector<Param> params(chunk.begin(), chunk.end());
    return db.query_each("SELECT * FROM remote WHERE id IN " + value_rows(1, chunk.size()), params,
                         [&](const Row& row) -> Result<Next> {
                           ZORV_ASSIGN_OR_RETURN(Entry e, read_remote_row(row));
                           out.push_back(std::move(e));
                           return Next::More;
                         });
  }));
  return out;
}

Result<void> move_remote_subtree(StateDb& db, std::string_view old_path,
                                 std::string_view new_path) {
  if (old_path.empty()) return {};
  ZORV_TRY(db.execute(kMoveRemoteSubtree, {old_path, new_path}));
  return {};
}

std::optional<Entry> remote_by_id(StateDb& db, std::string_view id) {
  return lookup(db, "SELECT * FROM remote WHERE id = ?1", id);
}

std::optional<Entry> remote_by_path(StateDb& db, std::string_view path) {
  return lookup(db, "SELECT * FROM remote WHERE path = ?1", path);
}

Result<std::vector<RemoteRow>> remote_rows_under(StateDb& db, std::string_view folder,
                                                 std::string_view prefix) {
  std::vector<RemoteRow> out;
  ZORV_TRY(each_remote_row_under(db, folder, prefix,
                                 [&](RemoteRow&& r) { out.push_back(std::move(r)); }));
  return out;
}

Result<void> each_remote_row_under(StateDb& db, std::string_view folder, std::string_view prefix,
                                   const std::function<void(RemoteRow&&)>& on_row) {
  const std::string root = remote_path_of(folder, prefix);
  return db.query_each(kSelectRemoteUnder, {root}, [&](const Row& row) -> Result<Next> {
    ZORV_ASSIGN_OR_RETURN(Entry e, read_remote_row(row));
    std::optional<std::string> rel = rel_of_remote_path(folder, e.path);
    if (!rel) return Next::More;
    on_row(RemoteRow{std::move(*rel), std::move(e.id), e.kind, e.size, e.mtime, std::move(e.etag),
                     std::move(e.hash)});
    return Next::More;
  });
}

Result<RemoteRowsInOrder> RemoteRowsInOrder::open(StateDb& db, std::string_view folder,
                                                  std::string_view prefix) {
  const std::string root = remote_path_of(folder, prefix);
  // Paths below the root share its text and a "/", so their byte order is their rels'.
  std::string after = root;
  if (!after.empty() && after.back() == '/') after.pop_back();
  after += '0';
  ZORV_ASSIGN_OR_RETURN(RowCursor cursor, db.open_cursor(kSelectRemoteUnderInOrder, {root, after}));
  return RemoteRowsInOrder(std::move(cursor), std::string(folder));
}

Result<std::optional<RemoteRow>> RemoteRowsInOrder::next() {
  for (;;) {
    ZORV_ASSIGN_OR_RETURN(bool more, cursor_.step());
    if (!more) return std::nullopt;
    ZORV_ASSIGN_OR_RETURN(Entry e, read_remote_row(cursor_.row()));
    std::optional<std::string> rel = rel_of_remote_path(folder_, e.path);
    if (!rel) continue;
    return RemoteRow{std::move(*rel), std::move(e.id),   e.kind,           e.size,
                     e.mtime,         std::move(e.etag), std::move(e.hash)};
  }
}

Result<std::vector<std::string>> remote_child_names(StateDb& db, std::string_view folder) {
  // A range of the path index: the paths that begin with the folder and "/", and have
  // no further "/" after that.
  std::string from(folder);
  if (!from.ends_with('/')) from += '/';
  std::string to = from;
  to.back() = '/' + 1;
  // substr and length count characters alike, so the prefix is cut off exactly.
  return db.query_all(
      "SELECT substr(path, length(?1) + 1) FROM remote WHERE path > ?1 AND path < ?2 AND "
      "instr(substr(path, length(?1) + 1), '/') = 0",
      {from, to}, [](const Row& row) { return row.text(0); });
}

Result<std::optional<std::string>> remove_remote_item(StateDb& db, std::string_view id) {
  Result<std::string> path = db.query_one("SELECT path FROM remote WHERE id = ?1", {id},
                                          [](const Row& row) { return row.text(0); });
  if (!path) {
    if (is_no_row(path.error())) return std::optional<std::string>();
    return fail(std::move(path).error());
  }
  ZORV_TRY(db.execute(kDeleteRemoteUnder, {*path}));
  return std::optional<std::string>(std::move(*path));
}

Result<void> delete_remote_under(StateDb& db, std::string_view path) {
  ZORV_TRY(db.execute(kDeleteRemoteUnder, {path}));
  return {};
}

Result<void> clear_remote(StateDb& db) {
  ZORV_TRY(db.execute("DELETE FROM remote"));
  return {};
}

std::string enumerated_key(std::string_view pair_id) {
  return "enumerated:" + std::string(pair_id);
}

std::optional<std::string> get_meta(StateDb& db, std::string_view key) {
  Result<std::string> r = db.query_one("SELECT value FROM meta WHERE key = ?1", {key},
                                       [](const Row& row) { return row.text(0); });
  if (!r) return std::nullopt;
  return std::move(*r);
}

Result<void> set_meta(StateDb& db, std::string_view key, std::string_view value) {
  ZORV_TRY(db.execute(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      {key, value}));
  return {};
}

Result<void> delete_meta(StateDb& db, std::string_view key) {
  ZORV_TRY(db.execute("DELETE FROM meta WHERE key = ?1", {key}));
  return {};
}

}  // namespace zorv
