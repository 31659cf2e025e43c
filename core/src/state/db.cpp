/*
 * Runs SQL text against one SQLite connection and turns its failures into `Error` values that
 * carry a `DbError`. Opening a path applies the schema and settings, then hands back a `StateDb`;
 * its calls take a bound statement out of a shared `StatementCache`, step it, and give it back
 * reset. A `RowCursor` does the same at its reader's pace and shares ownership of the cache, which
 * is how it learns that the connection has closed. Statements are raw handles while cached or held
 * by a cursor and a `Stmt` in between, so each handover has to release one owner as it sets the
 * next.
 */
#include "state/db.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "model/rel.h"

namespace zorv {

// The header writes the flags as a plain number, 0x8046, so that it need not include sqlite3.h.
// This ties it to the real constants at compile time: 0x2 + 0x4 + 0x40 + 0x8000.
// SQLITE_OPEN_NOMUTEX means SQLite does not serialize use of the connection, so two threads must
// not be in it at once.
static_assert(kStateDbOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

// IF NOT EXISTS leaves an existing table as it is, so a column added here does not reach a
// database that already has the table. WAL mode is remembered by the file, but `synchronous`
// belongs to the connection and has to be set at each open.
const std::string_view kSchemaBatch = R"(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS remote (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  etag TEXT NOT NULL,
  hash TEXT
);
CREATE INDEX IF NOT EXISTS remote_path ON remote(path);
CREATE TABLE IF NOT EXISTS base (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id TEXT NOT NULL,
  etag TEXT NOT NULL,
  hash TEXT,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  file_id TEXT,
  conflict_id TEXT,
  local_only INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (pair, rel)
);
CREATE INDEX IF NOT EXISTS base_item ON base(pair, item_id);
CREATE INDEX IF NOT EXISTS base_file ON base(pair, file_id);
CREATE TABLE IF NOT EXISTS problems (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  reason TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (pair, rel)
);
CREATE TABLE IF NOT EXISTS uploads (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  upload_id TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY (pair, rel)
);
-- Fingerprints of files read but not synced yet, so a first sync that stops (a restart, an
-- update) doesn't read them all again. Valid while the size and time match; dropped once the
-- file is synced (its base row has the hash).
CREATE TABLE IF NOT EXISTS hashes (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (pair, rel)
);
-- Local files by content, to copy one here instead of downloading it (`local_with_hash`).
CREATE INDEX IF NOT EXISTS base_hash ON base(hash) WHERE hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS hashes_hash ON hashes(hash);
)";

namespace {

// Supplies the message when SQLite gave none, reading just the fields that the kind fills in.
std::string describe(const DbError& d) {
  using K = DbError::Kind;
  switch (d.kind) {
    case K::Sqlite:
      return sqlite3_errstr(d.extended_code);
    case K::NoRow:
      return "no row";
    case K::ParamCount:
      return "the statement takes " + std::to_string(d.expected) + " values, " +
             std::to_string(d.given) + " were given";
    case K::ReturnedRows:
      return "the statement returned rows";
    case K::ColumnType:
      return "column " + std::to_string(d.column) + " (" + d.name + ") holds " + d.found +
             ", which cannot be read as the type asked for";
    case K::UnknownColumn:
      return "no column named " + d.name;
    case K::InvalidPath:
      return "the database path is not valid Unicode or holds a NUL character";
    case K::NotOneStatement:
      return "the statement text holds no statement or more than one";
    case K::OverlappingMove:
      return "cannot move a sub-tree into itself or onto one that holds it: " + d.path;
  }
  return "database error";
}

// The SQLite failure of a result code, with the connection's message when it has one.
Error sqlite_failure(sqlite3* db, int rc) {
  // The connection's code is the extended form of rc when it tells of the same failure
  // (an open fails before extended codes are on).
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  // The low byte of an extended code is its primary code. With rc 5 (busy) and a connection code
  // of 517, 517 & 0xff is 5, so the more precise 517 is kept; a connection code with another low
  // byte tells of something else, and rc stands in for it.
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  DbError d{.kind = DbError::Kind::Sqlite, .code = rc & 0xff, .extended_code = ext};
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  return db_error(std::move(d), msg ? msg : "");
}

// Gives the words that `DbError::found` documents; SQLITE_NULL is answered by the default case.
const char* type_word(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const {
    // A failure reported here repeats the last step's, which was already handled.
    sqlite3_reset(s);
    sqlite3_finalize(s);
  }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Prepares the first statement of `sql`; `tail` receives the text after it. A text
// holding only blanks and comments gives a null statement.
Result<Stmt> prepare_first(sqlite3* db, std::string_view sql, std::string_view& tail) {
  sqlite3_stmt* raw = nullptr;
  const char* end = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &end);
  // Owned before the result code is looked at, so each way out below finalizes whatever was
  // prepared.
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return fail(sqlite_failure(db, rc));
  // `end` points into the buffer of `sql`, so the tail is a view of the same text and lives no
  // longer than it.
  tail = end ? sql.substr(static_cast<size_t>(end - sql.data())) : std::string_view();
  return stmt;
}

// Whether the text holds no statement: only blanks, comments and empty ";".
bool holds_no_statement(sqlite3* db, std::string_view sql) {
  while (!sql.empty()) {
    std::string_view tail;
    Result<Stmt> s = prepare_first(db, sql, tail);
    // Text that fails to prepare counts as a statement. A valid statement followed by garbage is
    // therefore reported by `prepare_one` as NotOneStatement, not as a syntax error.
    if (!s || *s) return false;
    // No progress means that just blanks or comments are left; without this test the loop would
    // not end.
    if (tail.size() >= sql.size()) return true;
    sql = tail;
  }
  return true;
}

// Prepares exactly one statement.
Result<Stmt> prepare_one(sqlite3* db, std::string_view sql) {
  std::string_view tail;
  ZORV_ASSIGN_OR_RETURN(Stmt stmt, prepare_first(db, sql, tail));
  // For "SELECT 1; SELECT 2" the tail is " SELECT 2", which prepares to a statement, so the text
  // is refused. Running just its first part would silently drop the rest.
  if (!stmt || !holds_no_statement(db, tail)) {
    return fail(db_error(DbError{.kind = DbError::Kind::NotOneStatement}));
  }
  return stmt;
}

// Binds the parameters to a statement that holds no bindings.
Result<void> bind_params(sqlite3* db, const Stmt& stmt, ParamList params) {
  // This is the highest parameter number, not the count of question marks: a text that uses ?1
  // once and ?2 five times expects 2 values.
  int expected = sqlite3_bind_parameter_count(stmt.get());
  if (expected != static_cast<int>(params.size())) {
    return fail(db_error(DbError{.kind = DbError::Kind::ParamCount,
                                 .expected = expected,
                                 .given = static_cast<int>(params.size())}));
  }
  // SQLite numbers parameters from 1.
  int i = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    switch (p.type()) {
      case Param::Type::Text: {
        // A view of nothing has no data pointer, which SQLite would bind as NULL.
        std::string_view t = p.text();
        // SQLITE_TRANSIENT makes SQLite copy the text. A cursor is stepped after the call that
        // bound it has returned, when the caller's strings may be gone.
        rc = sqlite3_bind_text64(stmt.get(), i, t.data() ? t.data() : "", t.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Param::Type::Null:
        rc = sqlite3_bind_null(stmt.get(), i);
        break;
      case Param::Type::Int:
        rc = sqlite3_bind_int64(stmt.get(), i, p.integer());
        break;
    }
    if (rc != SQLITE_OK) return fail(sqlite_failure(db, rc));
    ++i;
  }
  return {};
}

// Runs the schema batch one statement at a time, each stepped once.
Result<void> run_batch(sqlite3* db, std::string_view sql) {
  // No transaction is opened around the batch, so when a statement fails the ones before it stay
  // applied. The schema can be run again from its start because its statements are idempotent.
  while (!sql.empty()) {
    std::string_view tail;
    ZORV_ASSIGN_OR_RETURN(Stmt stmt, prepare_first(db, sql, tail));
    if (stmt) {
      int rc = sqlite3_step(stmt.get());
      // The PRAGMA statements answer with a row, which is of no interest.
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(sqlite_failure(db, rc));
    } else if (tail.size() >= sql.size()) {
      break;
    }
    sql = tail;
  }
  return {};
}

}  // namespace

// Holds idle statements by their exact text. One that is running is absent from the map, so nobody
// else can reset or rebind it meanwhile. The cache is shared with cursors and may outlive the
// connection; `closed_` then tells them that their handles are gone.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { drop(); }

  // A statement of `sql` with the parameters bound: the one kept for that text, taken
  // out of the cache, or a new one.
  Result<Stmt> take(std::string_view sql, ParamList params) {
    Stmt stmt;
    if (auto it = kept_.find(sql); it != kept_.end()) {
      // `stmt` becomes the owner before the entry is erased. If binding fails below, the statement
      // is finalized and does not return to the cache half bound.
      stmt.reset(it->second);
      kept_.erase(it);
    } else {
      ZORV_ASSIGN_OR_RETURN(stmt, prepare_one(db_, sql));
    }
    ZORV_TRY(bind_params(db_, stmt, params));
    return stmt;
  }

  // A statement taken for `sql`, reset and kept for its next run; finalized instead when
  // one is kept for that text already, when the cache is full, or once the connection
  // closes (its statements were finalized then).
  void give_back(std::string sql, sqlite3_stmt* stmt) {
    if (closed_) return;
    // The reset ends the run and lets go of its read lock; clearing the bindings also frees the
    // copied texts and leaves the statement as `bind_params` expects it.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // The text can be present already when a row callback ran the same SQL: the inner run prepared
    // its own statement and gave it back first, so the outer one is surplus.
    if (kept_.size() >= kMostKept || kept_.contains(sql)) {
      sqlite3_finalize(stmt);
      return;
    }
    kept_.emplace(std::move(sql), stmt);
  }
  void give_back(std::string_view sql, Stmt stmt) { give_back(std::string(sql), stmt.release()); }

  // Finalizes the statements kept; those in use are the connection's to finalize.
  void drop() {
    for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
    kept_.clear();
  }
  void close() {
    drop();
    closed_ = true;
  }
  bool closed() const { return closed_; }

 private:
  // The texts of a few hundred statements: the fixed ones and the many-row ones of each
  // size in use.
  static constexpr std::size_t kMostKept = 256;
  // With `is_transparent` here and `std::equal_to<>` in the map, a `string_view` is looked up
  // without building a `std::string` for each run.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  bool closed_ = false;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> kept_;
};

Error db_error(DbError detail, std::string sqlite_message) {
  // The message is built while `detail` is still whole; the next line moves it away.
  std::string msg = sqlite_message.empty() ? describe(detail) : std::move(sqlite_message);
  return Error::with_detail(std::move(msg), std::move(detail));
}

const DbError* find_db_error(const Error& e) { return e.find<DbError>(); }

bool is_no_row(const Error& e) {
  const DbError* d = find_db_error(e);
  return d && d->kind == DbError::Kind::NoRow;
}

// ---- Row ----

Result<void> Row::expect(int column, int sqlite_type, bool null_ok) const {
  // The stored type is checked before a value is read, because SQLite's column readers convert
  // silently: the text "abc" read as an integer would come out as 0. A mismatch becomes a
  // ColumnType failure instead.
  int t = sqlite3_column_type(stmt_, column);
  if (t == sqlite_type || (null_ok && t == SQLITE_NULL)) return {};
  const char* name = sqlite3_column_name(stmt_, column);
  return fail(db_error(DbError{.kind = DbError::Kind::ColumnType,
                               .column = column,
                               .name = name ? name : "",
                               .found = type_word(t)}));
}

Result<std::string> Row::text(int column) const {
  ZORV_TRY(expect(column, SQLITE_TEXT, false));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked for after `sqlite3_column_text`, so it is the byte length of the UTF-8 form. Using the
  // length keeps a NUL inside the text, which a C string would cut at.
  int n = sqlite3_column_bytes(stmt_, column);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

Result<std::optional<std::string>> Row::opt_text(int column) const {
  ZORV_TRY(expect(column, SQLITE_TEXT, true));
  // NULL becomes an absent value, while an empty text stays present and empty.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  ZORV_ASSIGN_OR_RETURN(std::string s, text(column));
  return std::optional<std::string>(std::move(s));
}

Result<int64_t> Row::int64(int column) const {
  ZORV_TRY(expect(column, SQLITE_INTEGER, false));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

// The match is exact, including case, and the first column wins when two share a name. The readers
// by name search again at each call.
Result<int> Row::index_of(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  return fail(db_error(DbError{.kind = DbError::Kind::UnknownColumn, .name = std::string(name)}));
}

Result<std::string> Row::text(std::string_view name) const {
  ZORV_ASSIGN_OR_RETURN(int i, index_of(name));
  return text(i);
}

Result<std::optional<std::string>> Row::opt_text(std::string_view name) const {
  ZORV_ASSIGN_OR_RETURN(int i, index_of(name));
  return opt_text(i);
}

Result<int64_t> Row::int64(std::string_view name) const {
  ZORV_ASSIGN_OR_RETURN(int i, index_of(name));
  return int64(i);
}

// ---- StateDb ----

StateDb::StateDb(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>(db)) {}

// The null `db_` left in `other` makes its `close()` return at once, so the connection has one
// owner. Open cursors keep sharing the same cache.
StateDb::StateDb(StateDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

StateDb& StateDb::operator=(StateDb&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed first, which finalizes the statements of cursors still
    // open on it.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

StateDb::~StateDb() { close(); }

// The order matters. The cache first finalizes its idle statements and marks itself closed, then
// the loop finalizes those still in use, since `sqlite3_close` refuses a connection with
// statements left. A cursor that outlives this finds the mark and does not touch its dead handle.
// A second call does nothing.
void StateDb::close() {
  if (!db_) return;
  if (cache_) cache_->close();
  while (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr)) sqlite3_finalize(s);
  sqlite3_close(db_);
  db_ = nullptr;
}

Result<int64_t> StateDb::execute(std::string_view sql, Params params) {
  return execute(sql, ParamList(params.begin(), params.size()));
}

Result<int64_t> StateDb::execute(std::string_view sql, ParamList params) {
  ZORV_ASSIGN_OR_RETURN(Stmt stmt, cache_->take(sql, params));
  // One step runs a statement without result rows to its end.
  const int rc = sqlite3_step(stmt.get());
  // The count and the failure are read before the statement goes back: its reset sets the
  // connection's error again.
  Result<int64_t> out = static_cast<int64_t>(sqlite3_changes64(db_));
  if (rc == SQLITE_ROW) out = fail(db_error(DbError{.kind = DbError::Kind::ReturnedRows}));
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) out = fail(sqlite_failure(db_, rc));
  cache_->give_back(sql, std::move(stmt));
  return out;
}

Result<void> StateDb::begin() {
  // IMMEDIATE takes the write lock now, so waiting for another writer (up to the busy timeout) and
  // failing for it happen here and not at some later write in the batch.
  ZORV_TRY(execute("BEGIN IMMEDIATE"));
  return {};
}

Result<void> StateDb::commit() {
  Result<int64_t> done = execute("COMMIT");
  if (done) return {};
  // SQLite may have rolled back by itself, and a ROLLBACK would then fail, hence the test. The
  // rollback's own result is dropped so that the caller gets the reason the commit failed.
  if (in_transaction()) (void)execute("ROLLBACK");
  return fail(std::move(done).error());
}

// SQLite turns autocommit off for the length of a transaction. A closed or moved-from StateDb
// answers false.
bool StateDb::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Result<void> StateDb::query_each(std::string_view sql, Params params,
                                 const std::function<Result<Next>(const Row&)>& on_row) {
  return query_each(sql, ParamList(params.begin(), params.size()), on_row);
}

Result<void> StateDb::query_each(std::string_view sql, ParamList params,
                                 const std::function<Result<Next>(const Row&)>& on_row) {
  ZORV_ASSIGN_OR_RETURN(Stmt stmt, cache_->take(sql, params));
  Result<void> out;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      out = fail(sqlite_failure(db_, rc));
      break;
    }
    // The callback may run other statements on this connection, even the same text, as this one is
    // out of the cache. The Row reads the live statement, so it must not be kept past the call.
    Result<Next> next = on_row(Row(stmt.get()));
    if (!next) out = fail(std::move(next).error());
    if (!next || *next == Next::Stop) break;
  }
  // Reached after the last row, a Stop and a failure alike, so a query that ends early does not
  // keep its read lock.
  cache_->give_back(sql, std::move(stmt));
  return out;
}

Result<RowCursor> StateDb::open_cursor(std::string_view sql, Params params) {
  ZORV_ASSIGN_OR_RETURN(Stmt stmt, cache_->take(sql, ParamList(params.begin(), params.size())));
  // Nothing has been stepped yet: errors in the text or its values surface here, those of running
  // it in `step()`. The cursor gets its own copy of the text because it is the key under which the
  // statement goes back.
  return RowCursor(cache_, std::string(sql), stmt.release());
}

RowCursor::RowCursor(RowCursor&& other) noexcept
    : cache_(std::move(other.cache_)),
      sql_(std::move(other.sql_)),
      stmt_(std::exchange(other.stmt_, nullptr)) {}

RowCursor& RowCursor::operator=(RowCursor&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back under its own text before both are replaced.
    release();
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

RowCursor::~RowCursor() { release(); }

void RowCursor::release() {
  // Nothing is held after the end, a failure or a move, so a repeated release has no effect.
  if (stmt_ == nullptr) return;
  if (cache_) {
    cache_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Result<bool> RowCursor::step() {
  if (stmt_ == nullptr) return false;
  // Checked before the handle is used: closing the connection finalized it, and stepping it would
  // read freed memory. Clearing `stmt_` also keeps the destructor away from it.
  if (cache_ && cache_->closed()) {
    stmt_ = nullptr;  // finalized with the connection
    return fail("the state database is closed");
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  std::optional<Error> failed;
  // The error is copied out before `release()`, which resets the statement and clears `stmt_`,
  // needed here to find the connection. Later calls return false, also after a failure, so the
  // caller must act on the first one.
  if (rc != SQLITE_DONE) failed = sqlite_failure(sqlite3_db_handle(stmt_), rc);
  // Given back (reset) at the end, so a cursor read to its end holds no read lock.
  release();
  if (failed) return fail(std::move(*failed));
  return false;
}

const std::string_view kConnectionSettings = "PRAGMA temp_store = MEMORY;";

// For 2 rows of 3 columns the result is "(?, ?, ?), (?, ?, ?)", and the value at row r, column c
// (from 0) is parameter r * 3 + c + 1. Zero rows give an empty text, which is no valid list of
// values, so callers need at least one.
std::string value_rows(std::size_t rows, std::size_t columns) {
  std::string row = "(";
  for (std::size_t c = 0; c < columns; ++c) row += c == 0 ? "?" : ", ?";
  row += ')';
  std::string out;
  out.reserve(rows * (row.size() + 2));
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ", ";
    out += row;
  }
  return out;
}

Result<StateDb> open_state_db(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // `c_str()` below would end at an embedded NUL and open a different file than the one named.
  if (!is_valid_utf8(text) || text.find('\0') != std::string::npos) {
    return fail(db_error(DbError{.kind = DbError::Kind::InvalidPath, .path = text}));
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(text.c_str(), &raw, kStateDbOpenFlags, nullptr);
  // From here on the StateDb owns the handle, so every failure closes it.
  StateDb db(raw);
  // SQLite usually returns a handle even when opening fails. The message is read from it before
  // `db` goes out of scope and closes it.
  if (rc != SQLITE_OK) return fail(sqlite_failure(raw, rc));
  // Set before the batch, whose statements may already have to wait for another connection's lock.
  sqlite3_busy_timeout(raw, kStateDbBusyTimeoutMs);
  sqlite3_extended_result_codes(raw, 1);
  // SQLite reads the file at the first statement that needs it, so a file that is no database
  // typically passes the open and fails here.
  ZORV_TRY(run_batch(raw, kSchemaBatch));
  ZORV_TRY(run_batch(raw, kConnectionSettings));
  return db;
}

namespace {

// Whether the failure says the file is no database, or a damaged one.
bool is_damage(const Error& e) {
  const DbError* d = find_db_error(e);
  // The primary code is compared, so extended forms count too: 267 & 0xff is 11, SQLITE_CORRUPT.
  return d != nullptr && d->kind == DbError::Kind::Sqlite &&
         (d->code == SQLITE_NOTADB || d->code == SQLITE_CORRUPT);
}

}  // namespace

std::optional<std::string> state_db_damage(const std::filesystem::path& path) {
  std::error_code ec;
  // Tested first because opening would create a missing file. The status is that of the path
  // itself, so a link counts as present even when its target is gone; a path that can't be
  // examined gives no finding.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  // This is the full open, schema batch included, so the check can write to the file. The
  // connection is closed on return.
  Result<StateDb> db = open_state_db(path);
  if (!db) {
    if (is_damage(db.error())) return db.error().message();
    return std::nullopt;
  }
  Result<std::string> check =
      db->query_one("PRAGMA quick_check(1)", {}, [](const Row& row) { return row.text(0); });
  if (!check) {
    if (is_damage(check.error())) return check.error().message();
    return std::nullopt;
  }
  if (*check != "ok") return std::move(*check);
  return std::nullopt;
}

}  // namespace zorv
