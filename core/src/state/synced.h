// What the state database knows per pair and item: the last synced state (table
// `base`), the items that cannot be synced (`problems`), unfinished upload sessions
// (`uploads`) and hashes of files read but not synced yet (`hashes`).
//
// Every operation takes the pair id as its own argument. A local file identity is
// passed and stored as its text form. Lookups of one row never fail (a database
// failure reads as a missing row); writes and lists return the first failure, and the
// statements before it stay applied.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/entry.h"
#include "model/error.h"
#include "model/rows.h"
#include "state/db.h"

namespace zorv {

// `BaseRow` (the last synced state of one item of a pair) is in model/rows.h.

struct UploadRow {
  std::string upload_id;
  std::string hash;
  int64_t size = 0;

  bool operator==(const UploadRow&) const = default;
};

struct ProblemRow {
  std::string pair;
  std::string rel;
  std::string reason;
  int64_t at = 0;

  bool operator==(const ProblemRow&) const = default;
};

// A local file known to have some content: a candidate to copy instead of downloading.
struct CopySource {
  std::string pair;
  std::string rel;
  int64_t size = 0;
  int64_t mtime = 0;

  bool operator==(const CopySource&) const = default;
};

struct ConflictRow {
  std::string pair;
  std::string rel;
  std::string conflict_id;

  bool operator==(const ConflictRow&) const = default;
};

// One `SELECT * FROM base` statement with (?1 pair, ?2 text): the first row, nothing
// when there is none, or the failure. The single-row lookups below drop the failure.
Result<std::optional<BaseRow>> query_base_row(StateDb& db, std::string_view sql,
                                              std::string_view pair, std::string_view text);

std::optional<BaseRow> base_row(StateDb& db, std::string_view pair, std::string_view rel);
std::optional<BaseRow> base_row_by_item(StateDb& db, std::string_view pair,
                                        std::string_view item_id);
std::optional<BaseRow> base_row_by_file(StateDb& db, std::string_view pair,
                                        std::string_view file_id);

// The pair's rows at and under the prefix (the empty prefix: the whole pair).
Result<std::vector<BaseRow>> base_rows_under(StateDb& db, std::string_view pair,
                                             std::string_view prefix);
// The same rows handed to `on_row` one at a time as they are read, so that a caller
// that keeps them elsewhere never holds them twice.
Result<void> each_base_row_under(StateDb& db, std::string_view pair, std::string_view prefix,
                                 const std::function<void(BaseRow&&)>& on_row);

// The same rows read one at a time at the reader's pace, in byte order of their rels
// (the order of each_local_entry_in_order), so that they can be merged with other lists
// in that order without being held. The database must outlive the reader.
class BaseRowsInOrder {
 public:
  static Result<BaseRowsInOrder> open(StateDb& db, std::string_view pair, std::string_view prefix);
  // The next row, or nothing after the last.
  Result<std::optional<BaseRow>> next();

 private:
  explicit BaseRowsInOrder(RowCursor cursor) : cursor_(std::move(cursor)) {}
  RowCursor cursor_;
};

// Records the synced state of one item: first removes the pair's rows that hold the
// same item id under another rel, then inserts the row or replaces every column of the
// row at (pair, rel).
Result<void> upsert_base(StateDb& db, std::string_view pair, const BaseRow& row);

// upsert_base for many rows of the pair, in order: the same rows as upsert_base row by
// row, with two statements for every kRowsPerStatement rows. Rows whose rels or item ids
// repeat among them are written one by one.
Result<void> upsert_base_rows(StateDb& db, std::string_view pair, std::span<const BaseRow> rows);

// Moves the rows at and under `old_rel` to `new_rel`, first clearing the rows at and
// under `new_rel`. Nothing happens when `old_rel` is empty or equals `new_rel`. A move
// whose target overlaps its source (the empty target, a target inside the source, or a
// source inside the target) would delete the rows it moves: it is refused with
// DbError::Kind::OverlappingMove before any row changes.
Result<void> move_base_subtree(StateDb& db, std::string_view pair, std::string_view old_rel,
                               std::string_view new_rel);

// Deletes the pair's rows at and under the prefix (the empty prefix: every row).
Result<void> delete_base_under(StateDb& db, std::string_view pair, std::string_view prefix);

// The number of the pair's file rows; 0 when the query fails.
int64_t count_synced_files(StateDb& db, std::string_view pair);
// The number of the pair's rows at and under the prefix; 0 when the query fails.
int64_t count_base_rows_under(StateDb& db, std::string_view pair, std::string_view prefix);
// Whether the pair has any row; true when the query fails (a caller then looks rows up
// one by one, as it would with rows).
bool has_base_rows(StateDb& db, std::string_view pair);

// Up to 8 local files with the content `hash`: synced files of every pair first, then
// hashed but unsynced ones. Unreadable rows are skipped; a failure ends the list with
// the rows read so far (none when the query cannot start).
std::vector<CopySource> local_with_hash(StateDb& db, std::string_view hash);
// local_with_hash of many contents at once, in a statement per 250 of them: each asked
// hash with any local file, with what local_with_hash gives for it. A failure ends the
// reading with what was read so far.
std::unordered_map<std::string, std::vector<CopySource>> local_with_hashes(
    StateDb& db, std::span<const std::string> hashes);

// Every base row with an open conflict, ordered by pair and rel.
Result<std::vector<ConflictRow>> conflicted_items(StateDb& db);

// Deletes every row of the pair from base, problems, uploads and hashes, in this order.
Result<void> forget_pair(StateDb& db, std::string_view pair);

// The highest folder on the way up from `rel` whose base row is missing: `rel` itself
// when its parent has a row or it lies directly in the pair folder. A failed lookup
// counts as a missing row.
std::string lift_to_unsynced_ancestor(StateDb& db, std::string_view pair, std::string_view rel);

Result<void> set_problem(StateDb& db, std::string_view pair, std::string_view rel,
                         std::string_view reason, int64_t at);
Result<void> clear_problem(StateDb& db, std::string_view pair, std::string_view rel);
// Replaces the pair's problems at and under the prefix with `items` (rel, reason), all
// recorded at `at`, in the given order.
Result<void> replace_problems_under(StateDb& db, std::string_view pair, std::string_view prefix,
                                    std::span<const std::pair<std::string, std::string>> items,
                                    int64_t at);
// Every problem of every pair, ordered by pair and rel.
Result<std::vector<ProblemRow>> all_problems(StateDb& db);

std::optional<UploadRow> saved_upload(StateDb& db, std::string_view pair, std::string_view rel);
Result<void> save_upload(StateDb& db, std::string_view pair, std::string_view rel,
                         std::string_view upload_id, std::string_view hash, int64_t size);
Result<void> forget_upload(StateDb& db, std::string_view pair, std::string_view rel);
// forget_upload for many rels of the pair.
Result<void> forget_uploads(StateDb& db, std::string_view pair, std::span<const std::string> rels);

// The cached hash of (pair, rel) when size and mtime both still match; else nothing.
std::optional<std::string> cached_hash(StateDb& db, std::string_view pair, std::string_view rel,
                                       int64_t size, int64_t mtime);
Result<void> save_hash(StateDb& db, std::string_view pair, std::string_view rel, int64_t size,
                       int64_t mtime, std::string_view hash);
Result<void> forget_hash(StateDb& db, std::string_view pair, std::string_view rel);
// save_hash and forget_hash for many files of the pair.
struct HashRow {
  std::string rel;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string hash;
};
// cached_hash for many files of the pair at once (their rel, size and time): the hashes whose size
// and time still match, by rel; a failure reads as no hash.
std::unordered_map<std::string, std::string> cached_hashes(StateDb& db, std::string_view pair,
                                                           std::span<const HashRow> files);
Result<void> save_hashes(StateDb& db, std::string_view pair, std::span<const HashRow> rows);
Result<void> forget_hashes(StateDb& db, std::string_view pair, std::span<const std::string> rels);

}  // namespace zorv
