/*
 * Runs the mirror and `meta` functions against the database of the StateDbTest fixture. Most
 * writes are judged by reading the `remote` table back with plain SQL, so a wrong lookup cannot
 * hide a wrong write. Table-driven tests put a known set of rows in place with upsert_remote
 * before the call under test, and the bulk write is compared with a second database given the same
 * entries one by one. Some tests insert rows by raw SQL or drop the tables, to reach stored values
 * and failures that the functions themselves would not produce.
 */
#include "state/mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "model/rel.h"
#include "state/test_db.h"

namespace zorv {
namespace {

using MirrorTest = testing::StateDbTest;

// Fills in the fields a test does not care about from the ones it gives: id "A" gets the etag
// "e-A", and a folder gets size and mtime 0 where a file gets 7 and 1700000000000.
// RowsUnderAFolder compares a whole row with these values, so changing them here breaks it.
Entry item(std::string id, std::string path, EntryKind kind = EntryKind::File) {
  Entry e;
  e.id = std::move(id);
  e.path = std::move(path);
  e.name = std::string(name_of_rel(e.path));
  e.kind = kind;
  e.size = kind == EntryKind::Dir ? 0 : 7;
  e.mtime = kind == EntryKind::Dir ? 0 : 1700000000000;
  e.etag = "e-" + e.id;
  return e;
}
Entry folder(std::string id, std::string path) {
  return item(std::move(id), std::move(path), EntryKind::Dir);
}

// The whole mirror as id -> path.
std::map<std::string, std::string> paths(StateDb& db) {
  std::map<std::string, std::string> out;
  Result<std::vector<std::pair<std::string, std::string>>> rows =
      db.query_all("SELECT id, path FROM remote", {},
                   [](const Row& r) -> Result<std::pair<std::string, std::string>> {
                     ZORV_ASSIGN_OR_RETURN(std::string id, r.text(0));
                     ZORV_ASSIGN_OR_RETURN(std::string path, r.text(1));
                     return std::pair{id, path};
                   });
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. A
  // failed query marks the test as failed and yields an empty map.
  EXPECT_TRUE(rows) << rows.error().text();
  if (rows) out.insert(rows->begin(), rows->end());
  return out;
}

// The value of a result that gives an optional path; "<failed: ...>" for a failure.
std::optional<std::string> got(const Result<std::optional<std::string>>& r) {
  // The failure becomes text so that a comparison with the expected path, or with nothing, fails
  // and prints the reason.
  if (!r) return "<failed: " + r.error().text() + ">";
  return *r;
}

// Returns void so that ASSERT works in it. A failed ASSERT leaves this function only: the calling
// test goes on with the entries written so far.
void upsert_all(StateDb& db, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    Result<std::optional<std::string>> r = upsert_remote(db, e);
    ASSERT_TRUE(r) << e.path << ": " << r.error().text();
  }
}

TEST_F(MirrorTest, UpsertInsertsThenReplacesAndReportsTheOldPath) {
  Entry a = item("A", "/Docs/a.txt");
  a.hash = std::string(64, 'f');
  a.size = UINT64_MAX;  // kept as the same 64 bits
  a.mtime = -5;
  a.parent_id = "P";

  EXPECT_EQ(got(upsert_remote(db(), a)), std::optional<std::string>());
  // The old path comes back even though it has not changed: the result tells a known item from a
  // new one, not a moved item from one that stayed.
  EXPECT_EQ(got(upsert_remote(db(), a)), std::optional<std::string>("/Docs/a.txt"));
  EXPECT_EQ(paths(db()), (std::map<std::string, std::string>{{"A", "/Docs/a.txt"}}));

  Entry back = a;
  back.parent_id.reset();  // not stored
  EXPECT_EQ(remote_by_id(db(), "A"), back);
  EXPECT_EQ(remote_by_path(db(), "/Docs/a.txt"), back);

  Entry changed = a;
  changed.etag = "e2";
  // An entry without a hash has to overwrite the stored hash with NULL; keeping the old one would
  // pair it with the new etag and size.
  changed.hash.reset();
  changed.size = 3;
  ASSERT_TRUE(upsert_remote(db(), changed));
  std::optional<Entry> now = remote_by_id(db(), "A");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->etag, "e2");
  EXPECT_EQ(now->hash, std::nullopt);
  EXPECT_EQ(now->size, 3u);
  EXPECT_EQ(remote_by_id(db(), "nope"), std::nullopt);
  // "/Docs" occurs only as the start of A's path. A lookup by path needs a row at exactly that
  // path and does not infer folders from their children.
  EXPECT_EQ(remote_by_path(db(), "/Docs"), std::nullopt);
}

TEST_F(MirrorTest, NamesComeFromThePath) {
  // The name is what follows the last slash: a path that ends in a slash has an empty name, and a
  // path without one is its own name.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c.txt", "c.txt"}, {"/", ""}, {"noslash", "noslash"}, {"/a/", ""}};
  int n = 0;
  for (const auto& [path, name] : cases) {
    std::string id = "i" + std::to_string(n++);
    Entry e = item(id, path);
    // A name that disagrees with the path shows that the one read back is derived from the path
    // and not taken from the entry.
    e.name = "ignored";
    ASSERT_TRUE(upsert_remote(db(), e));
    std::optional<Entry> back = remote_by_id(db(), id);
    ASSERT_TRUE(back) << path;
    EXPECT_EQ(back->name, name) << path;
    EXPECT_EQ(back->parent_id, std::nullopt);
  }
}

TEST_F(MirrorTest, AnotherItemAtThePathGivesWayButNotItsChildren) {
  // B takes the path of folder A, so A's row goes. A1 stays at "/x/a" although B is a file: taking
  // over a path is not a removal of the sub-tree.
  upsert_all(db(), {folder("A", "/x"), item("A1", "/x/a")});
  ASSERT_TRUE(upsert_remote(db(), item("B", "/x")));
  EXPECT_EQ(paths(db()), (std::map<std::string, std::string>{{"A1", "/x/a"}, {"B", "/x"}}));
}

TEST_F(MirrorTest, MovesCarryTheSubtreeOfAFolderOnly) {
  struct Case {
    std::string name;
    Entry before, after;
    std::map<std::string, std::string> expected;
  };
  // "/xa" and "/xa/1" begin with the same letters as "/x" but are not under it. They must stay
  // where they are in each case, which catches a prefix match that forgets the slash.
  const std::vector<Entry> others = {item("A", "/x/a"), item("B", "/x/a/b"), item("XA", "/xa"),
                                     item("XA1", "/xa/1")};
  const Case cases[] = {
      {"folder renamed",
       folder("X", "/x"),
       folder("X", "/y"),
       {{"X", "/y"}, {"A", "/y/a"}, {"B", "/y/a/b"}, {"XA", "/xa"}, {"XA1", "/xa/1"}}},
      {"file renamed",
       item("X", "/x"),
       item("X", "/y"),
       {{"X", "/y"}, {"A", "/x/a"}, {"B", "/x/a/b"}, {"XA", "/xa"}, {"XA1", "/xa/1"}}},
      {"the old kind decides: was a folder",
       folder("X", "/x"),
       item("X", "/y"),
       {{"X", "/y"}, {"A", "/y/a"}, {"B", "/y/a/b"}, {"XA", "/xa"}, {"XA1", "/xa/1"}}},
      {"the old kind decides: was a file",
       item("X", "/x"),
       folder("X", "/y"),
       {{"X", "/y"}, {"A", "/x/a"}, {"B", "/x/a/b"}, {"XA", "/xa"}, {"XA1", "/xa/1"}}},
      {"folder unchanged",
       folder("X", "/x"),
       folder("X", "/x"),
       {{"X", "/x"}, {"A", "/x/a"}, {"B", "/x/a/b"}, {"XA", "/xa"}, {"XA1", "/xa/1"}}},
      // The server reports the folder inside what the mirror still has as its own
      // sub-tree: the row at the new path is a descendant and moves along, not away.
      {"folder reported inside its own sub-tree",
       folder("X", "/x"),
       folder("X", "/x/a"),
       {{"X", "/x/a"}, {"A", "/x/a/a"}, {"B", "/x/a/a/b"}, {"XA", "/xa"}, {"XA1", "/xa/1"}}},
      {"folder moved up onto its parent's path",
       folder("X", "/x/a/b"),
       folder("X", "/x/a"),
       {{"X", "/x/a"}, {"XA", "/xa"}, {"XA1", "/xa/1"}}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty mirror, since the rows moved by the case before would
    // otherwise take part.
    ASSERT_TRUE(clear_remote(db()));
    std::vector<Entry> start = {c.before};
    for (const Entry& e : others) {
      // Leaves out the row that shares the moving item's starting path, because writing it would
      // remove that item again. In the last case X starts at "/x/a/b", so B is not written; X then
      // moves to "/x/a" and displaces A, which leaves X, XA and XA1.
      if (e.path != c.before.path) start.push_back(e);
    }
    upsert_all(db(), start);
    EXPECT_EQ(got(upsert_remote(db(), c.after)), std::optional<std::string>(c.before.path))
        << c.name;
    EXPECT_EQ(paths(db()), c.expected) << c.name;
  }
}

// Every mirror row, as the table holds them, by id.
std::vector<Entry> all_rows(StateDb& db) {
  // Sorted by id so that the lists of two databases can be compared element by element. The name
  // is not filled in, as it is no column of the table.
  Result<std::vector<Entry>> rows =
      db.query_all("SELECT id, path, kind, size, mtime, etag, hash FROM remote ORDER BY id", {},
                   [](const Row& r) -> Result<Entry> {
                     Entry e;
                     ZORV_ASSIGN_OR_RETURN(e.id, r.text(0));
                     ZORV_ASSIGN_OR_RETURN(e.path, r.text(1));
                     ZORV_ASSIGN_OR_RETURN(std::string kind, r.text(2));
                     e.kind = kind_from_db(kind);
                     ZORV_ASSIGN_OR_RETURN(int64_t size, r.int64(3));
                     // Undoes the signed storage of the size: 2^63 is held as the lowest int64_t,
                     // and the cast back to unsigned gives 2^63 again.
                     e.size = static_cast<uint64_t>(size);
                     ZORV_ASSIGN_OR_RETURN(e.mtime, r.int64(4));
                     ZORV_ASSIGN_OR_RETURN(e.etag, r.text(5));
                     ZORV_ASSIGN_OR_RETURN(e.hash, r.opt_text(6));
                     return e;
                   });
  EXPECT_TRUE(rows) << rows.error().text();
  return rows ? std::move(*rows) : std::vector<Entry>();
}

TEST_F(MirrorTest, ManyEntriesAtOnceAreTheRowsWrittenOneByOne) {
  // Declared before the database that lives in it: locals are destroyed in reverse order, so the
  // database goes first and the directory after it.
  testing::TempDir other_dir;
  StateDb one_by_one = testing::open_other_db(other_dir);
  const std::vector<Entry> before = {folder("D", "/d"),      item("K", "/d/kept"),
                                     item("G", "/d/gives"),  item("M", "/d/moves"),
                                     folder("F", "/folder"), item("U", "/folder/under")};
  // 600 new files (three statements' worth), and entries that meet the rows before: an
  // item whose path another item takes, a file that moves, a file given a new size.
  std::vector<Entry> entries;
  for (int i = 0; i < 600; ++i)
    entries.push_back(item("N" + std::to_string(i), "/d/n" + std::to_string(i)));
  Entry bigger = item("K", "/d/kept");
  bigger.size = uint64_t{1} << 63;  // stored as the signed integer of the same bits
  bigger.hash = std::string(64, 'b');
  // Placed in the middle of the new files, so that the entries which meet existing rows share a
  // statement with plain inserts. T takes the path of G, whose row must go; M changes its path; K
  // keeps its path and gets a new size and hash.
  entries.insert(entries.begin() + 300, {item("T", "/d/gives"), item("M", "/d/moved"), bigger});
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {
      {"distinct ids and paths", entries},
      {"a folder that moves carries its sub-tree",
       {item("X", "/x"), folder("F", "/elsewhere"), item("Y", "/y")}},
      {"an id twice", {item("X", "/x"), item("X", "/y")}},
      {"a path twice", {item("X", "/x"), item("Y", "/x")}},
      {"no entry", {}},
  };
  // The one-by-one database defines the right answer, also where order matters: with an id twice,
  // X ends at "/y", and with a path twice, only Y is left at "/x".
  for (const Case& c : cases) {
    for (StateDb* db : {&db(), &one_by_one}) {
      ASSERT_TRUE(db->execute("DELETE FROM remote"));
      upsert_all(*db, before);
    }
    // The bulk write runs inside a transaction that the test opens and commits, while the writes
    // to the other database run without one. The rows must come out the same.
    ASSERT_TRUE(db().begin());
    Result<void> all = upsert_remote_rows(db(), c.entries);
    ASSERT_TRUE(all) << c.what << ": " << all.error().text();
    ASSERT_TRUE(db().commit());
    upsert_all(one_by_one, c.entries);
    EXPECT_EQ(all_rows(db()), all_rows(one_by_one)) << c.what;
  }

  // The last case wrote no entry, so the table holds the rows of `before` again, with F and U at
  // their first paths. The unknown id is left out of the result and is not an error.
  const std::vector<std::string> ids = {"D", "nope", "U"};
  Result<std::vector<Entry>> found = remote_rows_by_id(db(), ids);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 2u);
  // The rows come in no promised order, so they are sorted before being checked by position.
  std::sort(found->begin(), found->end(),
            [](const Entry& a, const Entry& b) { return a.id < b.id; });
  EXPECT_EQ((*found)[0].path, "/d");
  EXPECT_EQ((*found)[1].path, "/folder/under");
  EXPECT_EQ((*found)[1].name, "under");
}

TEST_F(MirrorTest, MoveSubtreeWithAnEmptyOldPathMovesNothing) {
  upsert_all(db(), {item("A", "/a"), item("B", "/a/b")});
  ASSERT_TRUE(move_remote_subtree(db(), "", "/z"));
  EXPECT_EQ(paths(db()), (std::map<std::string, std::string>{{"A", "/a"}, {"B", "/a/b"}}));
  // The same rows with a real old path: B goes from "/a/b" to "/z" plus "/b", while A, at the old
  // path itself, stays.
  ASSERT_TRUE(move_remote_subtree(db(), "/a", "/z"));
  EXPECT_EQ(paths(db()), (std::map<std::string, std::string>{{"A", "/a"}, {"B", "/z/b"}}));
}

TEST_F(MirrorTest, RowsUnderAFolder) {
  // "/Docs2" tests the boundary after the folder's name, "/" is a row above the folders asked for,
  // and UP has a ".." piece that must come through unchanged.
  upsert_all(db(), {folder("D", "/Docs"), item("A", "/Docs/a"), folder("S", "/Docs/sub"),
                    item("S1", "/Docs/sub/1"), item("D2", "/Docs2"), item("D2A", "/Docs2/a"),
                    item("UP", "/Docs/../etc/passwd"), item("R", "/")});
  struct Case {
    std::string folder, prefix;
    std::map<std::string, std::string> rels;  // id -> rel
  };
  // A slash at the end of the folder makes no difference to the rels. A prefix counts in whole
  // pieces: "sub" finds the folder and its child, while "su" finds nothing.
  const Case cases[] = {
      {"/Docs",
       "",
       {{"D", ""}, {"A", "a"}, {"S", "sub"}, {"S1", "sub/1"}, {"UP", "../etc/passwd"}}},
      {"/Docs/",
       "",
       {{"D", ""}, {"A", "a"}, {"S", "sub"}, {"S1", "sub/1"}, {"UP", "../etc/passwd"}}},
      {"/Docs", "sub", {{"S", "sub"}, {"S1", "sub/1"}}},
      {"/Docs", "su", {}},
      {"/Docs", "sub/1", {{"S1", "sub/1"}}},
      {"/Docs2", "", {{"D2", ""}, {"D2A", "a"}}},
      {"/Nothing", "", {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<RemoteRow>> rows = remote_rows_under(db(), c.folder, c.prefix);
    ASSERT_TRUE(rows) << rows.error().text();
    std::map<std::string, std::string> rels;
    for (const RemoteRow& r : *rows) rels[r.id] = r.rel;
    EXPECT_EQ(rels, c.rels) << c.folder << " " << c.prefix;
    // The map would fold a row delivered twice into one entry, so the number of rows is checked as
    // well.
    EXPECT_EQ(rows->size(), c.rels.size()) << c.folder << " " << c.prefix;
    // In order: the same rows sorted by rel byte for byte.
    Result<RemoteRowsInOrder> ordered = RemoteRowsInOrder::open(db(), c.folder, c.prefix);
    ASSERT_TRUE(ordered);
    std::vector<RemoteRow> in_order;
    for (;;) {
      Result<std::optional<RemoteRow>> next = ordered->next();
      ASSERT_TRUE(next) << next.error().text();
      // `next` holds a result around an optional: the ASSERT above rules out a failure, and an
      // empty optional marks the end of the rows.
      if (!*next) break;
      in_order.push_back(std::move(**next));
    }
    // std::string compares its characters as unsigned bytes, so this sort gives the byte order
    // that the reader promises.
    std::sort(rows->begin(), rows->end(),
              [](const RemoteRow& a, const RemoteRow& b) { return a.rel < b.rel; });
    EXPECT_EQ(in_order, *rows) << c.folder << " " << c.prefix;
  }

  // Server paths are kept as given; the caller is the one to refuse an unsafe rel.
  Result<std::vector<RemoteRow>> rows = remote_rows_under(db(), "/Docs", "");
  ASSERT_TRUE(rows);
  auto up =
      std::find_if(rows->begin(), rows->end(), [](const RemoteRow& r) { return r.id == "UP"; });
  ASSERT_NE(up, rows->end());
  EXPECT_FALSE(is_safe_rel(up->rel));
  EXPECT_EQ(remote_by_id(db(), "UP")->path, "/Docs/../etc/passwd");

  // The full row comes along.
  auto a = std::find_if(rows->begin(), rows->end(), [](const RemoteRow& r) { return r.id == "A"; });
  ASSERT_NE(a, rows->end());
  EXPECT_EQ(*a, (RemoteRow{"a", "A", EntryKind::File, 7, 1700000000000, "e-A", std::nullopt}));
}

TEST_F(MirrorTest, RemoveAndDelete) {
  const std::vector<Entry> all = {folder("X", "/x"), item("A", "/x/a"), item("B", "/x/a/b"),
                                  item("XA", "/xa"), folder("R", "/"),  item("RR", "//odd")};
  upsert_all(db(), all);
  auto before = paths(db());

  EXPECT_EQ(got(remove_remote_item(db(), "unknown")), std::optional<std::string>());
  EXPECT_EQ(paths(db()), before);

  // Takes "/x", "/x/a" and "/x/a/b" with it; "/xa" is a neighbour and stays.
  EXPECT_EQ(got(remove_remote_item(db(), "X")), std::optional<std::string>("/x"));
  EXPECT_EQ(paths(db()),
            (std::map<std::string, std::string>{{"XA", "/xa"}, {"R", "/"}, {"RR", "//odd"}}));

  // The root selects itself and paths that start with two slashes only.
  ASSERT_TRUE(delete_remote_under(db(), "/"));
  EXPECT_EQ(paths(db()), (std::map<std::string, std::string>{{"XA", "/xa"}}));

  upsert_all(db(), all);
  ASSERT_TRUE(delete_remote_under(db(), "/x"));
  EXPECT_EQ(paths(db()),
            (std::map<std::string, std::string>{{"XA", "/xa"}, {"R", "/"}, {"RR", "//odd"}}));
  // A path with no rows is a success that deletes nothing.
  ASSERT_TRUE(delete_remote_under(db(), "/missing"));
  ASSERT_TRUE(clear_remote(db()));
  EXPECT_TRUE(paths(db()).empty());
}

TEST_F(MirrorTest, KindIsAFolderOnlyForExactlyDir) {
  for (const char* kind : {"dir", "DIR", "Dir", "file", "folder", ""}) {
    // Written by raw SQL because an Entry can only express the two kinds of EntryKind. The word
    // serves as id, as the end of the path and as the kind, which keeps the rows apart.
    ASSERT_TRUE(db().execute("INSERT INTO remote VALUES (?1, ?2, ?3, 0, 0, 'e', NULL)",
                             {kind, std::string("/k/") + kind, kind}));
    std::optional<Entry> e = remote_by_id(db(), kind);
    ASSERT_TRUE(e) << kind;
    EXPECT_EQ(e->kind, std::string_view(kind) == "dir" ? EntryKind::Dir : EntryKind::File) << kind;
  }
}

TEST_F(MirrorTest, UnreadableRowsFailListsAndReadAsMissingInLookups) {
  ASSERT_TRUE(upsert_remote(db(), item("A", "/Docs/a")));
  // The size is text that SQLite cannot turn into a number, so it is stored as text and reading it
  // as an integer fails.
  ASSERT_TRUE(
      db().execute("INSERT INTO remote VALUES ('B', '/Docs/b', 'file', 'big', 0, 'e', NULL)"));
  Result<std::vector<RemoteRow>> rows = remote_rows_under(db(), "/Docs", "");
  // One bad row fails the whole list even though A is readable; a shortened list would look like a
  // server folder with fewer items.
  ASSERT_FALSE(rows);
  EXPECT_EQ(find_db_error(rows.error())->kind, DbError::Kind::ColumnType);
  EXPECT_EQ(remote_by_id(db(), "B"), std::nullopt);
  EXPECT_TRUE(remote_by_id(db(), "A"));
}

TEST_F(MirrorTest, Meta) {
  EXPECT_EQ(get_meta(db(), kCursorKey), std::nullopt);
  ASSERT_TRUE(set_meta(db(), kCursorKey, "c1"));
  ASSERT_TRUE(set_meta(db(), kCursorKey, "c2"));
  EXPECT_EQ(get_meta(db(), "cursor"), "c2");
  ASSERT_TRUE(set_meta(db(), enumerated_key("0123456789abcdef"), "/Docs"));
  EXPECT_EQ(get_meta(db(), "enumerated:0123456789abcdef"), "/Docs");
  ASSERT_TRUE(delete_meta(db(), "cursor"));
  // Deleting again what the line before removed.
  ASSERT_TRUE(delete_meta(db(), "cursor"));  // a missing key is no failure
  EXPECT_EQ(get_meta(db(), "cursor"), std::nullopt);
}

TEST_F(MirrorTest, LookupsReadFailuresAsMissingWhileWritesReportThem) {
  ASSERT_TRUE(upsert_remote(db(), item("A", "/a")));
  ASSERT_TRUE(set_meta(db(), "cursor", "c"));
  // Without their tables the statements fail in SQLite itself, unlike the unreadable column of the
  // test above, which is a ColumnType error.
  ASSERT_TRUE(db().execute("DROP TABLE remote"));
  ASSERT_TRUE(db().execute("DROP TABLE meta"));
  EXPECT_EQ(remote_by_id(db(), "A"), std::nullopt);
  EXPECT_EQ(remote_by_path(db(), "/a"), std::nullopt);
  EXPECT_EQ(get_meta(db(), "cursor"), std::nullopt);
  // Mapping drops the differing value types so that one list can hold the results. The calls in
  // the list all run before the first result is checked.
  for (Result<void> r :
       {upsert_remote(db(), item("A", "/a")).map([](auto&&) {}),
        remove_remote_item(db(), "A").map([](auto&&) {}),
        remote_rows_under(db(), "/", "").map([](auto&&) {}), delete_remote_under(db(), "/a"),
        clear_remote(db()), set_meta(db(), "k", "v"), delete_meta(db(), "k")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(find_db_error(r.error())->kind, DbError::Kind::Sqlite) << r.error().text();
  }
}

}  // namespace
}  // namespace zorv
