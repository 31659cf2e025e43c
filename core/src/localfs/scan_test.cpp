/*
 * Runs the scanning functions and file_identity against real files in temporary folders.
 * ScanTest's SetUp builds one tree with ordinary items, ignored names, links and special files,
 * and its tests call the readers on that tree and compare whole LocalEntry values or sorted rels.
 * The unordered scan serves as the reference for the in-order walk, which must also match a list
 * written out by hand. The last test stands apart from the fixture and ties a file's identity to
 * its device and inode.
 */
#include "localfs/scan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "localfs/identity.h"
#include "localfs/ops.h"
#include "platform/test_files.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using zorv::testing::TempFolder;
using zorv::testing::write_file;

// The digits are uneven down to the last, so a setter or reader that rounded the time would fail
// the exact comparisons with kTime.
constexpr int64_t kTime = 1'700'000'000'123;

// A pair folder with items of every kind, and a folder outside it that links point to.
class ScanTest : public ::testing::Test {
 protected:
  // The mtime is set after the write, since writing changes it. No ignore file is written, so what
  // drops Thumbs.db, node_modules and the .zorv-part name is whatever load_ignore_file gives
  // without one.
  void SetUp() override {
    write_file(pair / "a.txt", "hello");
    ASSERT_TRUE(set_local_mtime(pair / "a.txt", kTime));
    write_file(pair / "docs/b.txt", "bb");
    write_file(pair / "docs/deep/c.txt", "c");
    write_file(pair / "Thumbs.db");
    write_file(pair / "node_modules/x.js");
    write_file(pair / "docs/.b.txt.zorv-part");
    // The byte 0xff can't occur in UTF-8. The listing tests expect no entry for this name and no
    // failure because of it.
    write_file(pair / "bad\xff.txt");
    write_file(outside / "secret.txt", "secret");
    fs::create_symlink(pair / "a.txt", pair / "link");
    // If followed, this link would list what is in docs a second time under another rel, and
    // docs/out would bring in a file from outside the pair.
    fs::create_symlink(pair / "docs", pair / "dirlink");
    fs::create_symlink(outside.path(), pair / "docs/out");
    zorv::testing::make_fifo(pair / "fifo");
    zorv::testing::make_socket(pair / "docs/sock");
    rules = load_ignore_file(pair.path());
  }

  // Googletest builds a new fixture for each test, so the files one test adds don't change the
  // counts in another.
  TempFolder pair, outside;
  IgnoreRules rules;
};

// std::string compares chars as unsigned bytes, so 0xc3 sorts after the ASCII letters, as the
// in-order walk is expected to have it.
std::vector<std::string> rels_of(const std::vector<LocalEntry>& entries) {
  std::vector<std::string> out;
  for (const LocalEntry& e : entries) out.push_back(e.rel);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ScanTest, ListsFilesAndFoldersOnly) {
  auto scan = scan_local_tree(pair.path(), "", rules);
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_EQ(rels_of(*scan), (std::vector<std::string>{"a.txt", "docs", "docs/b.txt", "docs/deep",
                                                      "docs/deep/c.txt"}));
  // The positions come from the scan as returned, because rels_of sorts and so hides the order in
  // which entries were found.
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < scan->size(); ++i) pos[(*scan)[i].rel] = i;
  EXPECT_LT(pos["docs"], pos["docs/deep"]);  // a folder comes before what is in it
  EXPECT_LT(pos["docs/deep"], pos["docs/deep/c.txt"]);

  // Size 5 is the length of "hello".
  const LocalEntry& a = (*scan)[pos["a.txt"]];
  EXPECT_EQ(a, (LocalEntry{"a.txt", std::nullopt, std::nullopt, 5, kTime, false}));
  const LocalEntry& docs = (*scan)[pos["docs"]];
  EXPECT_EQ(docs, (LocalEntry{"docs", std::nullopt, std::nullopt, 0, 0, true}));
}

TEST_F(ScanTest, Prefixes) {
  struct Case {
    const char* prefix;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"docs", {"docs", "docs/b.txt", "docs/deep", "docs/deep/c.txt"}},
      {"docs/deep/c.txt", {"docs/deep/c.txt"}},
      {"missing", {}},
      {"node_modules", {}},
      {"dirlink", {}},
      {"docs/out", {}},
      {"fifo", {}},
  };
  for (const Case& c : cases) {
    auto scan = scan_local_tree(pair.path(), c.prefix, rules);
    // This holds for the empty cases too: a prefix that is absent, ignored, a link or a FIFO is a
    // success with no entries, not an error.
    ASSERT_TRUE(scan) << c.prefix;
    EXPECT_EQ(rels_of(*scan), c.want) << c.prefix;
  }
}

// The in-order walk gives what the unordered one gives, in byte order of the rels (the
// order of SQLite's ORDER BY rel), whatever the names sort like beside a "/".
TEST_F(ScanTest, InOrderGivesTheSameEntriesInByteOrder) {
  // A folder "t/a" beside names it is the start of, which sort before "t/a/".
  for (const char* rel : {"t/a.b", "t/a/x/y", "t/a/x.y", "t/a b/z", "t/a-", "t/a0", "t/A", "t/B/c",
                          "t/b", "t/\xc3\xa9t\xc3\xa9", "t/e"}) {
    // The file t/A stands beside the folder t/a, and the folder t/B beside the file t/b, so this
    // test needs a file system that tells letter case apart.
    write_file(pair / rel, "x");
  }
  // "t/a" has siblings such as t/a.b and t/a0 whose rels start with the same text without being
  // under it.
  for (const char* prefix : {"", "t", "t/a", "docs/b.txt", "missing"}) {
    auto unordered = scan_local_tree(pair.path(), prefix, rules);
    ASSERT_TRUE(unordered) << prefix;
    std::vector<LocalEntry> ordered;
    ASSERT_TRUE(each_local_entry_in_order(pair.path(), prefix, rules, [&](LocalEntry&& e) {
      ordered.push_back(std::move(e));
    })) << prefix;
    std::vector<std::string> got;
    for (const LocalEntry& e : ordered) got.push_back(e.rel);
    EXPECT_EQ(got, rels_of(*unordered)) << prefix;  // rels_of sorts bytewise
    // Equal rels could still hide a wrong size, time or folder flag, so the whole entries are
    // compared as well.
    std::sort(unordered->begin(), unordered->end(),
              [](const LocalEntry& a, const LocalEntry& b) { return a.rel < b.rel; });
    EXPECT_EQ(ordered, *unordered) << prefix;
  }
  std::vector<std::string> got;
  ASSERT_TRUE(each_local_entry_in_order(pair.path(), "t", rules,
                                        [&](LocalEntry&& e) { got.push_back(e.rel); }));
  // Written out so that the order doesn't rest on the sort in rels_of. The blank (0x20), "-"
  // (0x2d) and "." (0x2e) come before "/" (0x2f), and "0" (0x30) after it. So what is in t/a has
  // to wait until t/a b, t/a- and t/a.b are done, and comes before t/a0.
  EXPECT_EQ(got, (std::vector<std::string>{"t", "t/A", "t/B", "t/B/c", "t/a", "t/a b", "t/a b/z",
                                           "t/a-", "t/a.b", "t/a/x", "t/a/x.y", "t/a/x/y", "t/a0",
                                           "t/b", "t/e", "t/\xc3\xa9t\xc3\xa9"}));
}

TEST_F(ScanTest, PairFolderMayBeALinkButMustBeListable) {
  TempFolder holder;
  // Links are skipped below the pair folder, but the pair folder itself may be reached through one
  // and gives the same 5 entries.
  fs::create_symlink(pair.path(), holder / "pair");
  auto via_link = scan_local_tree(holder / "pair", "", rules);
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->size(), 5u);

  auto missing = scan_local_tree(holder / "missing", "", rules);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code().value(), ENOENT);
}

TEST_F(ScanTest, StatLocal) {
  struct Case {
    const char* rel;
    std::optional<LocalEntry> want;
  };
  // docs/out/secret.txt can be opened by that path; it gives nothing because docs/out, on the way
  // to it, is a link.
  const Case cases[] = {
      {"a.txt", LocalEntry{"a.txt", std::nullopt, std::nullopt, 5, kTime, false}},
      {"docs", LocalEntry{"docs", std::nullopt, std::nullopt, 0, 0, true}},
      {"A.TXT", std::nullopt},
      {"link", std::nullopt},  // its target exists, but a link is no item
      {"docs/out/secret.txt", std::nullopt},
      {"fifo", std::nullopt},
      {"docs/sock", std::nullopt},
      {"Thumbs.db", std::nullopt},
      {"docs/.b.txt.zorv-part", std::nullopt},
      {"../a.txt", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stat_local(pair.path(), c.rel, rules), c.want) << c.rel;
}

TEST_F(ScanTest, ExactCase) {
  struct Case {
    const char* rel;
    bool want;
  };
  // "docs/Deep/c.txt" is wrong in a middle component only, so checking just the last name would
  // accept it. "a.txt/x" asks for a name inside a file, which gives false.
  for (const Case& c :
       {Case{"", true}, Case{"docs/deep/c.txt", true}, Case{"docs/Deep/c.txt", false},
        Case{"docs/deep/C.txt", false}, Case{"docs/missing", false}, Case{"a.txt/x", false}}) {
    EXPECT_EQ(exists_with_exact_case(pair.path(), c.rel), c.want) << c.rel;
  }
}

TEST_F(ScanTest, FolderNamesReadsAFolderOnceForTheNamesInIt) {
  FolderNames names;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stat_local(pair.path(), "a.txt", rules, &names),
              (LocalEntry{"a.txt", std::nullopt, std::nullopt, 5, kTime, false}));
    EXPECT_TRUE(exists_with_exact_case(pair.path(), "docs/deep/c.txt", &names));
  }
  // Without the shared names each round would list 1 folder for a.txt and 3 for docs/deep/c.txt,
  // 12 readings in three rounds.
  EXPECT_EQ(names.reads(), 3u);  // the pair folder, docs and docs/deep

  // A name made since the folder was read is found by reading it again; one only there
  // in another letter case is not.
  write_file(pair / "docs" / "new.txt", "n");
  EXPECT_TRUE(exists_with_exact_case(pair.path(), "docs/new.txt", &names));
  // Only docs is read again, 3 + 1 = 4: the earlier reading of the pair folder already has "docs".
  EXPECT_EQ(names.reads(), 4u);
  EXPECT_FALSE(exists_with_exact_case(pair.path(), "docs/NEW.txt", &names));
  EXPECT_FALSE(exists_with_exact_case(pair.path(), "missing/x", &names));
}

TEST(FileIdentity, SurvivesRenamesAndNamesOneFile) {
  TempFolder pair;
  write_file(pair / "a.txt", "a");
  write_file(pair / "other.txt", "o");
  fs::create_directory(pair / "dir");
  fs::create_hard_link(pair / "a.txt", pair / "hard.txt");

  std::optional<FileIdentity> a = file_identity(pair / "a.txt");
  ASSERT_TRUE(a);
  struct stat st;
  ASSERT_EQ(::stat((pair / "a.txt").c_str(), &st), 0);
  // Pins the text form: device 5 and inode 77 would give "u5:77".
  EXPECT_EQ(a->text(), "u" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));

  EXPECT_EQ(file_identity(pair / "hard.txt"), a);
  EXPECT_NE(file_identity(pair / "other.txt"), a);
  EXPECT_TRUE(file_identity(pair / "dir"));
  EXPECT_FALSE(file_identity(pair / "missing"));

  // A rename keeps the inode. hard.txt still holds the old one, so a copy in place of the rename
  // couldn't get the same number by reuse.
  ASSERT_TRUE(rename_local(pair.path(), "a.txt", "dir/moved.txt"));
  EXPECT_EQ(file_identity(pair / "dir/moved.txt"), a);
}

}  // namespace
}  // namespace zorv
