// The state database: the file "state.db", its schema, and the one way statements run
// on it.
//
// `StateDb` is the one connection, owned by the engine and used from its thread only.
// It keeps no statement between calls: every statement is prepared, bound, run and
// finalized per call (no statement cache), except a `RowCursor`'s, which lives as long
// as the cursor. Statements run in autocommit mode, except
// between begin() and commit(), where the engine records a batch of results in one
// transaction. Failures come back as an `Error` whose detail is a `DbError`.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "model/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zorv {

// The failure of a database operation, carried as the detail of an Error.
struct DbError {
  enum class Kind {
    Sqlite,           // SQLite refused to open, prepare, bind, step or reset
    NoRow,            // a single-row query found no row
    ParamCount,       // the values passed do not match the statement's parameters
    ReturnedRows,     // a statement run for its effect produced a row
    ColumnType,       // a column's value is not of the type the reader asks for
    UnknownColumn,    // a reader asked for a column name the result does not have
    InvalidPath,      // the database path is not valid Unicode or holds a NUL
    NotOneStatement,  // the text holds no statement, or more than one
    OverlappingMove,  // a sub-tree move whose source and target overlap
  };

  Kind kind = Kind::Sqlite;
  int code = 0;            // Sqlite: the primary result code
  int extended_code = 0;   // Sqlite: the extended result code
  int expected = 0;        // ParamCount: the statement's parameter count
  int given = 0;           // ParamCount: the number of values passed
  int column = -1;         // ColumnType: the column's index
  std::string name = {};   // ColumnType, UnknownColumn: the column's name
  std::string found = {};  // ColumnType: "null", "integer", "real", "text" or "blob"
  std::string path = {};   // InvalidPath: the path; OverlappingMove: "old -> new"
};

// The Error of a DbError; its message is SQLite's for a SQLite failure, else a short
// description of the kind.
Error db_error(DbError detail, std::string sqlite_message = {});
// The DbError of an error, when it is a database failure.
const DbError* find_db_error(const Error& e);
// Whether the error is the "no row" of a single-row query.
bool is_no_row(const Error& e);

// One positional parameter (?1, ?2, ...): text, optional text (NULL when absent), a
// signed 64-bit integer, or a boolean written as 0 or 1. Texts are viewed, not copied:
// a Param lives only for the call it is passed to, and SQLite copies what it binds.
class Param {
 public:
  enum class Type { Text, Null, Int };

  Param(std::string_view s) : type_(Type::Text), text_(s) {}
  Param(const std::string& s) : type_(Type::Text), text_(s) {}
  Param(const char* s) : type_(Type::Text), text_(s) {}
  Param(std::nullopt_t) : type_(Type::Null) {}
  Param(const std::optional<std::string>& s)
      : type_(s ? Type::Text : Type::Null), text_(s ? std::string_view(*s) : std::string_view()) {}
  // Signed integers only: an unsigned size must be converted by the caller, who knows
  // how its 64 bits are meant to be stored.
  template <std::signed_integral I>
  Param(I v) : type_(Type::Int), int_(v) {}
  // Exactly bool (a template, so that nothing else converts to it silently).
  template <class B>
  requires std::same_as<B, bool> Param(B b) : type_(Type::Int), int_(b ? 1 : 0) {}

  Type type() const { return type_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }

 private:
  Type type_;
  std::string_view text_;
  int64_t int_ = 0;
};

using Params = std::initializer_list<Param>;
// The same, for a list of values built at run time (a statement over many rows).
using ParamList = std::span<const Param>;

// The current row of a query, read by column index or by column name. Valid only
// inside the row reader it is handed to.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> opt_text(int column) const;
  Result<int64_t> int64(int column) const;

  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> opt_text(std::string_view name) const;
  Result<int64_t> int64(std::string_view name) const;

  // The index of the named column, or the unknown-column failure.
  Result<int> index_of(std::string_view name) const;

 private:
  Result<void> expect(int column, int sqlite_type, bool null_ok) const;
  sqlite3_stmt* stmt_;
};

// What a row callback tells the runner: read the next row, or stop here.
enum class Next { More, Stop };

// A query whose rows are stepped through at the reader's pace, so that several queries
// can be read side by side on one connection (a merge of lists in the same order). It
// holds its statement until it is destroyed, which must happen before its StateDb is
// closed or moved.
// The statements a connection has prepared, kept after their run for the next run of the
// same text (see StateDb); defined with the connection.
class StatementCache;

class RowCursor {
 public:
  RowCursor(RowCursor&& other) noexcept;
  RowCursor& operator=(RowCursor&& other) noexcept;
  RowCursor(const RowCursor&) = delete;
  RowCursor& operator=(const RowCursor&) = delete;
  ~RowCursor();

  // Steps to the next row: true when there is one (`row()` reads it until the next
  // step), false at the end; or the failure of the step.
  Result<bool> step();
  Row row() const { return Row(stmt_); }

 private:
  friend class StateDb;
  RowCursor(std::shared_ptr<StatementCache> cache, std::string sql, sqlite3_stmt* stmt)
      : cache_(std::move(cache)), sql_(std::move(sql)), stmt_(stmt) {}
  // Gives the statement back to the cache (or finalizes it); none is held afterwards.
  void release();
  std::shared_ptr<StatementCache> cache_;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
};

class StateDb {
 public:
  StateDb(StateDb&& other) noexcept;
  StateDb& operator=(StateDb&& other) noexcept;
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;
  ~StateDb();

  // Runs a statement for its effect; the number of rows it changed.
  Result<int64_t> execute(std::string_view sql, Params params = {});
  Result<int64_t> execute(std::string_view sql, ParamList params);

  // Runs a query, handing each row to `on_row` as it is stepped to, until the rows end,
  // `on_row` says Stop, or something fails (the first failure is the result).
  Result<void> query_each(std::string_view sql, Params params,
                          const std::function<Result<Next>(const Row&)>& on_row);
  Result<void> query_each(std::string_view sql, ParamList params,
                          const std::function<Result<Next>(const Row&)>& on_row);
  // The same query as a cursor, before its first step.
  Result<RowCursor> open_cursor(std::string_view sql, Params params);

  // The reader's value for the first row; "no row" when there is none.
  template <class F>
  auto query_one(std::string_view sql, Params params, F&& reader)
      -> Result<typename std::invoke_result_t<F&, const Row&>::value_type> {
    using T = typename std::invoke_result_t<F&, const Row&>::value_type;
    std::optional<T> out;
    Result<void> r = query_each(sql, params, [&](const Row& row) -> Result<Next> {
      ZORV_ASSIGN_OR_RETURN(out, reader(row));
      return Next::Stop;
    });
    if (!r) return tl::unexpected(std::move(r).error());
    if (!out) return tl::unexpected(db_error(DbError{.kind = DbError::Kind::NoRow}));
    return std::move(*out);
  }

  // The reader's values for all rows, in the order SQLite returns them.
  template <class F>
  auto query_all(std::string_view sql, Params params, F&& reader)
      -> Result<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Row&>::value_type;
    std::vector<T> out;
    Result<void> r = query_each(sql, params, [&](const Row& row) -> Result<Next> {
      ZORV_ASSIGN_OR_RETURN(T v, reader(row));
      out.push_back(std::move(v));
      return Next::More;
    });
    if (!r) return tl::unexpected(std::move(r).error());
    return out;
  }

  // Opens a transaction ("BEGIN IMMEDIATE"): what runs until commit() becomes durable
  // together, or not at all when the process dies first. None may be open already.
  Result<void> begin();
  // Commits the open transaction. When that fails the transaction is rolled back, so the
  // connection is in autocommit mode again either way.
  Result<void> commit();
  // Whether a transaction is open (SQLite may have rolled one back on a failure).
  bool in_transaction() const;

  // Finalizes any statement still open and closes the connection; failures are
  // ignored. The StateDb is unusable afterwards. The destructor does the same.
  void close();

 private:
  friend Result<StateDb> open_state_db(const std::filesystem::path& path);
  explicit StateDb(sqlite3* db);

  sqlite3* db_ = nullptr;
  // Statements are prepared once per text and kept between runs: a pass over thousands
  // of entries runs the same few statements for each, and preparing one costs more than
  // running it. A statement in use is out of the cache, so a statement run again while
  // it is being stepped (from a row's callback) gets one of its own.
  std::shared_ptr<StatementCache> cache_;
};

// Opens (creating when missing) the database at `path` and runs the schema batch on it.
// A failure leaves nothing open.
Result<StateDb> open_state_db(const std::filesystem::path& path);

// Why the database at `path` can't be used: it is not a database, or fails SQLite's
// quick check (its first finding). Nothing for a sound one, a missing one, or one that
// fails to open for another reason (a folder that can't be written, say), which the
// engine's own open then reports.
std::optional<std::string> state_db_damage(const std::filesystem::path& path);

// The flags the file is opened with: read-write, create, URI names, no mutex.
inline constexpr int kStateDbOpenFlags = 0x8046;
inline constexpr int kStateDbBusyTimeoutMs = 5000;

// Run on the connection after the schema batch. A statement that writes many rows
// keeps the pages it changes in a statement journal, so that it can be undone alone; in
// a file, that journal costs more writes than the statement itself. It stays in memory
// (a few pages per row written; no statement here sorts into a temporary table).
extern const std::string_view kConnectionSettings;

// The schema batch, run at every open. Every statement is idempotent, so an existing
// database keeps its rows; the CREATE statements appear in sqlite_master as written
// (less "IF NOT EXISTS" and the ";").
extern const std::string_view kSchemaBatch;

// The text "(?, ..), (..), .." of `rows` rows of `columns` parameters each: the values
// of a statement over many rows. The parameters are numbered in the order they appear
// (SQLite looks every "?NNN" up among those before it, which for a thousand of them
// costs more than the statement's work).
std::string value_rows(std::size_t rows, std::size_t columns);
// The most rows of many-row statements are written in one statement: the statement's
// text and parameters stay small, and one prepare serves them all.
inline constexpr std::size_t kRowsPerStatement = 250;

// Calls `each(chunk)` for the items in pieces of at most kRowsPerStatement, in order;
// the first failure ends it.
template <class T, class F>
Result<void> in_chunks(std::span<const T> items, F each) {
  for (std::size_t at = 0; at < items.size(); at += kRowsPerStatement) {
    ZORV_TRY(each(items.subspan(at, std::min(kRowsPerStatement, items.size() - at))));
  }
  return {};
}

// Whether `key` (a text) of two of the items is the same: rows that a many-row
// statement would write at once although one takes the other's place.
template <class T, class Key>
bool repeats(std::span<const T> items, Key key) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  for (const T& item : items) {
    if (!seen.insert(key(item)).second) return true;
  }
  return false;
}

// Predicate of a rel and its sub-tree: ?2 is the rel; the empty rel selects every row.
// Its first two terms bound the rels that begin with ?2 (a byte 0xFF stands in no UTF-8
// text), so that the statement searches the index over that range instead of reading
// every row of the pair: a pass over thousands of new files reads the sub-tree of each.
inline constexpr std::string_view kRelSubtree =
    "(rel >= ?2 AND rel < (?2 || X'FF') AND "
    "(?2 = '' OR rel = ?2 OR substr(rel, 1, length(?2) + 1) = ?2 || '/'))";
// Predicate of a server path and its sub-tree: ?1 is the path; bounded the same way.
inline constexpr std::string_view kPathSubtree =
    "(path >= ?1 AND path < (?1 || X'FF') AND "
    "(path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/'))";

}  // namespace zorv
