/*
 * Writes rows through the declared functions, or through raw SQL where those could not produce the
 * state, and reads them back through the lookups and lists. Many tests give a second pair the same
 * rels or item ids, so a statement that ignored its pair would return or change rows it must leave
 * alone. Bulk functions are held to what their one-row counterparts give for the same input. The
 * expected counts assume tables that are empty when a test starts, and a test drops a table only
 * after the last step that needs it.
 */
#include "state/synced.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "state/test_db.h"

namespace zorv {
namespace {

using testing::dir_row;
using testing::file_row;
using SyncedTest = testing::StateDbTest;

// kP sorts before kQ byte for byte ('0' before 'f'). The expected lists ordered by pair and rel
// depend on this, so new values must keep that order.
constexpr const char* kP = "0123456789abcdef";
constexpr const char* kQ = "fedcba9876543210";

// The rels of a pair's base rows, as a set, with their item ids.
std::map<std::string, std::string> rels(StateDb& db, std::string_view pair) {
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. After
  // a failed query the test is marked as failed and the map comes back empty.
  Result<std::vector<BaseRow>> rows = base_rows_under(db, pair, "");
  EXPECT_TRUE(rows) << rows.error().text();
  std::map<std::string, std::string> out;
  if (rows) {
    for (const BaseRow& r : *rows) out[r.rel] = r.item_id;
  }
  return out;
}

void put(StateDb& db, std::string_view pair, const std::vector<BaseRow>& rows) {
  // A failed ASSERT leaves only this helper, at the first row that could not be written; the
  // calling test goes on with the rows stored so far.
  for (const BaseRow& r : rows) ASSERT_TRUE(upsert_base(db, pair, r)) << r.rel;
}

TEST_F(SyncedTest, BaseRowRoundTripAndLookups) {
  BaseRow full = file_row("docs/a.txt", "I1", std::string(64, 'a'));
  // The largest 64-bit size, a negative mtime and filled optional fields make the whole-row
  // comparisons below notice a column that is narrowed, dropped or swapped with another.
  full.size = INT64_MAX;
  full.mtime = -1;
  full.file_id = "l2049:1234";
  full.conflict_id = "C9";
  full.local_only = true;
  put(db(), kP, {full, dir_row("docs", "I0")});

  EXPECT_EQ(base_row(db(), kP, "docs/a.txt"), full);
  EXPECT_EQ(base_row_by_item(db(), kP, "I1"), full);
  EXPECT_EQ(base_row_by_file(db(), kP, "l2049:1234"), full);
  EXPECT_EQ(base_row(db(), kP, "docs"), dir_row("docs", "I0"));
  EXPECT_EQ(base_row(db(), kQ, "docs/a.txt"), std::nullopt);
  EXPECT_EQ(base_row_by_item(db(), kP, "nope"), std::nullopt);
  EXPECT_EQ(base_row_by_file(db(), kP, "nope"), std::nullopt);

  // query_base_row keeps two outcomes apart that the single-row lookups merge: a missing row is a
  // success holding nothing, while a failed statement is an error. Both must be checked, first the
  // Result and then the optional in it.
  Result<std::optional<BaseRow>> q =
      query_base_row(db(), "SELECT * FROM base WHERE pair = ?1 AND rel = ?2", kP, "docs/a.txt");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, full);
  Result<std::optional<BaseRow>> none =
      query_base_row(db(), "SELECT * FROM base WHERE pair = ?1 AND rel = ?2", kP, "missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(SyncedTest, StoredValuesAreReadByTheirRules) {
  struct Case {
    const char* kind;
    int64_t local_only;
    EntryKind want_kind;
    bool want_local_only;
  };
  // Only the exact text "dir" reads as a folder; another case or an unknown word reads as a file.
  // Any local_only other than 0 reads as true, 2 and -1 included.
  const Case cases[] = {{"dir", 0, EntryKind::Dir, false},
                        {"DIR", 1, EntryKind::File, true},
                        {"Dir", 2, EntryKind::File, true},
                        {"file", -1, EntryKind::File, true},
                        {"folder", 0, EntryKind::File, false}};
  for (const Case& c : cases) {
    // Raw SQL stores kinds and flags that a BaseRow cannot express. The kind text also serves as
    // rel and item id (?2), which gives each case its own row to look up. The columns for hash and
    // conflict id are left out, stay NULL and must read as nothing.
    ASSERT_TRUE(
        db().execute("INSERT INTO base (pair, rel, kind, item_id, etag, size, mtime, local_only) "
                     "VALUES (?1, ?2, ?3, ?2, 'e', 0, 0, ?4)",
                     {kP, c.kind, c.kind, c.local_only}));
    std::optional<BaseRow> r = base_row(db(), kP, c.kind);
    ASSERT_TRUE(r) << c.kind;
    EXPECT_EQ(r->kind, c.want_kind) << c.kind;
    EXPECT_EQ(r->local_only, c.want_local_only) << c.kind;
    EXPECT_EQ(r->hash, std::nullopt);
    EXPECT_EQ(r->conflict_id, std::nullopt);
  }
}

TEST_F(SyncedTest, UpsertKeepsOneRowPerItem) {
  put(db(), kP, {file_row("a", "X"), file_row("other", "Y")});
  // Item ids are unique within a pair, not across pairs: the same item at the same rel of kQ has
  // to survive the move in kP.
  put(db(), kQ, {file_row("a", "X")});

  // The item moved from a to b: its row at a goes; the other pair keeps its own.
  put(db(), kP, {file_row("b", "X")});
  EXPECT_EQ(rels(db(), kP), (std::map<std::string, std::string>{{"b", "X"}, {"other", "Y"}}));
  EXPECT_EQ(rels(db(), kQ), (std::map<std::string, std::string>{{"a", "X"}}));

  // A second item at the same rel replaces every column, optional ones included.
  BaseRow first = file_row("b", "X", std::string(64, '1'));
  // These optional fields are filled so that the folder row written next has something to clear.
  // An upsert that skipped absent values would leave f1, c1 and the flag on item Z.
  first.file_id = "f1";
  first.conflict_id = "c1";
  first.local_only = true;
  put(db(), kP, {first});
  BaseRow second = dir_row("b", "Z");
  put(db(), kP, {second});
  EXPECT_EQ(base_row(db(), kP, "b"), second);
  EXPECT_EQ(base_row_by_item(db(), kP, "X"), std::nullopt);
}

TEST_F(SyncedTest, RelSubtreeSelectsTheRelAndWhatIsUnderIt) {
  // Names beside "a/" in byte order: "a b", "a.txt" before it, "a0", "ab", "a\u00e9" after.
  const std::vector<std::string> all = {"a",        "a/b",     "a/b/c", "a/bc",  "a/b2",
                                        "ab",       "b",       "a b",   "a.txt", "a0",
                                        "a/\u00e9", "a\u00e9", "\u00e9"};
  for (const std::string& r : all) put(db(), kP, {file_row(r, "i-" + r)});
  put(db(), kQ, {file_row("a/b", "q")});
  struct Case {
    std::string prefix;
    std::set<std::string> selected;
  };
  // A prefix ends at a whole name: "a/b" selects itself and "a/b/c", but not "a/b2" or "a/bc",
  // which merely start with the same characters. It is given without a trailing slash, so "a/"
  // selects nothing rather than the children of "a".
  const Case cases[] = {
      {"", {all.begin(), all.end()}},
      {"a/b", {"a/b", "a/b/c"}},
      {"a", {"a", "a/b", "a/b/c", "a/bc", "a/b2", "a/\u00e9"}},
      {"\u00e9", {"\u00e9"}},
      {"a/b/c", {"a/b/c"}},
      {"a/", {}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<BaseRow>> rows = base_rows_under(db(), kP, c.prefix);
    ASSERT_TRUE(rows) << rows.error().text();
    std::set<std::string> got;
    for (const BaseRow& r : *rows) got.insert(r.rel);
    EXPECT_EQ(got, c.selected) << "'" << c.prefix << "'";
    // In order, the same rows sorted by rel byte for byte ("a/b" before "a/b/c" before
    // "a/b2" before "a/bc"), read beside a second reader of the same rows.
    Result<BaseRowsInOrder> ordered = BaseRowsInOrder::open(db(), kP, c.prefix);
    Result<BaseRowsInOrder> beside = BaseRowsInOrder::open(db(), kP, c.prefix);
    ASSERT_TRUE(ordered && beside);
    std::vector<BaseRow> in_order;
    // Both readers take one step per turn, so neither may disturb the position of the other. The
    // results are compared before the end is tested, which also makes both readers finish on the
    // same turn.
    for (;;) {
      Result<std::optional<BaseRow>> next = ordered->next();
      Result<std::optional<BaseRow>> other = beside->next();
      ASSERT_TRUE(next && other) << c.prefix;
      EXPECT_EQ(*next, *other);
      if (!*next) break;
      in_order.push_back(std::move(**next));
    }
    std::sort(rows->begin(), rows->end(),
              [](const BaseRow& a, const BaseRow& b) { return a.rel < b.rel; });
    EXPECT_EQ(in_order, *rows) << "'" << c.prefix << "'";
  }
  // Deleting uses the same sub-tree and stays inside the pair.
  ASSERT_TRUE(delete_base_under(db(), kP, "a/b"));
  // The sub-tree holds "a/b" and "a/b/c", so 13 rows become 11; "a/b2" and "a/bc" stay.
  EXPECT_EQ(rels(db(), kP).size(), all.size() - 2);
  ASSERT_TRUE(delete_base_under(db(), kP, ""));
  EXPECT_TRUE(rels(db(), kP).empty());
  EXPECT_EQ(rels(db(), kQ).size(), 1u);
}

// A sub-tree is read by a search of the index over its range, never by reading every row
// of the pair (or of the mirror) and testing each.
TEST_F(SyncedTest, SubtreeStatementsSearchTheIndexOverTheirRange) {
  struct Case {
    std::string sql;
    std::vector<Param> params;
    std::string_view search;
  };
  // The statements are built from the shared conditions kRelSubtree and kPathSubtree, so a change
  // to either that SQLite can no longer turn into an index range fails here. The expected texts
  // are SQLite's own wording for a search bounded on both sides.
  const Case cases[] = {
      {"SELECT * FROM base WHERE pair = ?1 AND " + std::string(kRelSubtree) + " ORDER BY rel",
       {Param("p"), Param("a/b")},
       "(pair=? AND rel>? AND rel<?)"},
      {"DELETE FROM problems WHERE pair = ?1 AND " + std::string(kRelSubtree),
       {Param("p"), Param("a/b")},
       "(pair=? AND rel>? AND rel<?)"},
      {"SELECT * FROM remote WHERE " + std::string(kPathSubtree),
       {Param("/Docs/a")},
       "(path>? AND path<?)"},
  };
  for (const Case& c : cases) {
    std::string plan;
    // A plan can have several steps, one per row, with the description in the fourth column. They
    // are joined into one text, so the expected search may be in any of them; Next::More keeps the
    // reading going past the first.
    ASSERT_TRUE(db().query_each("EXPLAIN QUERY PLAN " + c.sql, c.params, [&](const Row& row) {
      plan += row.text(3).value_or("") + "\n";
      return Result<Next>(Next::More);
    }));
    EXPECT_NE(plan.find(c.search), std::string::npos) << c.sql << "\n" << plan;
  }
}

TEST_F(SyncedTest, MoveBaseSubtree) {
  using Rels = std::map<std::string, std::string>;
  // "b/old" lies under the target of two cases and must be cleared there although "b" itself has
  // no row. "ab" shares only its first letter with "a" and must stay in every case.
  const std::vector<BaseRow> start = {dir_row("a", "A"),         file_row("a/x", "AX"),
                                      dir_row("a/b", "AB"),      file_row("a/b/c", "ABC"),
                                      file_row("b/old", "BOLD"), file_row("ab", "AB2")};
  struct Case {
    std::string name, from, to;
    Rels expected;
  };
  // Only the leading part of a rel is exchanged: moving "a" to "b" turns "a/b/c" into "b/b/c",
  // leaving the inner "b" alone. Moving to "z/y" adds no row for "z", because parents are not
  // created.
  const Case cases[] = {
      {"rename with a target to clear",
       "a",
       "b",
       {{"b", "A"}, {"b/x", "AX"}, {"b/b", "AB"}, {"b/b/c", "ABC"}, {"ab", "AB2"}}},
      {"deeper rel",
       "a/b",
       "z/y",
       {{"a", "A"},
        {"a/x", "AX"},
        {"z/y", "AB"},
        {"z/y/c", "ABC"},
        {"b/old", "BOLD"},
        {"ab", "AB2"}}},
      {"a rel without rows only clears the target",
       "none",
       "b",
       {{"a", "A"}, {"a/x", "AX"}, {"a/b", "AB"}, {"a/b/c", "ABC"}, {"ab", "AB2"}}},
  };
  for (const Case& c : cases) {
    // Each case starts from the same rows, since the one before has moved or cleared some of them.
    // The row of kQ is simply written again.
    ASSERT_TRUE(forget_pair(db(), kP));
    put(db(), kP, start);
    put(db(), kQ, {file_row("a/x", "QAX")});
    Result<void> r = move_base_subtree(db(), kP, c.from, c.to);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(rels(db(), kP), c.expected) << c.name;
    EXPECT_EQ(rels(db(), kQ), (Rels{{"a/x", "QAX"}})) << c.name;
  }
}

TEST_F(SyncedTest, MovesThatWouldLoseRowsChangeNothing) {
  const std::vector<BaseRow> start = {dir_row("a", "A"), dir_row("a/b", "AB"),
                                      file_row("a/b/c", "ABC"), file_row("x", "X")};
  put(db(), kP, start);
  const std::map<std::string, std::string> before = rels(db(), kP);
  struct Case {
    std::string from, to;
    bool refused;
  };
  // Refused moves and moves with nothing to do both leave the rows as they were, so the flag tells
  // them apart: an overlap must return an error, while an empty source or an equal target must
  // succeed.
  const Case cases[] = {
      {"a", "a", false},                        // onto itself: nothing to do
      {"", "z", false},                         // the pair folder never moves
      {"a", "a/b", true},                       // into its own sub-tree
      {"a", "a/b/c/d", true}, {"a", "", true},  // onto the pair folder
      {"a/b", "a", true},                       // onto the folder that holds it
  };
  for (const Case& c : cases) {
    Result<void> r = move_base_subtree(db(), kP, c.from, c.to);
    EXPECT_EQ(!r, c.refused) << c.from << " -> " << c.to;
    if (!r) {
      EXPECT_EQ(find_db_error(r.error())->kind, DbError::Kind::OverlappingMove);
    }
    EXPECT_EQ(rels(db(), kP), before) << c.from << " -> " << c.to;
  }
  // A sibling that merely shares the first characters is no overlap.
  ASSERT_TRUE(move_base_subtree(db(), kP, "a/b", "a/bc"));
  EXPECT_EQ(rels(db(), kP), (std::map<std::string, std::string>{
                                {"a", "A"}, {"a/bc", "AB"}, {"a/bc/c", "ABC"}, {"x", "X"}}));
}

TEST_F(SyncedTest, CountSyncedFiles) {
  put(db(), kP, {dir_row("a", "A"), dir_row("b", "B")});
  // Folder rows do not count, so a pair with only folders has 0 synced files.
  EXPECT_EQ(count_synced_files(db(), kP), 0);
  put(db(), kP, {file_row("a/1", "1"), file_row("a/2", "2")});
  put(db(), kQ, {file_row("z", "Z")});
  EXPECT_EQ(count_synced_files(db(), kP), 2);
  EXPECT_EQ(count_synced_files(db(), "unknown"), 0);
}

TEST_F(SyncedTest, LocalWithHashGivesSyncedFilesFirstAndAtMostEight) {
  const std::string h(64, 'c');
  // This gives ten candidates for one content: five synced files spread over both pairs and five
  // hashed ones in kP. The limit of eight leaves all five synced files and three of the hashed.
  for (int i = 0; i < 5; ++i) {
    put(db(), i % 2 ? kP : kQ,
        {file_row("synced" + std::to_string(i), "s" + std::to_string(i), h)});
    ASSERT_TRUE(save_hash(db(), kP, "cached" + std::to_string(i), 10, 20, h));
  }
  // Neither a folder row nor another content counts.
  BaseRow folder = dir_row("folder", "F");
  folder.hash = h;
  put(db(), kP, {folder, file_row("other", "O", std::string(64, 'd'))});

  std::vector<CopySource> found = local_with_hash(db(), h);
  ASSERT_EQ(found.size(), 8u);
  // Only the grouping is checked, synced files at 0 to 4 and hashed ones after them; the order
  // within a group is left open.
  for (size_t i = 0; i < found.size(); ++i) {
    bool synced = found[i].rel.starts_with("synced");
    EXPECT_EQ(synced, i < 5) << i << " " << found[i].rel;
    if (!synced) {
      EXPECT_EQ(found[i], (CopySource{kP, found[i].rel, 10, 20}));
    }
  }
  EXPECT_TRUE(local_with_hash(db(), std::string(64, 'e')).empty());

  // An unreadable row is skipped, the rest still come.
  ASSERT_TRUE(db().execute("UPDATE base SET mtime = 'soon' WHERE rel = 'synced0'"));
  found = local_with_hash(db(), h);
  // Nine readable candidates remain, yet seven come back. The limit of eight is applied before
  // rows are read, so the unreadable row still takes one of the eight places and nothing fills the
  // gap.
  EXPECT_EQ(found.size(), 7u);
  for (const CopySource& c : found) EXPECT_NE(c.rel, "synced0");

  // A query that cannot run gives no candidates instead of a failure.
  ASSERT_TRUE(db().execute("DROP TABLE hashes"));
  EXPECT_TRUE(local_with_hash(db(), h).empty());
}

TEST_F(SyncedTest, LocalWithHashesGivesWhatEachContentGivesAlone) {
  // 300 contents (two statements), content i with i % 11 synced files and i % 3 hashed
  // ones: none, some, and more than the eight one content gives.
  std::vector<std::string> asked;
  for (int i = 0; i < 300; ++i) {
    // 64 hexadecimal digits and the terminating zero. Padding the number to full width gives each
    // i its own text in the shape of the other hashes.
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", i);
    asked.emplace_back(hex);
    for (int k = 0; k < i % 11; ++k) {
      put(db(), k % 2 ? kP : kQ,
          {file_row("s" + std::to_string(i) + "-" + std::to_string(k), "S", asked.back())});
    }
    for (int k = 0; k < i % 3; ++k) {
      ASSERT_TRUE(save_hash(db(), kP, "h" + std::to_string(i) + "-" + std::to_string(k), k, i,
                            asked.back()));
    }
  }
  // Content 0 gets neither synced nor hashed files from the loop (0 % 11 and 0 % 3 are both 0), so
  // this folder is its only holder and the content must be absent from the result.
  BaseRow folder = dir_row("folder", "F");
  folder.hash = asked[0];
  put(db(), kP, {folder});
  asked.push_back(std::string(64, 'e'));  // no file has it

  // 301 hashes are asked for, which at 250 per statement makes one full statement and one of 51.
  // The comparison with local_with_hash covers the order of the sources as well as their number.
  const auto found = local_with_hashes(db(), asked);
  for (const std::string& h : asked) {
    const std::vector<CopySource> alone = local_with_hash(db(), h);
    auto it = found.find(h);
    // A content without local files has no key in the map at all, so callers must use find and not
    // expect an empty list.
    if (alone.empty()) {
      EXPECT_EQ(it, found.end()) << h;
    } else {
      ASSERT_NE(it, found.end()) << h;
      EXPECT_EQ(it->second, alone) << h;
    }
  }
  EXPECT_TRUE(local_with_hashes(db(), {}).empty());
}

TEST_F(SyncedTest, ConflictedItemsAndForgetPair) {
  BaseRow c1 = file_row("b", "1");
  c1.conflict_id = "C1";
  BaseRow c2 = file_row("a", "2");
  c2.conflict_id = "C2";
  BaseRow c3 = file_row("a", "3");
  c3.conflict_id = "C3";
  // Rows go in against the expected order, kQ before kP and "b" before "a", so the sorted result
  // has to come from the query and not from the order of insertion.
  put(db(), kQ, {c3});
  put(db(), kP, {c1, c2, file_row("plain", "4")});
  EXPECT_EQ(conflicted_items(db()),
            (std::vector<ConflictRow>{{kP, "a", "C2"}, {kP, "b", "C1"}, {kQ, "a", "C3"}}));

  // The next upsert without a conflict id clears it.
  put(db(), kP, {file_row("b", "1")});
  EXPECT_EQ(conflicted_items(db())->size(), 2u);

  // kP gets a row in each of the four tables forget_pair empties, and kQ keeps one in base and one
  // in problems. A table left out or a missing pair condition therefore shows in the counts below.
  ASSERT_TRUE(set_problem(db(), kP, "x", "still being written", 1));
  ASSERT_TRUE(set_problem(db(), kQ, "x", "still being written", 1));
  ASSERT_TRUE(save_upload(db(), kP, "x", "U", std::string(64, '0'), 5));
  ASSERT_TRUE(save_hash(db(), kP, "x", 5, 6, std::string(64, '0')));
  ASSERT_TRUE(forget_pair(db(), kP));
  for (const char* table : {"base", "problems", "uploads", "hashes"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE pair = '" + kP + "'"), 0)
        << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM base"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM problems"), 1);
}

TEST_F(SyncedTest, LiftToUnsyncedAncestor) {
  struct Case {
    std::vector<std::string> synced;  // rels with a base row
    std::string rel, lifted;
  };
  // The walk climbs while the parent has no row. With only "a" synced, "a/b/c" rises to "a/b" and
  // stops, because "a" is there. With nothing synced it rises to "a", which has no parent to
  // check. In the last case "a/b" ends the walk although "a" above it has no row.
  const Case cases[] = {
      {{"a", "a/b"}, "a/b/c", "a/b/c"},
      {{"a"}, "a/b/c", "a/b"},
      {{}, "a/b/c", "a"},
      {{}, "top", "top"},
      {{"a/b"}, "a/b/c/d", "a/b/c"},  // the first ancestor with a row stops the walk
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(forget_pair(db(), kP));
    for (const std::string& r : c.synced) put(db(), kP, {dir_row(r, "i-" + r)});
    // The other pair has rows for both ancestors. A lookup that ignored the pair would stop at
    // once and return "a/b/c" in the cases that expect "a/b" or "a".
    put(db(), kQ, {dir_row("a", "qa"), dir_row("a/b", "qab")});
    EXPECT_EQ(lift_to_unsynced_ancestor(db(), kP, c.rel), c.lifted) << c.rel;
  }
  // A lookup that fails counts as a missing row.
  ASSERT_TRUE(db().execute("DROP TABLE base"));
  EXPECT_EQ(lift_to_unsynced_ancestor(db(), kP, "a/b/c"), "a");
}

TEST_F(SyncedTest, Problems) {
  // "a" and "a/y" are inside the prefix replaced below and must vanish, even though the new list
  // does not name them. "ab", "b" and the other pair's "a/y" are outside it.
  ASSERT_TRUE(set_problem(db(), kP, "a", "old", 1));
  ASSERT_TRUE(set_problem(db(), kP, "a/y", "old", 1));
  ASSERT_TRUE(set_problem(db(), kP, "ab", "kept", 1));
  ASSERT_TRUE(set_problem(db(), kQ, "a/y", "kept", 1));
  ASSERT_TRUE(set_problem(db(), kP, "b", "first", 1));
  ASSERT_TRUE(set_problem(db(), kP, "b", "second", 2));  // replaces

  const std::vector<std::pair<std::string, std::string>> found = {
      {"a/x", "still being written"}, {"a/z", "a file with this name exists on the server"}};
  ASSERT_TRUE(replace_problems_under(db(), kP, "a", found, 7));
  EXPECT_EQ(all_problems(db()),
            (std::vector<ProblemRow>{{kP, "a/x", "still being written", 7},
                                     {kP, "a/z", "a file with this name exists on the server", 7},
                                     {kP, "ab", "kept", 1},
                                     {kP, "b", "second", 2},
                                     {kQ, "a/y", "kept", 1}}));

  ASSERT_TRUE(clear_problem(db(), kP, "b"));
  // Clearing a problem that was never recorded succeeds, so callers need not look first.
  ASSERT_TRUE(clear_problem(db(), kP, "never"));
  // An empty list with the empty prefix removes all problems of the pair and records none.
  ASSERT_TRUE(replace_problems_under(db(), kP, "", {}, 8));
  EXPECT_EQ(all_problems(db()), (std::vector<ProblemRow>{{kQ, "a/y", "kept", 1}}));
}

TEST_F(SyncedTest, UploadSessions) {
  EXPECT_EQ(saved_upload(db(), kP, "big.iso"), std::nullopt);
  ASSERT_TRUE(save_upload(db(), kP, "big.iso", "U1", std::string(64, '1'), 100));
  // A rel has at most one session: the second save replaces id, hash and size together, so parts
  // of two sessions never mix.
  ASSERT_TRUE(save_upload(db(), kP, "big.iso", "U2", std::string(64, '2'), 200));
  EXPECT_EQ(saved_upload(db(), kP, "big.iso"), (UploadRow{"U2", std::string(64, '2'), 200}));
  EXPECT_EQ(saved_upload(db(), kQ, "big.iso"), std::nullopt);
  ASSERT_TRUE(forget_upload(db(), kP, "big.iso"));
  // Forgetting a session that is already gone succeeds too.
  ASSERT_TRUE(forget_upload(db(), kP, "big.iso"));
  EXPECT_EQ(saved_upload(db(), kP, "big.iso"), std::nullopt);
}

TEST_F(SyncedTest, HashCacheMatchesSizeAndTime) {
  const std::string h(64, '9');
  ASSERT_TRUE(save_hash(db(), kP, "f", 10, 1000, h));
  struct Case {
    int64_t size, mtime;
    bool hit;
  };
  // A difference in either value alone is a miss: the same size with time 1001, and the same time
  // with size 11.
  for (const Case& c : {Case{10, 1000, true}, Case{10, 1001, false}, Case{11, 1000, false}}) {
    EXPECT_EQ(cached_hash(db(), kP, "f", c.size, c.mtime), c.hit ? std::optional(h) : std::nullopt)
        << c.size << " " << c.mtime;
  }
  EXPECT_EQ(cached_hash(db(), kQ, "f", 10, 1000), std::nullopt);
  ASSERT_TRUE(save_hash(db(), kP, "f", 12, 2000, std::string(64, '8')));
  EXPECT_EQ(cached_hash(db(), kP, "f", 12, 2000), std::string(64, '8'));
  // The cache keeps one row per rel, so saving the new size and time drops the earlier hash; going
  // back to the old values does not bring it back.
  EXPECT_EQ(cached_hash(db(), kP, "f", 10, 1000), std::nullopt);
  ASSERT_TRUE(forget_hash(db(), kP, "f"));
  EXPECT_EQ(cached_hash(db(), kP, "f", 12, 2000), std::nullopt);
}

// Every base row of every pair, as the table holds them.
std::vector<std::pair<std::string, BaseRow>> all_base_rows(StateDb& db) {
  std::vector<std::pair<std::string, BaseRow>> out;
  for (const char* pair : {kP, kQ}) {
    Result<std::vector<BaseRow>> rows = base_rows_under(db, pair, "");
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) continue;
    // The pairs come in a fixed order and the rels are sorted, so two databases with equal rows
    // give equal lists however their tables are laid out.
    std::sort(rows->begin(), rows->end(),
              [](const BaseRow& a, const BaseRow& b) { return a.rel < b.rel; });
    for (BaseRow& r : *rows) out.emplace_back(pair, std::move(r));
  }
  return out;
}

TEST_F(SyncedTest, ManyBaseRowsAtOnceAreTheRowsWrittenOneByOne) {
  // Locals are destroyed in reverse order, so the directory declared first outlives the database
  // opened in it.
  testing::TempDir other_dir;
  StateDb one_by_one = testing::open_other_db(other_dir);
  const std::vector<BaseRow> before = {file_row("stays", "S"), file_row("moved/from", "M"),
                                       file_row("replaced", "R0"), file_row("taken", "T"),
                                       dir_row("folder", "F")};
  // 600 new rows (three statements' worth), and rows that meet the ones before: a rel
  // written anew, an item that moves to another rel, an item that moves to a rel whose
  // old item moves away in the same call, a folder made a file.
  std::vector<BaseRow> rows;
  for (int i = 0; i < 600; ++i) {
    BaseRow r = file_row("d/f" + std::to_string(i), "N" + std::to_string(i), std::string(64, 'a'));
    r.file_id = "L1:" + std::to_string(i);
    rows.push_back(std::move(r));
  }
  BaseRow replaced = file_row("replaced", "R1");
  replaced.local_only = true;
  replaced.conflict_id = "C";
  // The special rows go into the middle of the new ones, so they are written as part of a larger
  // batch. Item T leaves "taken" for "taken/elsewhere" while U takes its place: neither may be
  // lost, nor may T remain at both rels.
  rows.insert(rows.begin() + 100, {replaced, file_row("moved/to", "M"), file_row("taken", "U"),
                                   file_row("taken/elsewhere", "T"), file_row("folder", "F2")});
  // Repeats make the order matter. For item A at "x" and then "y", writing row by row leaves it
  // only at "y"; removing old rows first and then inserting all the new ones would leave it at
  // both.
  struct Case {
    const char* what;
    std::vector<BaseRow> rows;
  } cases[] = {
      {"distinct rels and items", rows},
      {"a rel twice", {file_row("twice", "A"), file_row("twice", "B")}},
      {"an item twice", {file_row("x", "A"), file_row("y", "A"), file_row("stays", "B")}},
      {"one row", {file_row("moved/to", "M")}},
      {"no row", {}},
  };
  for (const Case& c : cases) {
    // Both databases are reset to the same rows for each case, so a difference at the end can only
    // come from the way the case's rows were written.
    for (StateDb* db : {&db(), &one_by_one}) {
      ASSERT_TRUE(db->execute("DELETE FROM base"));
      put(*db, kP, before);
      put(*db, kQ, {file_row("moved/from", "M")});  // another pair's row of the same item
    }
    // The bulk call runs inside a transaction opened by its caller. SQLite refuses a BEGIN within
    // a transaction, so the function must work without issuing its own.
    ASSERT_TRUE(db().begin());
    Result<void> all = upsert_base_rows(db(), kP, c.rows);
    ASSERT_TRUE(all) << c.what << ": " << all.error().text();
    ASSERT_TRUE(db().commit());
    put(one_by_one, kP, c.rows);
    EXPECT_EQ(all_base_rows(db()), all_base_rows(one_by_one)) << c.what;
  }
}

TEST_F(SyncedTest, ManyHashesAndSessionsAtOnce) {
  std::vector<HashRow> rows;
  std::vector<std::string> rels;
  for (int i = 0; i < 600; ++i) {
    // Size, time and hash all follow from i, so a row mixed up with its neighbour would show. For
    // f599 the size is 599, the time 1599 and the letter 'a' + 5, which is 'f'.
    rows.push_back({"f" + std::to_string(i), i, 1000 + i, std::string(64, 'a' + i % 6)});
    rels.push_back(rows.back().rel);
  }
  // A rel given twice keeps its later row, as two saves would.
  rows.push_back({"f7", 70, 7000, std::string(64, 'z')});
  ASSERT_TRUE(save_hashes(db(), kP, rows));
  ASSERT_TRUE(save_hash(db(), kQ, "f1", 1, 1001, std::string(64, 'q')));
  EXPECT_EQ(cached_hash(db(), kP, "f599", 599, 1599), std::string(64, 'a' + 599 % 6));
  EXPECT_EQ(cached_hash(db(), kP, "f7", 70, 7000), std::string(64, 'z'));
  EXPECT_EQ(cached_hash(db(), kP, "f7", 7, 1007), std::nullopt);
  // Looked up many at a time: only those whose size and time still match.
  std::vector<HashRow> asked;
  for (int i = 0; i < 600; ++i) asked.push_back({"f" + std::to_string(i), i, 1000 + i, {}});
  asked[3].mtime += 1;                     // written since
  asked.push_back({"missing", 1, 1, {}});  // never read
  std::unordered_map<std::string, std::string> cached = cached_hashes(db(), kP, asked);
  // 601 files are asked for; f3, f7 and "missing" have no match, which leaves 598.
  EXPECT_EQ(cached.size(), 598u);  // f3 changed, f7 holds another size now
  EXPECT_EQ(cached["f599"], std::string(64, 'a' + 599 % 6));
  EXPECT_FALSE(cached.contains("f3"));
  EXPECT_FALSE(cached.contains("f7"));
  // The other pair has one row, f1 with size 1 and time 1001, exactly what is asked for f1. It is
  // the only hit among the same questions.
  EXPECT_TRUE(cached_hashes(db(), kQ, asked).contains("f1"));
  EXPECT_EQ(cached_hashes(db(), kQ, asked).size(), 1u);

  for (const std::string& rel : rels) ASSERT_TRUE(save_upload(db(), kP, rel, "U", "h", 1));
  ASSERT_TRUE(save_upload(db(), kQ, "f1", "U", "h", 1));
  // Rels f0 to f549 go and f550 to f599 stay. The checks on f549 and f550 sit on either side of
  // that border.
  const std::vector<std::string> gone(rels.begin(), rels.begin() + 550);
  ASSERT_TRUE(forget_hashes(db(), kP, gone));
  ASSERT_TRUE(forget_uploads(db(), kP, gone));
  // An empty list is a success that deletes nothing; it must not be taken to mean the whole pair.
  ASSERT_TRUE(forget_hashes(db(), kP, {}));
  EXPECT_EQ(cached_hash(db(), kP, "f549", 549, 1549), std::nullopt);
  EXPECT_EQ(cached_hash(db(), kP, "f550", 550, 1550), std::string(64, 'a' + 550 % 6));
  EXPECT_EQ(saved_upload(db(), kP, "f0"), std::nullopt);
  EXPECT_NE(saved_upload(db(), kP, "f599"), std::nullopt);
  // The other pair's rows of the same rels stay.
  EXPECT_EQ(cached_hash(db(), kQ, "f1", 1, 1001), std::string(64, 'q'));
  EXPECT_NE(saved_upload(db(), kQ, "f1"), std::nullopt);
  // 50 rows of kP (f550 to f599) and the one of kQ.
  EXPECT_EQ(count("SELECT COUNT(*) FROM hashes"), 51);
}

TEST_F(SyncedTest, LookupsReadFailuresAsMissingWhileWritesReportThem) {
  put(db(), kP, {file_row("a", "A")});
  ASSERT_TRUE(save_upload(db(), kP, "a", "U", "h", 1));
  ASSERT_TRUE(save_hash(db(), kP, "a", 1, 2, "h"));
  // A row that cannot be read: single lookups see nothing, lists fail.
  ASSERT_TRUE(db().execute("UPDATE base SET size = 'many'"));
  EXPECT_EQ(base_row(db(), kP, "a"), std::nullopt);
  EXPECT_FALSE(query_base_row(db(), "SELECT * FROM base WHERE pair = ?1 AND rel = ?2", kP, "a"));
  EXPECT_FALSE(base_rows_under(db(), kP, ""));

  for (const char* table : {"base", "problems", "uploads", "hashes"}) {
    ASSERT_TRUE(db().execute(std::string("DROP TABLE ") + table));
  }
  EXPECT_EQ(base_row_by_item(db(), kP, "A"), std::nullopt);
  EXPECT_EQ(base_row_by_file(db(), kP, "f"), std::nullopt);
  EXPECT_EQ(saved_upload(db(), kP, "a"), std::nullopt);
  EXPECT_EQ(cached_hash(db(), kP, "a", 1, 2), std::nullopt);
  EXPECT_EQ(count_synced_files(db(), kP), 0);
  const std::vector<std::pair<std::string, std::string>> one = {{"a", "r"}};
  // All the calls run while the list is being built, before the first check. The two list queries
  // have their values dropped by map, so that they fit among the Result<void> of the writes while
  // keeping their errors.
  for (Result<void> r :
       {upsert_base(db(), kP, file_row("a", "A")), move_base_subtree(db(), kP, "a", "b"),
        delete_base_under(db(), kP, ""), forget_pair(db(), kP), set_problem(db(), kP, "a", "r", 1),
        clear_problem(db(), kP, "a"), replace_problems_under(db(), kP, "", one, 1),
        save_upload(db(), kP, "a", "U", "h", 1), forget_upload(db(), kP, "a"),
        save_hash(db(), kP, "a", 1, 2, "h"), forget_hash(db(), kP, "a"),
        conflicted_items(db()).map([](auto&&) {}), all_problems(db()).map([](auto&&) {})}) {
    ASSERT_FALSE(r);
    // The failure must arrive as SQLite's own error kind, which callers can tell from a refusal
    // such as OverlappingMove.
    EXPECT_EQ(find_db_error(r.error())->kind, DbError::Kind::Sqlite) << r.error().text();
  }
}

}  // namespace
}  // namespace zorv
