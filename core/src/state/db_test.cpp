/*
 * Tests the SQLite wrapper and the mirror helpers against real database files, and pins down both
 * the schema text and what SQLite stores for it. Schema tests look at the file from outside:
 * `read_master` runs the sqlite3 tool, parses its JSON and compares the rows with
 * `kExpectedMaster`, so they don't lean on the wrapper they check. Tests on `StateDbTest` use the
 * fixture's open connection `db()` and its file `path()`; the `StateDbOpen` tests make their own
 * file in a `TempDir`, because what lies on disk before the open is the point. Expected failures
 * go through `detail_of`, which gets the `DbError` out of a general `Error`. Several tests close
 * the connection or take a second one, so the order of their steps matters.
 */
#include "state/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "model/json_read.h"
#include "state/mirror.h"
#include "state/test_db.h"

namespace zorv {
namespace {

using testing::run_sqlite3;
using testing::StateDbTest;
using testing::TempDir;
using K = DbError::Kind;

constexpr std::string_view kExpectedBatch = R"(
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

// One object of the schema. `sql` is empty for the indexes SQLite makes itself to back a PRIMARY
// KEY, such as `sqlite_autoindex_meta_1`, for which it stores NULL. The defaulted `==` compares
// the four fields, so an empty `sql` doesn't equal an empty text.
struct MasterRow {
  std::string type, name, table;
  std::optional<std::string> sql;
  bool operator==(const MasterRow&) const = default;
};

// GoogleTest finds this operator when a comparison fails and prints rows such as "index
// remote_path on remote: CREATE INDEX ..." instead of raw bytes. It has to stay in the same
// namespace as `MasterRow` to be found.
std::ostream& operator<<(std::ostream& os, const MasterRow& r) {
  return os << r.type << " " << r.name << " on " << r.table << ": " << r.sql.value_or("NULL");
}

// sqlite_master as a fresh state.db must hold it, in creation order. SQLite keeps each
// CREATE statement as written, less "IF NOT EXISTS" and the ";".
const std::vector<MasterRow> kExpectedMaster = {
    {"table", "meta", "meta", "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
    {"index", "sqlite_autoindex_meta_1", "meta", std::nullopt},
    {"table", "remote", "remote",
     "CREATE TABLE remote (\n  id TEXT PRIMARY KEY,\n  path TEXT NOT NULL,\n  kind TEXT NOT "
     "NULL,\n  size INTEGER NOT NULL,\n  mtime INTEGER NOT NULL,\n  etag TEXT NOT NULL,\n  hash "
     "TEXT\n)"},
    {"index", "sqlite_autoindex_remote_1", "remote", std::nullopt},
    {"index", "remote_path", "remote", "CREATE INDEX remote_path ON remote(path)"},
    {"table", "base", "base",
     "CREATE TABLE base (\n  pair TEXT NOT NULL,\n  rel TEXT NOT NULL,\n  kind TEXT NOT NULL,\n  "
     "item_id TEXT NOT NULL,\n  etag TEXT NOT NULL,\n  hash TEXT,\n  size INTEGER NOT NULL,\n  "
     "mtime INTEGER NOT NULL,\n  file_id TEXT,\n  conflict_id TEXT,\n  local_only INTEGER NOT NULL "
     "DEFAULT 0,\n  PRIMARY KEY (pair, rel)\n)"},
    {"index", "sqlite_autoindex_base_1", "base", std::nullopt},
    {"index", "base_item", "base", "CREATE INDEX base_item ON base(pair, item_id)"},
    {"index", "base_file", "base", "CREATE INDEX base_file ON base(pair, file_id)"},
    {"table", "problems", "problems",
     "CREATE TABLE problems (\n  pair TEXT NOT NULL,\n  rel TEXT NOT NULL,\n  reason TEXT NOT "
     "NULL,\n  at INTEGER NOT NULL,\n  PRIMARY KEY (pair, rel)\n)"},
    {"index", "sqlite_autoindex_problems_1", "problems", std::nullopt},
    {"table", "uploads", "uploads",
     "CREATE TABLE uploads (\n  pair TEXT NOT NULL,\n  rel TEXT NOT NULL,\n  upload_id TEXT NOT "
     "NULL,\n  hash TEXT NOT NULL,\n  size INTEGER NOT NULL,\n  PRIMARY KEY (pair, rel)\n)"},
    {"index", "sqlite_autoindex_uploads_1", "uploads", std::nullopt},
    {"table", "hashes", "hashes",
     "CREATE TABLE hashes (\n  pair TEXT NOT NULL,\n  rel TEXT NOT NULL,\n  size INTEGER NOT "
     "NULL,\n  mtime INTEGER NOT NULL,\n  hash TEXT NOT NULL,\n  PRIMARY KEY (pair, rel)\n)"},
    {"index", "sqlite_autoindex_hashes_1", "hashes", std::nullopt},
    {"index", "base_hash", "base", "CREATE INDEX base_hash ON base(hash) WHERE hash IS NOT NULL"},
    {"index", "hashes_hash", "hashes", "CREATE INDEX hashes_hash ON hashes(hash)"},
};

// sqlite_master of the file as the sqlite3 tool reads it, in rowid order.
std::vector<MasterRow> read_master(const std::filesystem::path& db) {
  // Ordering by rowid gives creation order here, which lets the caller compare whole lists instead
  // of searching for names. With "-json" the tool writes an array of objects keyed by column name,
  // so line breaks inside a CREATE statement arrive escaped and can't be taken for row ends.
  std::optional<std::string> out = run_sqlite3(
      db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid", "-json");
  // A failed tool run gives an empty list, which can't equal `kExpectedMaster`, so the caller's
  // comparison still fails.
  if (!out) return {};
  Result<json::Value> v = json::parse(*out);
  // The streamed part runs just when the check fails, so `v.error()` isn't touched while `v` holds
  // a value. The check doesn't end the function, hence the separate return below before `v` is
  // read.
  EXPECT_TRUE(v) << v.error().text() << "\n" << *out;
  std::vector<MasterRow> rows;
  if (!v) return rows;
  for (const json::Value& item : v->items) {
    const json::Value* sql = item.find("sql");
    // The values fill `MasterRow` by position: type, name, table, sql. A JSON null and a missing
    // key both become an empty `sql`.
    rows.push_back({item.find("type")->text, item.find("name")->text, item.find("tbl_name")->text,
                    sql && !sql->is_null() ? std::optional<std::string>(sql->text) : std::nullopt});
  }
  return rows;
}

// Finds the database detail in an error, and records a test failure if there is none. The fallback
// is static so that a reference can be returned in that case too; its code of -1 matches no code
// the tests expect. The result may refer into `e`, so callers keep the failed Result in a variable
// while they read it.
const DbError& detail_of(const Error& e) {
  static const DbError none{.kind = K::Sqlite, .code = -1};
  const DbError* d = find_db_error(e);
  EXPECT_NE(d, nullptr) << e.text();
  return d ? *d : none;
}

TEST(StateDbSchema, BatchTextIsExact) { EXPECT_EQ(kSchemaBatch, kExpectedBatch); }

TEST_F(StateDbTest, NewFileHasExactlyTheSchema) {
  EXPECT_EQ(read_master(path()), kExpectedMaster);
  // WAL mode is recorded in the database file, so a separate process sees it too. The settings in
  // the next test belong to a connection and have to be asked for through `db()`.
  EXPECT_EQ(run_sqlite3(path(), "PRAGMA journal_mode"), "wal\n");
}

TEST_F(StateDbTest, ConnectionSettings) {
  auto pragma = [&](const char* sql) {
    Result<int64_t> v = db().query_one(sql, {}, [](const Row& r) { return r.int64(0); });
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : -1;
  };
  EXPECT_EQ(pragma("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(pragma("PRAGMA temp_store"), 2);  // MEMORY: statement journals stay in memory
  Result<std::string> mode =
      db().query_one("PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); });
  EXPECT_EQ(mode.value_or(""), "wal");
}

TEST_F(StateDbTest, ReopenKeepsRowsAndSchema) {
  ASSERT_TRUE(set_meta(db(), "cursor", "c-1"));
  ASSERT_TRUE(upsert_base(db(), "p1", testing::file_row("a.txt", "i1")));
  // Closed first, so that the values read below come from the file through a new connection. The
  // unchanged schema at the end shows that a second open adds nothing twice.
  db().close();
  Result<StateDb> again = open_state_db(path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(get_meta(*again, "cursor"), "c-1");
  EXPECT_EQ(base_row(*again, "p1", "a.txt"), testing::file_row("a.txt", "i1"));
  EXPECT_EQ(read_master(path()), kExpectedMaster);
}

TEST(StateDbOpen, AddsMissingTablesAndKeepsTheRest) {
  TempDir dir;
  std::filesystem::path p = dir.path() / "state.db";
  // The tool creates the file with just `meta`, worded exactly as SQLite would keep it from the
  // schema script. As `IF NOT EXISTS` leaves a present table alone, other wording would stay and
  // fail the comparison below. `meta` is also the first table of the script, so the ones added on
  // open still land in the expected order.
  ASSERT_TRUE(run_sqlite3(p,
                          "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                          "INSERT INTO meta VALUES ('cursor', 'kept');"));
  Result<StateDb> db = open_state_db(p);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(get_meta(*db, "cursor"), "kept");
  EXPECT_EQ(read_master(p), kExpectedMaster);
}

TEST(StateDbOpen, DeletedFilesGiveAnEmptyDatabase) {
  TempDir dir;
  std::filesystem::path p = dir.path() / "state.db";
  {
    // The block ends this connection's life before its files are removed; the name is used again
    // for the second open.
    Result<StateDb> db = open_state_db(p);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(set_meta(*db, "cursor", "old"));
  }
  // The WAL and its index go along with the main file, since they belong to the database that is
  // being deleted. SQLite may have removed them on close already; `remove` just returns false for
  // a missing file.
  for (const char* name : {"state.db", "state.db-wal", "state.db-shm"}) {
    std::filesystem::remove(dir.path() / name);
  }
  Result<StateDb> db = open_state_db(p);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(get_meta(*db, "cursor"), std::nullopt);
  EXPECT_EQ(read_master(p), kExpectedMaster);
}

TEST(StateDbOpen, Failures) {
  TempDir dir;
  std::filesystem::path garbage = dir.path() / "garbage.db";
  // The temporary stream closes at the end of the statement, so all 8192 bytes are written before
  // the open. They don't start with the SQLite header, which is what gives `SQLITE_NOTADB`.
  std::ofstream(garbage) << std::string(8192, 'x');
  struct Case {
    std::string name;
    std::filesystem::path path;
    K kind;
    int code;  // the primary SQLite code, for SQLite failures
  };
  // The two bad paths carry code 0 because the failure isn't SQLite's. In the NUL case the length
  // 7 counts "/a", the NUL and "b.db"; without it the text would end at "/a" and be an ordinary
  // path.
  const Case cases[] = {
      {"invalid UTF-8", dir.path() / "st\xff\xfe.db", K::InvalidPath, 0},
      {"NUL byte", std::filesystem::path(dir.path().string() + std::string("/a\0b.db", 7)),
       K::InvalidPath, 0},
      {"missing folder", dir.path() / "missing" / "state.db", K::Sqlite, SQLITE_CANTOPEN},
      {"not a database", garbage, K::Sqlite, SQLITE_NOTADB},
  };
  for (const Case& c : cases) {
    Result<StateDb> db = open_state_db(c.path);
    // Ends the test at once if an open succeeds, since there would be no error to read below.
    ASSERT_FALSE(db) << c.name;
    const DbError& d = detail_of(db.error());
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.code, c.code) << c.name << ": " << db.error().text();
  }
  // A failed open must not leave the missing parent folder behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST_F(StateDbTest, ExecuteCountsChangedRows) {
  const char* insert = "INSERT INTO meta (key, value) VALUES (?1, ?2)";
  // `value_or(-1)` keeps a failed statement apart from one that changed no row, which is a success
  // with 0. With rows a and b present, the UPDATE without a condition counts 2.
  EXPECT_EQ(db().execute(insert, {"a", "1"}).value_or(-1), 1);
  EXPECT_EQ(db().execute(insert, {"b", "1"}).value_or(-1), 1);
  EXPECT_EQ(db().execute("UPDATE meta SET value = '2' WHERE key = 'none'").value_or(-1), 0);
  EXPECT_EQ(db().execute("UPDATE meta SET value = ?1", {"2"}).value_or(-1), 2);
  EXPECT_EQ(db().execute("DELETE FROM meta WHERE key = ?1", {"a"}).value_or(-1), 1);
}

// The DELETE statements in the cases would remove the row k if they got as far as running, so
// finding "v" after each case shows the refusal came first. For the two statements this means that
// not even the first, which is valid by itself, was run.
TEST_F(StateDbTest, RefusedStatementsChangeNothing) {
  ASSERT_TRUE(set_meta(db(), "k", "v"));
  struct Case {
    std::string name, sql;
    std::vector<std::string> params;
    K kind;
  };
  const Case cases[] = {
      {"too few values", "DELETE FROM meta WHERE key = ?1 OR value = ?2", {"k"}, K::ParamCount},
      {"too many values", "DELETE FROM meta WHERE key = ?1", {"k", "v"}, K::ParamCount},
      {"no values", "DELETE FROM meta WHERE key = ?1", {}, K::ParamCount},
      {"two statements",
       "DELETE FROM meta WHERE key = ?1; DELETE FROM meta",
       {"k"},
       K::NotOneStatement},
      {"no statement", " -- nothing\n", {}, K::NotOneStatement},
      {"a query", "SELECT key FROM meta", {}, K::ReturnedRows},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = [&] {
      // `execute` gets its values as a braced list, whose length is fixed when compiled, so each
      // count needs its own call. The last branch passes exactly two; a case with three values
      // would need another branch.
      switch (c.params.size()) {
        case 0:
          return db().execute(c.sql);
        case 1:
          return db().execute(c.sql, {c.params[0]});
        default:
          return db().execute(c.sql, {c.params[0], c.params[1]});
      }
    }();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(detail_of(r.error()).kind, c.kind) << c.name << ": " << r.error().text();
    EXPECT_EQ(get_meta(db(), "k"), "v") << c.name;
  }
  Result<int64_t> mismatch = db().execute("DELETE FROM meta WHERE key = ?1 OR value = ?2", {"k"});
  const DbError& d = detail_of(mismatch.error());
  // The error carries both counts: the SQL uses ?1 and ?2, so 2 are expected, and 1 was given.
  EXPECT_EQ(d.expected, 2);
  EXPECT_EQ(d.given, 1);
  // A query is checked the same way before it runs.
  Result<std::string> q = db().query_one("SELECT value FROM meta WHERE key = ?1", {"k", "x"},
                                         [](const Row& r) { return r.text(0); });
  ASSERT_FALSE(q);
  EXPECT_EQ(detail_of(q.error()).kind, K::ParamCount);
  // A trailing ";" and comment make no second statement.
  EXPECT_EQ(db().execute("DELETE FROM meta WHERE key = ?1; -- done\n", {"k"}).value_or(-1), 1);
}

TEST_F(StateDbTest, SqliteFailuresCarryExtendedCodes) {
  ASSERT_TRUE(set_meta(db(), "k", "v"));
  Result<int64_t> dup = db().execute("INSERT INTO meta (key, value) VALUES ('k', 'w')");
  ASSERT_FALSE(dup);
  const DbError& d = detail_of(dup.error());
  EXPECT_EQ(d.kind, K::Sqlite);
  EXPECT_EQ(d.code, SQLITE_CONSTRAINT);
  // The extended code keeps the primary one in its low byte: 1555 is 6 * 256 + 19, and 19 is
  // `SQLITE_CONSTRAINT`. SQLite words the message as a UNIQUE failure for a primary key too, so
  // the code is what tells them apart.
  EXPECT_EQ(d.extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: meta.key");

  // This one fails while the SQL is being prepared, before it could run, and still has to arrive
  // as the same kind of error with SQLite's own message.
  Result<int64_t> bad = db().execute("DELETE FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(detail_of(bad.error()).code, SQLITE_ERROR);
  EXPECT_EQ(bad.error().message(), "no such table: no_such_table");
}

TEST_F(StateDbTest, ParametersBindAsTheirKinds) {
  // Lets SQLite itself report what was bound: `typeof` gives the storage class and `quote` the
  // value as an SQL literal, so "it's" comes back with its quote doubled. ?1 stands there twice
  // but is one parameter.
  auto type_of = [&](Param p) {
    Result<std::string> t = db().query_one("SELECT typeof(?1) || ':' || quote(?1)", {p},
                                           [](const Row& r) { return r.text(0); });
    EXPECT_TRUE(t) << t.error().text();
    return t.value_or("");
  };
  const std::optional<std::string> absent, present = "x";
  EXPECT_EQ(type_of(std::string_view()), "text:''");  // an empty view is text, not NULL
  EXPECT_EQ(type_of("it's"), "text:'it''s'");
  EXPECT_EQ(type_of(absent), "null:NULL");
  EXPECT_EQ(type_of(present), "text:'x'");
  EXPECT_EQ(type_of(std::nullopt), "null:NULL");
  // SQLite has no boolean storage class, so true and false are bound as the integers 1 and 0.
  EXPECT_EQ(type_of(true), "integer:1");
  EXPECT_EQ(type_of(false), "integer:0");
  EXPECT_EQ(type_of(INT64_MIN), "integer:-9223372036854775808");
  EXPECT_EQ(type_of(int64_t{42}), "integer:42");
}

TEST_F(StateDbTest, RowReaders) {
  // One row with a column of each kind the readers must tell apart; by index they are 0 to 3 in
  // this order.
  const char* sql = "SELECT 'x' AS t, 5 AS i, NULL AS n, 1.5 AS r";
  struct Case {
    std::string name;
    std::function<Result<std::string>(const Row&)> read;
    // The cases leave it as {} when a failure is expected, and then `kind` and `found` are checked
    // instead. For an unknown column `found` stays empty, as there is no value whose type could be
    // named.
    std::optional<std::string> value;  // nothing: the read fails
    K kind = K::ColumnType;
    std::string found = {};
  };
  // Turns a Result of another type into one of text so that it fits `Case::read`. It passes an
  // error on and replaces a value with "ok", so the integer cases check that the read works, not
  // which number it gives.
  auto str = [](auto r) -> Result<std::string> {
    if (!r) return tl::unexpected(r.error());
    return std::string("ok");
  };
  // The readers don't convert: SQLite's own integer access would cut 1.5 down to 1, while `int64`
  // has to fail on it and name the type it found.
  const Case cases[] = {
      {"text by index", [](const Row& r) { return r.text(0); }, "x"},
      {"text by name", [](const Row& r) { return r.text("t"); }, "x"},
      {"integer by name", [&](const Row& r) { return str(r.int64("i")); }, "ok"},
      {"integer from text",
       [&](const Row& r) { return str(r.int64(0)); },
       {},
       K::ColumnType,
       "text"},
      {"text from integer", [](const Row& r) { return r.text(1); }, {}, K::ColumnType, "integer"},
      {"text from NULL", [](const Row& r) { return r.text("n"); }, {}, K::ColumnType, "null"},
      {"integer from real",
       [&](const Row& r) { return str(r.int64("r")); },
       {},
       K::ColumnType,
       "real"},
      {"optional text from NULL",
       [](const Row& r) -> Result<std::string> {
         // Column 2 is the same NULL that `text("n")` refuses above; `opt_text` takes it as a
         // valid absence, so the result is "none" and not an error.
         ZORV_ASSIGN_OR_RETURN(auto v, r.opt_text(2));
         return v ? "some" : "none";
       },
       "none"},
      {"unknown name", [](const Row& r) { return r.text("nope"); }, {}, K::UnknownColumn},
  };
  for (const Case& c : cases) {
    Result<std::string> v = db().query_one(sql, {}, c.read);
    if (c.value) {
      // "<failed>" is no case's expected value, so a failed read can't pass as a match.
      EXPECT_EQ(v.value_or("<failed>"), *c.value) << c.name;
      continue;
    }
    ASSERT_FALSE(v) << c.name;
    const DbError& d = detail_of(v.error());
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.found, c.found) << c.name;
  }
}

TEST_F(StateDbTest, QueriesReadRowsInOrderAndStopAtTheFirstFailure) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(set_meta(db(), k, k));
  auto key = [](const Row& r) { return r.text(0); };
  EXPECT_EQ(db().query_all("SELECT key FROM meta ORDER BY key DESC", {}, key),
            (std::vector<std::string>{"c", "b", "a"}));
  // No match is a normal, empty result for `query_all`. For `query_one` it is an error, which
  // `is_no_row` tells apart from real failures; with several matches it gives the first.
  EXPECT_EQ(db().query_all("SELECT key FROM meta WHERE key > 'z'", {}, key),
            std::vector<std::string>{});
  EXPECT_EQ(db().query_one("SELECT key FROM meta ORDER BY key", {}, key).value_or(""), "a");

  Result<std::string> none = db().query_one("SELECT key FROM meta WHERE key = 'z'", {}, key);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is_no_row(none.error()));
  EXPECT_EQ(none.error().message(), "no row");

  // Row a yields 1, row b yields the text 'x', which `int64` refuses. The callback has then run
  // twice, and row c is never handed to it.
  int calls = 0;
  Result<std::vector<int64_t>> failed = db().query_all(
      "SELECT CASE key WHEN 'b' THEN 'x' ELSE 1 END FROM meta ORDER BY key", {}, [&](const Row& r) {
        ++calls;
        return r.int64(0);
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(detail_of(failed.error()).kind, K::ColumnType);
  EXPECT_EQ(calls, 2);
}

// Statements are kept for their next run: each run starts from the first row with its own
// parameters, a run inside a run of the same text (from its row callback, or beside an
// open cursor) gets a statement of its own, a failure doesn't stick to the next run, and
// a cursor may outlive the connection's close.
TEST_F(StateDbTest, AStatementRunsAgainFromTheStart) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(set_meta(db(), k, k));
  auto key = [](const Row& r) { return r.text(0); };
  // The same text is used for the runs below on purpose, since the tests are about runs that share
  // a statement text.
  const std::string_view keys = "SELECT key FROM meta WHERE key >= ?1 ORDER BY key";
  EXPECT_EQ(db().query_one(keys, {"b"}, key).value_or(""), "b");  // stopped after one row
  // The run before stopped at b with c still unread. Starting at a again shows that neither its
  // position nor its parameter is left over.
  EXPECT_EQ(db().query_all(keys, {"a"}, key), (std::vector<std::string>{"a", "b", "c"}));

  std::vector<std::string> pairs;
  // The outer run visits b and c, and each time the inner one reads a, b and c, which gives "b3"
  // and "c3". If both shared one statement, the inner run would rewind and rebind the outer one in
  // the middle of its rows.
  ASSERT_TRUE(db().query_each(keys, {"b"}, [&](const Row& outer) -> Result<Next> {
    ZORV_ASSIGN_OR_RETURN(std::vector<std::string> inner, db().query_all(keys, {"a"}, key));
    pairs.push_back(outer.text(0).value_or("") + std::to_string(inner.size()));
    return Next::More;
  }));
  EXPECT_EQ(pairs, (std::vector<std::string>{"b3", "c3"}));

  // Opened but not stepped yet, so the query in between runs while the cursor waits. The cursor
  // must still give c, its own parameter, and not b.
  Result<RowCursor> open = db().open_cursor(keys, {"c"});
  ASSERT_TRUE(open);
  EXPECT_EQ(db().query_all(keys, {"b"}, key), (std::vector<std::string>{"b", "c"}));
  ASSERT_EQ(open->step().value_or(false), true);
  EXPECT_EQ(open->row().text(0).value_or(""), "c");

  const std::string_view insert = "INSERT INTO meta (key, value) VALUES (?1, ?2)";
  EXPECT_FALSE(db().execute(insert, {"a", "again"}));  // the key is taken
  // Same text as the failed insert just before; neither its error nor its values may carry over.
  EXPECT_EQ(db().execute(insert, {"d", "d"}).value_or(0), 1);
  EXPECT_FALSE(db().execute(insert, {"d"}));  // one parameter short, whatever ran before

  // A kept statement reads a table changed since it was first prepared.
  ASSERT_TRUE(db().execute("ALTER TABLE meta ADD COLUMN extra TEXT DEFAULT 'x'"));
  EXPECT_EQ(db().query_one("SELECT * FROM meta WHERE key = ?1", {"a"},
                           [](const Row& r) { return r.text("extra"); })
                .value_or(""),
            "x");

  db().close();
  // Stepping a cursor after the close has to report an error, not touch the finalized statement.
  EXPECT_FALSE(open->step());  // the connection finalized it
}

TEST_F(StateDbTest, ABatchIsDurableTogetherOrNotAtAll) {
  // Committed: every row of it, seen by another connection only after the commit.
  ASSERT_TRUE(db().begin());
  EXPECT_TRUE(db().in_transaction());
  ASSERT_TRUE(upsert_base(db(), "p1", testing::file_row("a.txt", "i1")));
  ASSERT_TRUE(upsert_base(db(), "p1", testing::file_row("b.txt", "i2")));
  // The connection sees its own rows before the commit. The tool, as another connection, still
  // counts 0: in WAL mode a reader isn't held up by the open write and sees the last committed
  // state.
  EXPECT_EQ(base_row(db(), "p1", "a.txt"), testing::file_row("a.txt", "i1"));
  EXPECT_EQ(run_sqlite3(path(), "SELECT count(*) FROM base"), "0\n");
  // The refused second `begin` must leave the open transaction as it is; the commit after it still
  // brings in both rows.
  EXPECT_FALSE(db().begin());  // one at a time
  ASSERT_TRUE(db().commit());
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(run_sqlite3(path(), "SELECT count(*) FROM base"), "2\n");

  // Cut off before its commit: none of it.
  ASSERT_TRUE(db().begin());
  ASSERT_TRUE(upsert_base(db(), "p1", testing::file_row("c.txt", "i3")));
  // Closing with the transaction open stands in for a process that stops halfway. c.txt is gone on
  // the next open, while b.txt from the committed batch is still there.
  db().close();
  Result<StateDb> again = open_state_db(path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(base_row(*again, "p1", "c.txt"));
  EXPECT_TRUE(base_row(*again, "p1", "b.txt"));
  EXPECT_FALSE(again->commit());  // nothing open
  EXPECT_FALSE(again->in_transaction());
}

TEST_F(StateDbTest, WaitsForAnotherConnectionsLock) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  // Taken before the thread starts, so the lock is already held when `set_meta` is called. The
  // thread frees it after 100 ms, well within the 5000 ms busy timeout that `ConnectionSettings`
  // checks; without that timeout the write would fail at once with a busy error.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  Result<void> r = set_meta(db(), "k", "v");
  // The thread uses `other`, so it has to finish before the handle is closed. Destroying a thread
  // that was not joined would also end the whole test program.
  release.join();
  sqlite3_close(other);
  EXPECT_TRUE(r) << r.error().text();
}

}  // namespace
}  // namespace zorv
