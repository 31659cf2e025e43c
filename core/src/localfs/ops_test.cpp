/*
 * Runs the local changes on real files in temporary folders and checks both the result and what
 * must stay untouched after a refusal. The environment registered below redirects the desktop
 * trash before the first test runs. Tests that depend on the kind of volume ask for it at run time
 * and skip themselves where it does not fit. The case tests expect a case-sensitive volume, since
 * they keep a.txt and A.txt side by side.
 */
#include "localfs/ops.h"

#include <sys/vfs.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "localfs/identity.h"
#include "platform/fs.h"
#include "platform/test_files.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using zorv::testing::TempFolder;
using zorv::testing::write_file;

constexpr long kTmpfsMagic = 0x01021994;

// The desktop trash of this test process lives in a fresh folder beside the test
// files: HOME and XDG_DATA_HOME point there before GLib first reads them.
class TrashHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempFolder>();
    setenv("HOME", home_->path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
  }
  void TearDown() override { home_.reset(); }
  // Reads the variable that SetUp sets, so it is of use only while tests run.
  static fs::path trash() { return fs::path(getenv("XDG_DATA_HOME")) / "Trash"; }

 private:
  std::unique_ptr<TempFolder> home_;
};
// Registered during static initialisation, so that SetUp runs before the first test. GoogleTest
// owns the object and deletes it.
const auto* const kTrashHome = ::testing::AddGlobalTestEnvironment(new TrashHome);

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool on_tmpfs(const fs::path& p) {
  struct statfs s;
  // A failed statfs counts as "not a tmpfs".
  return ::statfs(p.c_str(), &s) == 0 && s.f_type == kTmpfsMagic;
}

int64_t mtime_of(const fs::path& p) {
  // value() throws when the item cannot be read, so the file must exist.
  return platform::stat_path(p, platform::Follow::No).value().mtime_ms;
}

TEST(LocalOps, PartPaths) {
  const fs::path pair = "/pair";
  struct Case {
    const char* rel;
    std::optional<fs::path> want;
  };
  for (const Case& c : {Case{"docs/report.pdf", "/pair/docs/.report.pdf.zorv-part"},
                        Case{"a.txt", "/pair/.a.txt.zorv-part"}, Case{"", std::nullopt},
                        Case{"../x", std::nullopt}}) {
    std::optional<platform::PathBelow> part = part_path(pair, c.rel);
    // Both sides become optional paths, so a refused rel compares equal to an expected nullopt.
    EXPECT_EQ(part ? std::optional(part->full()) : std::nullopt, c.want) << c.rel;
    if (part) {
      // The base must remain the pair folder itself, with docs left in the rel; otherwise docs
      // would no longer be part of the path checked below the base.
      EXPECT_EQ(part->base, pair);
    }
  }
}

TEST(LocalOps, ModificationTimes) {
  TempFolder t;
  write_file(t / "f");
  struct Case {
    int64_t set, want;
  };
  // 999 and the trailing 123 show that milliseconds survive and are not rounded to whole seconds;
  // -5 must be stored as 0.
  for (const Case& c :
       {Case{1'700'000'000'123, 1'700'000'000'123}, Case{0, 0}, Case{-5, 0}, Case{999, 999}}) {
    ASSERT_TRUE(set_local_mtime(t / "f", c.set)) << c.set;
    EXPECT_EQ(mtime_of(t / "f"), c.want) << c.set;
  }
  // Far beyond what the volume holds: clamped or refused, and the program goes on.
  if (set_local_mtime(t / "f", INT64_MAX)) {
    // The bound lies in 2033: a clamped time must still be far ahead, not wrapped round to an
    // early one.
    EXPECT_GT(mtime_of(t / "f"), 2'000'000'000'000);
  }
  auto missing = set_local_mtime(t / "missing", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code().value(), ENOENT);
  EXPECT_FALSE(fs::exists(t / "missing"));  // not created
}

TEST(LocalOps, RenameMovesAndCreatesFolders) {
  TempFolder pair;
  write_file(pair / "a.txt", "a");
  // Neither new nor new/deep exists yet. The folder move further down finds new already there and
  // must accept that.
  ASSERT_TRUE(rename_local(pair.path(), "a.txt", "new/deep/name.txt"));
  EXPECT_EQ(read_file(pair / "new/deep/name.txt"), "a");
  EXPECT_FALSE(fs::exists(pair / "a.txt"));

  fs::create_directory(pair / "folder");
  write_file(pair / "folder/in.txt", "in");
  ASSERT_TRUE(rename_local(pair.path(), "folder", "new/folder"));
  EXPECT_EQ(read_file(pair / "new/folder/in.txt"), "in");
}

TEST(LocalOps, RenameNeverReplaces) {
  TempFolder pair;
  write_file(pair / "a.txt", "a");
  write_file(pair / "b.txt", "b");
  struct Case {
    const char *from, *to;
  };
  // The second case renames a file to its own name: it skips the letter-case handling and is
  // refused because the target exists.
  for (const Case& c : {Case{"a.txt", "b.txt"}, Case{"a.txt", "a.txt"}}) {
    auto r = rename_local(pair.path(), c.from, c.to);
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(r.error().text(), std::string(c.to) + " already exists");
    EXPECT_EQ(r.error().os_code().value(), EEXIST);
  }
  EXPECT_EQ(read_file(pair / "a.txt"), "a");
  EXPECT_EQ(read_file(pair / "b.txt"), "b");

  auto missing = rename_local(pair.path(), "missing", "c.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code().value(), ENOENT);
  // This rel leads out of the pair, so it is refused before the disk is touched.
  EXPECT_FALSE(rename_local(pair.path(), "a.txt", "../escaped.txt"));
}

TEST(LocalOps, CaseOnlyRename) {
  TempFolder pair;
  write_file(pair / "a.txt", "a");
  // The identity is taken before the rename; finding it again under the new name shows that the
  // file was moved and not copied.
  auto id = file_identity(pair / "a.txt");
  ASSERT_TRUE(rename_local(pair.path(), "a.txt", "A.txt"));
  EXPECT_EQ(file_identity(pair / "A.txt"), id);
  EXPECT_FALSE(fs::exists(pair / "a.txt"));
  EXPECT_FALSE(fs::exists(pair / ".A.txt.zorv-rename"));

  // The rename goes through the temporary name: one left behind blocks it.
  write_file(pair / ".a.txt.zorv-rename", "stale");
  // The stale file has the temporary name of this target, so the first step fails and A.txt has
  // not moved.
  EXPECT_FALSE(rename_local(pair.path(), "A.txt", "a.txt"));
  EXPECT_EQ(read_file(pair / "A.txt"), "a");
}

TEST(LocalOps, CaseOnlyRenameKeepsAnotherFileOfThatCase) {
  TempFolder pair;
  write_file(pair / "a.txt", "lower");
  write_file(pair / "A.txt", "upper");  // a different file on a case-sensitive volume
  // The target exists with another identity, so the two-step way is not taken and the plain check
  // for an existing target refuses.
  auto r = rename_local(pair.path(), "a.txt", "A.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "A.txt already exists");
  EXPECT_EQ(read_file(pair / "a.txt"), "lower");
  EXPECT_EQ(read_file(pair / "A.txt"), "upper");

  // A hard link is the same file under both names: the second step finds A.txt taken,
  // and the item goes back under its old name.
  fs::remove(pair / "A.txt");
  fs::create_hard_link(pair / "a.txt", pair / "A.txt");
  EXPECT_FALSE(rename_local(pair.path(), "a.txt", "A.txt"));
  EXPECT_EQ(read_file(pair / "a.txt"), "lower");
  EXPECT_TRUE(fs::exists(pair / "A.txt"));
  EXPECT_FALSE(fs::exists(pair / ".A.txt.zorv-rename"));
}

TEST(LocalOps, RenameDoesNotGoThroughLinks) {
  TempFolder pair, outside;
  write_file(pair / "a.txt", "a");
  write_file(pair / "file");
  write_file(outside / "x.txt", "outside");
  fs::create_symlink(outside.path(), pair / "out");
  struct Case {
    const char *from, *to;
  };
  for (const Case& c :
       {Case{"a.txt", "out/a.txt"}, Case{"a.txt", "out/sub/a.txt"}, Case{"a.txt", "file/a.txt"},
        // The source's folders are checked as the target's are: nothing from outside
        // is moved in.
        Case{"out/x.txt", "x.txt"}, Case{"out/x.txt", "in/x.txt"}}) {
    auto r = rename_local(pair.path(), c.from, c.to);
    ASSERT_FALSE(r) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error().os_code().value(), ENOTDIR) << c.from << " -> " << c.to;
  }
  EXPECT_TRUE(fs::exists(pair / "a.txt"));
  EXPECT_FALSE(fs::exists(pair / "x.txt"));
  // The source is looked at before the target's folders are made, so the refused move to in/x.txt
  // leaves no folder "in".
  EXPECT_FALSE(fs::exists(pair / "in"));
  EXPECT_EQ(read_file(outside / "x.txt"), "outside");
  std::vector<std::string> left;
  // Lists the linked folder itself: neither a.txt nor the folder sub of the second case may have
  // been created there.
  for (const auto& e : fs::directory_iterator(outside.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"x.txt"});
}

TEST(LocalOps, TrashFolderOfTheEngine) {
  TempFolder pair, trash;
  const fs::path bin = trash / "bin";
  write_file(pair / "a.txt", "first");
  write_file(pair / "dir/x.txt", "x");
  // The folder bin does not exist yet, so this first call must create it.
  ASSERT_TRUE(move_to_recycle_bin(bin, pair / "a.txt"));
  write_file(pair / "a.txt", "second");
  ASSERT_TRUE(move_to_recycle_bin(bin, pair / "a.txt"));
  ASSERT_TRUE(move_to_recycle_bin(bin, pair / "dir"));
  EXPECT_EQ(read_file(bin / "a.txt"), "first");
  // The second a.txt met the first one's name and got the next number; the first one's content was
  // not replaced.
  EXPECT_EQ(read_file(bin / "a.txt (2)"), "second");
  EXPECT_EQ(read_file(bin / "dir/x.txt"), "x");
  EXPECT_TRUE(fs::is_empty(pair.path()));

  auto missing = move_to_recycle_bin(bin, pair / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Error during a `trash` operation: "));
}

TEST(LocalOps, DesktopTrash) {
  TempFolder pair;
  if (on_tmpfs(pair.path())) GTEST_SKIP() << "a tmpfs has no trash; see the next test";
  write_file(pair / "doc.txt", "doc");
  write_file(pair / "dir/x.txt", "x");
  ASSERT_TRUE(move_to_recycle_bin(std::nullopt, pair / "doc.txt"));
  ASSERT_TRUE(move_to_recycle_bin(std::nullopt, pair / "dir"));
  EXPECT_FALSE(fs::exists(pair / "doc.txt"));
  EXPECT_EQ(read_file(TrashHome::trash() / "files/doc.txt"), "doc");
  EXPECT_EQ(read_file(TrashHome::trash() / "files/dir/x.txt"), "x");
  // The desktop trash keeps a .trashinfo file for each item, with its original path, which a file
  // manager needs to restore it.
  EXPECT_TRUE(fs::exists(TrashHome::trash() / "info/doc.txt.trashinfo"));

  auto missing = move_to_recycle_bin(std::nullopt, pair / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Error during a `trash` operation: "))
      << missing.error().text();
}

TEST(LocalOps, NoTrashOnTmpfsIsAnErrorNotADelete) {
  // Prefers the usual parent folder when that is a tmpfs and otherwise tries /dev/shm; where
  // neither is a writable tmpfs the test is skipped.
  fs::path parent =
      on_tmpfs(TempFolder::default_parent()) ? TempFolder::default_parent() : "/dev/shm";
  if (!on_tmpfs(parent) || access(parent.c_str(), W_OK) != 0) GTEST_SKIP() << "no writable tmpfs";
  TempFolder t(parent);
  write_file(t / "keep.txt", "keep");
  auto r = move_to_recycle_bin(std::nullopt, t / "keep.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Error during a `trash` operation: "))
      << r.error().text();
  // The failure must leave the file in place with its content: a missing trash never turns into a
  // deletion.
  EXPECT_EQ(read_file(t / "keep.txt"), "keep");
}

}  // namespace
}  // namespace zorv
