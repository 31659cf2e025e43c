/*
 * Reads and writes what is known about each pair in four tables, `base`, `problems`, `uploads` and
 * `hashes`, whose rows are addressed by pair and rel. Functions for one row use fixed statements,
 * those for a sub-tree share the condition kRelSubtree, and those for many rows go through
 * in_chunks and build a statement sized to each chunk. Writes return their first failure, while
 * many lookups turn a failure into a missing row, a zero or a shorter list. No transaction is
 * begun here, so a function of several statements that fails midway leaves the earlier ones
 * applied unless its caller has opened one.
 */
#include "state/synced.h"

#include "model/rel.h"

namespace zorv {

namespace {

// The condition picks the rows at and under the rel bound as ?2, so each statement built from it
// takes the pair first and the prefix second.
const std::string kSelectBaseUnder =
    "SELECT * FROM base WHERE pair = ?1 AND " + std::string(kRelSubtree);
// Has to stay below kSelectBaseUnder: these strings are built at start-up in the order of their
// definitions, and an earlier place would read an unbuilt string.
const std::string kSelectBaseUnderInOrder = kSelectBaseUnder + " ORDER BY rel";
const std::string kCountBaseUnder =
    "SELECT COUNT(*) FROM base WHERE pair = ?1 AND " + std::string(kRelSubtree);
const std::string kDeleteBaseUnder =
    "DELETE FROM base WHERE pair = ?1 AND " + std::string(kRelSubtree);
const std::string kDeleteProblemsUnder =
    "DELETE FROM problems WHERE pair = ?1 AND " + std::string(kRelSubtree);

constexpr std::string_view kBaseByRel = "SELECT * FROM base WHERE pair = ?1 AND rel = ?2";
constexpr std::string_view kBaseByItem = "SELECT * FROM base WHERE pair = ?1 AND item_id = ?2";
// Nothing here keeps a file id unique within a pair, so the statement takes one row. Without an
// ORDER BY, which of several comes back is up to SQLite.
constexpr std::string_view kBaseByFile =
    "SELECT * FROM base WHERE pair = ?1 AND file_id = ?2 LIMIT 1";

// Split around the value groups so that the same text serves one row (kUpsertBase) and many
// (upsert_base_rows). The column order here is the order in which both bind their values.
constexpr std::string_view kInsertBase =
    "INSERT INTO base (pair, rel, kind, item_id, etag, hash, size, mtime, file_id, conflict_id, "
    "local_only)\n"
    "VALUES ";
// Must equal the number of columns named in kInsertBase and of values bound for a row; it decides
// how many placeholders each group gets.
constexpr std::size_t kBaseColumns = 11;
// Overwrites every column but the key, so a value that is absent in the new row clears the stored
// one.
constexpr std::string_view kOnBaseConflict =
    "\n"
    "ON CONFLICT(pair, rel) DO UPDATE SET kind = excluded.kind, item_id = excluded.item_id, etag "
    "= excluded.etag,\n"
    "hash = excluded.hash, size = excluded.size, mtime = excluded.mtime, file_id = "
    "excluded.file_id,\n"
    "conflict_id = excluded.conflict_id, local_only = excluded.local_only";
const std::string kUpsertBase =
    std::string(kInsertBase) + value_rows(1, kBaseColumns) + std::string(kOnBaseConflict);

// Keeps what follows the old rel and puts the new one before it. Moving "a" to "z", the row "a/b"
// keeps "/b" and becomes "z/b", and the row "a" keeps nothing and becomes "z". Comparing with the
// slash added leaves "ab" alone, and plain comparison means that "%" or "_" in a name has no
// special meaning, as it would with LIKE.
constexpr std::string_view kMoveBase =
    "UPDATE base SET rel = ?3 || substr(rel, length(?2) + 1)\n"
    "WHERE pair = ?1 AND (rel = ?2 OR substr(rel, 1, length(?2) + 1) = ?2 || '/')";

// UNION ALL keeps duplicates, so a file that has a row in both tables can be listed twice. The
// limit covers the two tables together.
constexpr std::string_view kLocalWithHash =
    "SELECT pair, rel, size, mtime FROM base WHERE hash = ?1 AND kind = 'file'\n"
    "UNION ALL\n"
    "SELECT pair, rel, size, mtime FROM hashes WHERE hash = ?1\n"
    "LIMIT 8";
constexpr std::size_t kMostCopySources = 8;  // the LIMIT of kLocalWithHash

// A path has one problem at a time: a later one replaces both the reason and the time.
constexpr std::string_view kSetProblem =
    "INSERT INTO problems (pair, rel, reason, at) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(pair, rel) DO UPDATE SET reason = excluded.reason, at = excluded.at";

constexpr std::string_view kSaveUpload =
    "INSERT INTO uploads (pair, rel, upload_id, hash, size) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(pair, rel) DO UPDATE SET upload_id = excluded.upload_id, hash = excluded.hash, "
    "size = excluded.size";

constexpr std::string_view kInsertHash =
    "INSERT INTO hashes (pair, rel, size, mtime, hash) VALUES ";
constexpr std::size_t kHashColumns = 5;
constexpr std::string_view kOnHashConflict =
    "\n"
    "ON CONFLICT(pair, rel) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, hash = "
    "excluded.hash";
const std::string kSaveHash =
    std::string(kInsertHash) + value_rows(1, kHashColumns) + std::string(kOnHashConflict);

// Reads a base row by column name, in the order conflict_id, rel, kind, item_id, etag,
// hash, size, mtime, file_id, local_only; the first column that cannot be read fails
// the row. The pair column is not read.
Result<BaseRow> read_base_row(const Row& row) {
  // The statements select `*`, so reading by name keeps this independent of the order of the
  // table's columns.
  BaseRow b;
  ZORV_ASSIGN_OR_RETURN(b.conflict_id, row.opt_text("conflict_id"));
  ZORV_ASSIGN_OR_RETURN(b.rel, row.text("rel"));
  ZORV_ASSIGN_OR_RETURN(std::string kind, row.text("kind"));
  b.kind = kind_from_db(kind);
  ZORV_ASSIGN_OR_RETURN(b.item_id, row.text("item_id"));
  ZORV_ASSIGN_OR_RETURN(b.etag, row.text("etag"));
  ZORV_ASSIGN_OR_RETURN(b.hash, row.opt_text("hash"));
  ZORV_ASSIGN_OR_RETURN(b.size, row.int64("size"));
  ZORV_ASSIGN_OR_RETURN(b.mtime, row.int64("mtime"));
  ZORV_ASSIGN_OR_RETURN(b.file_id, row.opt_text("file_id"));
  ZORV_ASSIGN_OR_RETURN(int64_t local_only, row.int64("local_only"));
  b.local_only = local_only != 0;
  return b;
}

// Reads by position, so a statement used with it must select pair, rel, size and mtime first and
// in this order. More columns may follow, as the hash does in local_with_hashes.
Result<CopySource> read_copy_source(const Row& row) {
  CopySource c;
  ZORV_ASSIGN_OR_RETURN(c.pair, row.text(0));
  ZORV_ASSIGN_OR_RETURN(c.rel, row.text(1));
  ZORV_ASSIGN_OR_RETURN(c.size, row.int64(2));
  ZORV_ASSIGN_OR_RETURN(c.mtime, row.int64(3));
  return c;
}

// Makes a failed query look like a missing row. A caller that must tell the two apart uses
// query_base_row.
std::optional<BaseRow> lookup(StateDb& db, std::string_view sql, std::string_view pair,
                              std::string_view text) {
  Result<std::optional<BaseRow>> r = query_base_row(db, sql, pair, text);
  return r ? std::move(*r) : std::nullopt;
}

// Runs one statement for its effect, dropping the count of rows changed.
Result<void> run(StateDb& db, std::string_view sql, Params params) {
  ZORV_TRY(db.execute(sql, params));
  return {};
}

// Deletes the pair's rows of `table` at the rels, with one statement for many.
Result<void> delete_rels(StateDb& db, std::string_view table, std::string_view pair,
                         std::span<const std::string> rels) {
  return in_chunks(rels, [&](std::span<const std::string> chunk) -> Result<void> {
    // The placeholders are unnumbered and bind in the order they stand in the text: the pair
    // first, then the rels of the IN list.
    std::vector<Param> params{Param(pair)};
    params.reserve(chunk.size() + 1);
    for (const std::string& rel : chunk) params.emplace_back(rel);
    // A table name cannot be bound as a parameter, so it is joined into the text. The callers
    // below pass literals; `table` must not come from data.
    const std::string sql = "DELETE FROM " + std::string(table) + " WHERE pair = ? AND rel IN " +
                            value_rows(1, chunk.size());
    ZORV_TRY(db.execute(sql, params));
    return {};
  });
}

}  // namespace

Result<std::optional<BaseRow>> query_base_row(StateDb& db, std::string_view sql,
                                              std::string_view pair, std::string_view text) {
  // Three outcomes are kept apart: a row, no row, which is a success without a value, and a
  // failure. The statement must return the columns of `base` and take the pair as its first
  // parameter and the text as its second.
  Result<BaseRow> r = db.query_one(sql, {pair, text}, read_base_row);
  if (r) return std::optional<BaseRow>(std::move(*r));
  if (is_no_row(r.error())) return std::optional<BaseRow>();
  return fail(std::move(r).error());
}

std::optional<BaseRow> base_row(StateDb& db, std::string_view pair, std::string_view rel) {
  return lookup(db, kBaseByRel, pair, rel);
}

// upsert_base removes the item's rows at other rels of the pair, so an item it wrote is found at
// the rel it was last given.
std::optional<BaseRow> base_row_by_item(StateDb& db, std::string_view pair,
                                        std::string_view item_id) {
  return lookup(db, kBaseByItem, pair, item_id);
}

std::optional<BaseRow> base_row_by_file(StateDb& db, std::string_view pair,
                                        std::string_view file_id) {
  return lookup(db, kBaseByFile, pair, file_id);
}

// A failure partway discards the rows already collected, so a caller gets the full list or an
// error.
Result<std::vector<BaseRow>> base_rows_under(StateDb& db, std::string_view pair,
                                             std::string_view prefix) {
  std::vector<BaseRow> out;
  ZORV_TRY(
      each_base_row_under(db, pair, prefix, [&](BaseRow&& b) { out.push_back(std::move(b)); }));
  return out;
}

// Rows are handed over as they are read. When a later row fails, `on_row` has already seen the
// ones before it, so its effects must bear an incomplete run.
Result<void> each_base_row_under(StateDb& db, std::string_view pair, std::string_view prefix,
                                 const std::function<void(BaseRow&&)>& on_row) {
  return db.query_each(kSelectBaseUnder, {pair, prefix}, [&](const Row& row) -> Result<Next> {
    ZORV_ASSIGN_OR_RETURN(BaseRow b, read_base_row(row));
    on_row(std::move(b));
    return Next::More;
  });
}

Result<BaseRowsInOrder> BaseRowsInOrder::open(StateDb& db, std::string_view pair,
                                              std::string_view prefix) {
  // The primary key (pair, rel) holds the rows in this order: nothing is sorted.
  ZORV_ASSIGN_OR_RETURN(RowCursor cursor, db.open_cursor(kSelectBaseUnderInOrder, {pair, prefix}));
  return BaseRowsInOrder(std::move(cursor));
}

// An unreadable row is an error and not the end: only a success without a value means that the
// rows are finished.
Result<std::optional<BaseRow>> BaseRowsInOrder::next() {
  ZORV_ASSIGN_OR_RETURN(bool more, cursor_.step());
  if (!more) return std::nullopt;
  ZORV_ASSIGN_OR_RETURN(BaseRow b, read_base_row(cursor_.row()));
  return b;
}

Result<void> upsert_base(StateDb& db, std::string_view pair, const BaseRow& row) {
  ZORV_TRY(run(db, "DELETE FROM base WHERE pair = ?1 AND item_id = ?2 AND rel != ?3",
               {pair, row.item_id, row.rel}));
  return run(db, kUpsertBase,
             {pair, row.rel, kind_word(row.kind), row.item_id, row.etag, row.hash, row.size,
              row.mtime, row.file_id, row.conflict_id, row.local_only});
}

Result<void> upsert_base_rows(StateDb& db, std::string_view pair, std::span<const BaseRow> rows) {
  // Two rows of one rel or one item would take each other's place as upsert_base does
  // it, one after the other; the statements below apply every deletion first.
  if (repeats(rows, [](const BaseRow& r) -> std::string_view { return r.rel; }) ||
      repeats(rows, [](const BaseRow& r) -> std::string_view { return r.item_id; })) {
    for (const BaseRow& row : rows) ZORV_TRY(upsert_base(db, pair, row));
    return {};
  }
  return in_chunks(rows, [&](std::span<const BaseRow> chunk) -> Result<void> {
    std::vector<Param> params;
    params.reserve(2 * chunk.size() + 1);
    for (const BaseRow& row : chunk) {
      params.emplace_back(row.item_id);
      params.emplace_back(row.rel);
    }
    // Comes last because its placeholder stands after the VALUES list in the text.
    params.emplace_back(pair);
    // The pairs of item and rel form a small table, and joining it with `base` finds each item's
    // rows at other rels in one statement.
    ZORV_TRY(db.execute("WITH v(item_id, rel) AS (VALUES " + value_rows(chunk.size(), 2) +
                            ")\n"
                            "DELETE FROM base WHERE rowid IN (SELECT base.rowid FROM v JOIN base "
                            "ON base.pair = ? AND base.item_id = v.item_id AND base.rel != v.rel)",
                        params));
    params.clear();
    params.reserve(kBaseColumns * chunk.size());
    for (const BaseRow& row : chunk) {
      // The order must follow the column list of kInsertBase. A value out of place would be stored
      // in the wrong column, and not necessarily with an error.
      params.insert(params.end(),
                    {Param(pair), Param(row.rel), Param(kind_word(row.kind)), Param(row.item_id),
                     Param(row.etag), Param(row.hash), Param(row.size), Param(row.mtime),
                     Param(row.file_id), Param(row.conflict_id), Param(row.local_only)});
    }
    ZORV_TRY(db.execute(std::string(kInsertBase) + value_rows(chunk.size(), kBaseColumns) +
                            std::string(kOnBaseConflict),
                        params));
    return {};
  });
}

// Gives the rows at and under `old_rel` their place under `new_rel`, replacing what was there. An
// empty old rel, the pair folder itself, moves nothing. Overlapping rels are refused before any
// change: for "a" to "a/b", clearing the target would delete part of what is to be moved, and for
// "a/b" to "a" it would delete the whole source. An empty target would clear the entire pair.
Result<void> move_base_subtree(StateDb& db, std::string_view pair, std::string_view old_rel,
                               std::string_view new_rel) {
  if (old_rel.empty() || old_rel == new_rel) return {};
  // Clearing the target would take rows of the source with it.
  if (new_rel.empty() || rel_in_subtree(new_rel, old_rel) || rel_in_subtree(old_rel, new_rel)) {
    std::string what = std::string(old_rel) + " -> " + std::string(new_rel);
    return fail(db_error(DbError{.kind = DbError::Kind::OverlappingMove, .path = what}));
  }
  // Rows left at the target could have the same pair and rel as a moved row, which the primary key
  // does not allow. They stay deleted if the move after this fails.
  ZORV_TRY(run(db, kDeleteBaseUnder, {pair, new_rel}));
  return run(db, kMoveBase, {pair, old_rel, new_rel});
}

Result<void> delete_base_under(StateDb& db, std::string_view pair, std::string_view prefix) {
  return run(db, kDeleteBaseUnder, {pair, prefix});
}

// Counts files and not folders. A failed query gives 0, so a zero is no proof that nothing is
// synced.
int64_t count_synced_files(StateDb& db, std::string_view pair) {
  Result<int64_t> n = db.query_one("SELECT COUNT(*) FROM base WHERE pair = ?1 AND kind = 'file'",
                                   {pair}, [](const Row& row) { return row.int64(0); });
  return n ? *n : 0;
}

// Unlike count_synced_files this counts folders too, the row at the prefix included. A failure
// again reads as 0.
int64_t count_base_rows_under(StateDb& db, std::string_view pair, std::string_view prefix) {
  Result<int64_t> n =
      db.query_one(kCountBaseUnder, {pair, prefix}, [](const Row& row) { return row.int64(0); });
  return n ? *n : 0;
}

// A failed query answers true, the opposite of the zeros above: an unreadable database must not
// pass for a pair that has nothing synced yet. EXISTS stops at the first row, so this stays cheap
// for a large pair.
bool has_base_rows(StateDb& db, std::string_view pair) {
  Result<int64_t> n = db.query_one("SELECT EXISTS (SELECT 1 FROM base WHERE pair = ?1)", {pair},
                                   [](const Row& row) { return row.int64(0); });
  return !n || *n != 0;
}

std::vector<CopySource> local_with_hash(StateDb& db, std::string_view hash) {
  std::vector<CopySource> out;
  // A failure ends the list with what was read; there is nothing else to report.
  (void)db.query_each(kLocalWithHash, {hash}, [&](const Row& row) -> Result<Next> {
    // A row that cannot be read is skipped and the rest still come, but it has used up one of the
    // places of the LIMIT.
    if (Result<CopySource> c = read_copy_source(row)) out.push_back(std::move(*c));
    return Next::More;
  });
  return out;
}

std::unordered_map<std::string, std::vector<CopySource>> local_with_hashes(
    StateDb& db, std::span<const std::string> hashes) {
  std::unordered_map<std::string, std::vector<CopySource>> out;
  (void)in_chunks(hashes, [&](std::span<const std::string> chunk) -> Result<void> {
    // As in kLocalWithHash: the synced files of a content before its hashed ones.
    const std::string in = value_rows(1, chunk.size());
    // The hashes are bound twice, once for the IN list of each table, so a chunk takes two
    // parameters for each hash.
    std::vector<Param> params(chunk.begin(), chunk.end());
    params.insert(params.end(), chunk.begin(), chunk.end());
    // There is no LIMIT in this statement, since it would be shared by the hashes of the chunk,
    // and one common content could use it up.
    return db.query_each(
        "SELECT pair, rel, size, mtime, hash FROM base WHERE kind = 'file' AND hash IN " + in +
            "\nUNION ALL\nSELECT pair, rel, size, mtime, hash FROM hashes WHERE hash IN " + in,
        params, [&](const Row& row) -> Result<Next> {
          Result<CopySource> c = read_copy_source(row);
          Result<std::string> hash = row.text(4);
          // Skipped rather than returned as a failure, which would end the query and lose the rows
          // after it.
          if (!c || !hash) return Next::More;
          std::vector<CopySource>& found = out[std::move(*hash)];
          // The limit is kept for each hash here; further rows are read and dropped. A hash
          // without a file gets no entry in the map.
          if (found.size() < kMostCopySources) found.push_back(std::move(*c));
          return Next::More;
        });
  });
  return out;
}

Result<std::vector<ConflictRow>> conflicted_items(StateDb& db) {
  return db.query_all(
      "SELECT pair, rel, conflict_id FROM base WHERE conflict_id IS NOT NULL ORDER BY pair, rel",
      {}, [](const Row& row) -> Result<ConflictRow> {
        ConflictRow c;
        ZORV_ASSIGN_OR_RETURN(c.pair, row.text(0));
        ZORV_ASSIGN_OR_RETURN(c.rel, row.text(1));
        // Read as text that must be present, because the WHERE clause has already left out the
        // rows with NULL.
        ZORV_ASSIGN_OR_RETURN(c.conflict_id, row.text(2));
        return c;
      });
}

// Covers the four tables of this code; the pair's key in `meta` is not touched. It stops at the
// first failure, and running it again is harmless, as deleting missing rows succeeds.
Result<void> forget_pair(StateDb& db, std::string_view pair) {
  for (std::string_view sql :
       {"DELETE FROM base WHERE pair = ?1", "DELETE FROM problems WHERE pair = ?1",
        "DELETE FROM uploads WHERE pair = ?1", "DELETE FROM hashes WHERE pair = ?1"}) {
    ZORV_TRY(run(db, sql, {pair}));
  }
  return {};
}

// Climbs from the rel to the highest folder that has no base row yet, stopping below the first
// ancestor that has one. With a row for "a" only, "a/b/c" gives "a/b"; with no rows at all it
// gives "a". The rel itself is not looked up, and it comes back unchanged when its parent is
// synced or is the pair folder. A failed lookup reads as a missing row and so lets the climb go
// on.
std::string lift_to_unsynced_ancestor(StateDb& db, std::string_view pair, std::string_view rel) {
  std::string_view cur = rel;
  for (;;) {
    std::string_view parent = parent_rel(cur);
    // The pair folder itself is never looked up.
    if (parent.empty() || base_row(db, pair, parent)) break;
    cur = parent;
  }
  return std::string(cur);
}

Result<void> set_problem(StateDb& db, std::string_view pair, std::string_view rel,
                         std::string_view reason, int64_t at) {
  return run(db, kSetProblem, {pair, rel, reason, at});
}

Result<void> clear_problem(StateDb& db, std::string_view pair, std::string_view rel) {
  return run(db, "DELETE FROM problems WHERE pair = ?1 AND rel = ?2", {pair, rel});
}

Result<void> replace_problems_under(StateDb& db, std::string_view pair, std::string_view prefix,
                                    std::span<const std::pair<std::string, std::string>> items,
                                    int64_t at) {
  // Clearing first is what removes problems that have since gone away: those missing from `items`
  // are not written again. A rel outside the prefix is still written, and a rel that repeats keeps
  // its last reason.
  ZORV_TRY(run(db, kDeleteProblemsUnder, {pair, prefix}));
  for (const auto& [rel, reason] : items) ZORV_TRY(set_problem(db, pair, rel, reason, at));
  return {};
}

Result<std::vector<ProblemRow>> all_problems(StateDb& db) {
  return db.query_all("SELECT pair, rel, reason, at FROM problems ORDER BY pair, rel", {},
                      [](const Row& row) -> Result<ProblemRow> {
                        ProblemRow p;
                        ZORV_ASSIGN_OR_RETURN(p.pair, row.text(0));
                        ZORV_ASSIGN_OR_RETURN(p.rel, row.text(1));
                        ZORV_ASSIGN_OR_RETURN(p.reason, row.text(2));
                        ZORV_ASSIGN_OR_RETURN(p.at, row.int64(3));
                        return p;
                      });
}

// A failed query looks the same as no saved upload.
std::optional<UploadRow> saved_upload(StateDb& db, std::string_view pair, std::string_view rel) {
  Result<UploadRow> r =
      db.query_one("SELECT upload_id, hash, size FROM uploads WHERE pair = ?1 AND rel = ?2",
                   {pair, rel}, [](const Row& row) -> Result<UploadRow> {
                     UploadRow u;
                     ZORV_ASSIGN_OR_RETURN(u.upload_id, row.text(0));
                     ZORV_ASSIGN_OR_RETURN(u.hash, row.text(1));
                     ZORV_ASSIGN_OR_RETURN(u.size, row.int64(2));
                     return u;
                   });
  return r ? std::optional<UploadRow>(std::move(*r)) : std::nullopt;
}

// There is one saved upload for each rel: a new one replaces the id, hash and size together, so an
// id is not left beside the hash of other content.
Result<void> save_upload(StateDb& db, std::string_view pair, std::string_view rel,
                         std::string_view upload_id, std::string_view hash, int64_t size) {
  return run(db, kSaveUpload, {pair, rel, upload_id, hash, size});
}

Result<void> forget_upload(StateDb& db, std::string_view pair, std::string_view rel) {
  return run(db, "DELETE FROM uploads WHERE pair = ?1 AND rel = ?2", {pair, rel});
}

Result<void> forget_uploads(StateDb& db, std::string_view pair, std::span<const std::string> rels) {
  return delete_rels(db, "uploads", pair, rels);
}

// The hash counts only for the exact size and mtime it was saved with. Saved with mtime 100 and
// asked for with 200, it is not found, even at the same size. The stale row stays until save_hash
// replaces it or it is forgotten.
std::optional<std::string> cached_hash(StateDb& db, std::string_view pair, std::string_view rel,
                                       int64_t size, int64_t mtime) {
  Result<std::string> r = db.query_one(
      "SELECT hash FROM hashes WHERE pair = ?1 AND rel = ?2 AND size = ?3 AND mtime = ?4",
      {pair, rel, size, mtime}, [](const Row& row) { return row.text(0); });
  return r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
}

Result<void> save_hash(StateDb& db, std::string_view pair, std::string_view rel, int64_t size,
                       int64_t mtime, std::string_view hash) {
  return run(db, kSaveHash, {pair, rel, size, mtime, hash});
}

Result<void> forget_hash(StateDb& db, std::string_view pair, std::string_view rel) {
  return run(db, "DELETE FROM hashes WHERE pair = ?1 AND rel = ?2", {pair, rel});
}

// cached_hash for many files: the statement selects by rel alone, and size and mtime are compared
// afterwards in memory. Files without a matching row are left out of the map, and the hash field
// of `files` is not used.
std::unordered_map<std::string, std::string> cached_hashes(StateDb& db, std::string_view pair,
                                                           std::span<const HashRow> files) {
  std::unordered_map<std::string, std::string> out;
  (void)in_chunks(files, [&](std::span<const HashRow> chunk) -> Result<void> {
    // The keys are views of the rels in `files`, which outlives this map. When a rel repeats
    // within a chunk, the first one is kept and its size and mtime decide.
    std::unordered_map<std::string_view, const HashRow*> asked;
    std::vector<Param> params{Param(pair)};
    params.reserve(chunk.size() + 1);
    for (const HashRow& f : chunk) {
      asked.emplace(f.rel, &f);
      params.emplace_back(f.rel);
    }
    return db.query_each(
        "SELECT rel, size, mtime, hash FROM hashes WHERE pair = ? AND rel IN " +
            value_rows(1, chunk.size()),
        params, [&](const Row& row) -> Result<Next> {
          // An unreadable column ends the query for this chunk. The failure is dropped, so the
          // files after it merely look uncached, and the hashes found before it are kept.
          ZORV_ASSIGN_OR_RETURN(std::string rel, row.text(0));
          ZORV_ASSIGN_OR_RETURN(int64_t size, row.int64(1));
          ZORV_ASSIGN_OR_RETURN(int64_t mtime, row.int64(2));
          auto it = asked.find(rel);
          if (it != asked.end() && it->second->size == size && it->second->mtime == mtime) {
            ZORV_ASSIGN_OR_RETURN(std::string hash, row.text(3));
            out.emplace(std::move(rel), std::move(hash));
          }
          return Next::More;
        });
  });
  return out;
}

Result<void> save_hashes(StateDb& db, std::string_view pair, std::span<const HashRow> rows) {
  // A rel that repeats is upserted by its later row, as one save after the other would.
  return in_chunks(rows, [&](std::span<const HashRow> chunk) -> Result<void> {
    std::vector<Param> params;
    params.reserve(kHashColumns * chunk.size());
    for (const HashRow& row : chunk) {
      // In the column order of kInsertHash, with kHashColumns values for a row; the three must be
      // changed together.
      params.insert(params.end(), {Param(pair), Param(row.rel), Param(row.size), Param(row.mtime),
                                   Param(row.hash)});
    }
    ZORV_TRY(db.execute(std::string(kInsertHash) + value_rows(chunk.size(), kHashColumns) +
                            std::string(kOnHashConflict),
                        params));
    return {};
  });
}

Result<void> forget_hashes(StateDb& db, std::string_view pair, std::span<const std::string> rels) {
  return delete_rels(db, "hashes", pair, rels);
}

}  // namespace zorv
