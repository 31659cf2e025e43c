// Recording what a pass did and the local deletions it makes, on a real folder and a
// real state.db: names the server gives are kept inside their folder, a file edited
// after its hash was taken is never recorded as synced, a folder deleted on the server
// takes along only what was synced, and a pass that fails hands its work back.
#include "engine/transfers/recording.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/actions/local_actions.h"
#include "engine/intake/compare.h"
#include "engine/pass/pair_pass.h"
#include "engine/pass_test_support.h"
#include "engine/test_support.h"
#include "harness/test_server.h"
#include "localfs/ops.h"
#include "platform/fs.h"
#include "platform/test_files.h"
#include "runtime/runtime.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {
namespace {

namespace fs = std::filesystem;
using zorv::testing::TempDir;

// SetUp configures the pair under this id and the tests read and write base rows under it, so both
// uses must stay the same.
constexpr const char* kA = "aaaaaaaaaaaaaaaa";

// The pair folder, the trash and the state directory lie side by side in one temporary folder, so
// the tests can look for a file that left the pair folder or went to the trash.
class RecordingTest : public testing::ServerSuite {
 protected:
  void SetUp() override {
    ServerSuite::SetUp();
    fs::create_directories(root());
    EngineOptions o = testing::test_options(dir_.path() / "state", clock_);
    o.trash_dir = trash();
    opened_.emplace(testing::open_test_engine(
        testing::test_config(server().url(), {testing::test_pair(kA, root(), "/A")}), std::move(o),
        token_));
    // The engine keeps a plain pointer to the fixture's runtime, so rt_ has to outlive it.
    engine().runtime = &rt_;
  }

  Engine& engine() { return opened_->engine; }
  const PairConfig& pair() { return engine().pairs[0].config; }
  fs::path root() const { return dir_.path() / "pair"; }
  fs::path trash() const { return dir_.path() / "trash"; }

  // The time is set after the write, since writing would move it to the present. A failed ASSERT
  // leaves just this helper; the test itself goes on.
  void put_file(const std::string& rel, const std::string& content, int64_t mtime) {
    zorv::testing::write_file(root() / rel, content);
    ASSERT_TRUE(set_local_mtime(root() / rel, mtime));
  }
  // Reads size and time back from disk instead of reusing the values given to put_file, so they
  // equal what a later look at the untouched file finds. If the look-up fails, the test is marked
  // failed and gets an empty value.
  HashedFile as_now(const std::string& rel) {
    Result<platform::FileAttrs> a = platform::stat_path(root() / rel, platform::Follow::No);
    EXPECT_TRUE(a) << rel;
    return a ? HashedFile{a->size, a->mtime_ms, std::nullopt} : HashedFile{};
  }

  // Members are destroyed in reverse order: the engine goes first, then the runtime it points to,
  // and the temporary folder with its database last.
  TempDir dir_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt_;
  std::optional<OpenedEngine> opened_;
};

// One or two dots are refused, three are an ordinary name. The name with a NUL is built with its
// length, 3: from the bare literal it would end at the NUL and become the usable name "a".
TEST(UsableServerName, OnlyNamesThatStayInTheirFolder) {
  struct Case {
    std::string name;
    bool usable;
  } cases[] = {
      {"b.txt", true}, {"...", true},   {".hidden", true}, {"a b", true},
      {"", false},     {".", false},    {"..", false},     {"x/y", false},
      {"../y", false}, {"x\\y", false}, {"/", false},      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(usable_server_name(c.name), c.usable) << c.name;
}

TEST_F(RecordingTest, ARenameToMatchTheServerNeverLeavesTheFolderNorReplacesAFile) {
  put_file("docs/a.txt", "mine", 1'700'000'000'000);
  put_file("docs/taken.txt", "another", 1'700'000'000'000);
  // Seen from docs/, the first name would move the file up to a.txt in the pair folder, which is
  // looked for further down.
  for (const char* bad : {"../a.txt", "x/a.txt", "..\\a.txt", "..", "."}) {
    Result<void> r = rename_to_match_server(engine(), pair(), "docs/a.txt", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "the server's name for it can't be used here");
  }
  // This name is usable but taken. A plain POSIX rename would replace the target without an error,
  // so both contents are read afterwards.
  Result<void> taken = rename_to_match_server(engine(), pair(), "docs/a.txt", "taken.txt");
  EXPECT_FALSE(taken);
  EXPECT_EQ(zorv::testing::read_file(root() / "docs/a.txt"), "mine");
  EXPECT_EQ(zorv::testing::read_file(root() / "docs/taken.txt"), "another");
  EXPECT_FALSE(fs::exists(root() / "a.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "a.txt"));

  BaseRow b;
  b.rel = "docs/a.txt";
  b.item_id = "i1";
  b.etag = "e1";
  ASSERT_TRUE(upsert_base(engine().db, kA, b));
  ASSERT_TRUE(rename_to_match_server(engine(), pair(), "docs/a.txt", "A.txt"));
  EXPECT_EQ(zorv::testing::read_file(root() / "docs/A.txt"), "mine");
  EXPECT_TRUE(base_row(engine().db, kA, "docs/A.txt"));
  EXPECT_FALSE(base_row(engine().db, kA, "docs/a.txt"));
}

TEST_F(RecordingTest, AFileEditedAfterItsHashIsNotRecordedAsSynced) {
  struct Case {
    const char* name;
    std::string content;
    int64_t mtime;
  } edits[] = {
      {"longer", "hashed content, and more", 1'700'000'000'000},
      {"same size, new time", "HASHED CONTENT", 1'700'000'005'000},
      {"same size and time", "HASHED CONTENT", 1'700'000'000'000},
  };
  for (const Case& c : edits) {
    SCOPED_TRACE(c.name);
    put_file("f.txt", "hashed content", 1'700'000'000'000);
    // Taken before the edit, so it describes the content that was hashed, not what is on disk when
    // the base is recorded.
    const HashedFile hashed = as_now("f.txt");
    put_file("f.txt", c.content, c.mtime);
    Result<void> r = record_file_base(engine(), pair(), "f.txt", "i1", "e1", "h", &hashed);
    // True for the third edit: both texts have 14 bytes and put_file sets the old time again.
    if (c.mtime == hashed.mtime && c.content.size() == hashed.size) {
      // Nothing the file system tells apart: the one case a hash check would need.
      EXPECT_TRUE(r);
      // Drops the row that this accepted edit left, so the one read at the end can only come from
      // the last call.
      ASSERT_TRUE(delete_base_under(engine().db, kA, "f.txt"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find<LocalChanged>(), nullptr);
    EXPECT_FALSE(base_row(engine().db, kA, "f.txt"));
  }

  put_file("f.txt", "hashed content", 1'700'000'000'000);
  const HashedFile hashed = as_now("f.txt");
  ASSERT_TRUE(record_file_base(engine(), pair(), "f.txt", "i1", "e1", "h", &hashed));
  std::optional<BaseRow> row = base_row(engine().db, kA, "f.txt");
  ASSERT_TRUE(row);
  // The hash is stored as it was handed in: "h" is no hash of this content, so recording trusts
  // the caller for it and compares just size and time.
  EXPECT_EQ(row->hash, "h");
  EXPECT_EQ(row->size, 14);
  EXPECT_EQ(row->mtime, 1'700'000'000'000);
}

TEST_F(RecordingTest, AFolderDeletedOnTheServerTakesAlongOnlyWhatWasSynced) {
  // d/ and d/keep/ are synced, each with one synced file; d/late.txt appears after the
  // scan and d/keep/new.txt has no base row.
  auto synced = [&](const std::string& rel, bool dir) {
    const std::string hash =
        dir ? "" : zorv::testing::sha256_hex(zorv::testing::read_file(root() / rel));
    std::optional<BaseRow> b = testing::base_row_on_disk(root() / rel, rel, hash);
    ASSERT_TRUE(b) << rel;
    ASSERT_TRUE(upsert_base(engine().db, kA, *b));
  };
  // Two equal trees: "whole" stays as synced and can go entirely, while "d" gets two extra files
  // that must survive.
  for (const char* top : {"d", "whole"}) {
    put_file(std::string(top) + "/a.txt", "synced a", 1'700'000'000'000);
    put_file(std::string(top) + "/keep/b.txt", "synced b", 1'700'000'000'000);
    synced(top, true);
    synced(std::string(top) + "/a.txt", false);
    synced(std::string(top) + "/keep", true);
    synced(std::string(top) + "/keep/b.txt", false);
  }
  put_file("d/keep/new.txt", "never synced", 1'700'000'000'000);
  // 100 s after the files' modification times, so they don't look as if they were just being
  // written.
  clock_->set_wall_ms(1'700'000'100'000);
  // The empty rel is the pair folder itself, so one scan covers both trees.
  std::vector<PendingEntry> work = {PendingEntry::folder("")};
  Result<PassContext> ctx = rt_.block_on(
      [&] { return scan_and_compare(engine(), pair(), engine().pairs[0].ignore, work, true); });
  ASSERT_TRUE(ctx) << ctx.error().text();
  // The context has no entry for this file, so a deletion that relied on the scan alone would take
  // it along with d/.
  put_file("d/late.txt", "made after the scan", 1'700'000'000'000);

  EXPECT_TRUE(delete_here(engine(), pair(), "whole", *ctx));
  EXPECT_FALSE(fs::exists(root() / "whole"));
  EXPECT_FALSE(base_row(engine().db, kA, "whole/keep/b.txt"));
  // The activity names the desktop's Trash, where the item went.
  EXPECT_EQ(engine().activity.front().text, "Deleted on the server: moved to the Trash");

  // Emptied so that the comparison below sees just what deleting "d" queues.
  engine().pairs[0].pending.clear();
  EXPECT_TRUE(delete_here(engine(), pair(), "d", *ctx));
  EXPECT_EQ(zorv::testing::read_file(root() / "d/late.txt"), "made after the scan");
  EXPECT_EQ(zorv::testing::read_file(root() / "d/keep/new.txt"), "never synced");
  EXPECT_FALSE(fs::exists(root() / "d/a.txt"));
  EXPECT_FALSE(fs::exists(root() / "d/keep/b.txt"));
  // The rows of d and d/keep go too, although both folders still exist on disk for the files left
  // in them.
  for (const char* rel : {"d", "d/a.txt", "d/keep", "d/keep/b.txt"}) {
    EXPECT_FALSE(base_row(engine().db, kA, rel)) << rel;
  }
  // What stays is looked at again, as new.
  EXPECT_EQ(engine().pairs[0].pending, std::vector<PendingEntry>{PendingEntry::folder("d")});
  EXPECT_EQ(engine().activity.front().text,
            "Deleted on the server: moved what was synced to the Trash and kept the rest here");

  // Everything that left the pair folder is in the trash.
  std::multiset<std::string> trashed;
  for (const auto& e : fs::recursive_directory_iterator(trash())) {
    if (e.is_regular_file()) trashed.insert(zorv::testing::read_file(e.path()));
  }
  // A multiset, because both trees hold the same two texts: a set would not notice if one copy
  // were lost instead of moved. Either kept file would show up here as an extra entry.
  EXPECT_EQ(trashed, (std::multiset<std::string>{"synced a", "synced a", "synced b", "synced b"}));
}

TEST_F(RecordingTest, APassThatFailsPutsItsWorkBack) {
  server().mkdir("/A");
  Entry folder;
  // Id and etag come from the server, so the mirror row agrees with the folder that really exists
  // there.
  folder.id = server().stat("/A")["id"];
  folder.path = "/A";
  folder.kind = EntryKind::Dir;
  folder.etag = server().stat("/A")["etag"];
  ASSERT_TRUE(upsert_remote(engine().db, folder));
  // The session ends at the first upload: the pass stops there.
  server().add_fault({{"path", "/api/v1/uploads*"}, {"status", 401}, {"times", -1}});
  put_file("new.txt", "to upload", 1'700'000'000'000);
  put_file("sub/other.txt", "to upload too", 1'700'000'000'000);
  clock_->set_wall_ms(1'700'000'100'000);
  // The file is listed before the folder, but the list handed back has the folder first. Vectors
  // compare in order, so the check below covers that order too.
  engine().pairs[0].pending = {PendingEntry::file("new.txt"), PendingEntry::folder("sub")};

  Result<void> r = rt_.block_on([&] { return run_pair_pass(engine(), 0); });
  ASSERT_FALSE(r);
  // A refused session is a real failure and must not pass for an interruption, which is what a
  // waiting command causes.
  EXPECT_FALSE(is_interrupted(r.error())) << r.error().text();
  // The work list as the pass had reduced it.
  EXPECT_EQ(engine().pairs[0].pending, (std::vector<PendingEntry>{PendingEntry::folder("sub"),
                                                                  PendingEntry::file("new.txt")}));
  EXPECT_FALSE(base_row(engine().db, kA, "new.txt"));
}

}  // namespace
}  // namespace zorv::engine
