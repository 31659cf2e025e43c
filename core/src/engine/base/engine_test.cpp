/*
 * Checks how an engine is opened and the small rules around that, without a server or a run loop.
 * The OpenEngine tests look at the state a new engine and its handle start with and at the error
 * of the step that failed. The database test runs prepare_state_db and then opens an engine on
 * what it left. The rest cover resolved roots, the order of pending entries and the interruption
 * error.
 */
#include "engine/base/engine.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/engine_thread.h"
#include "engine/test_support.h"
#include "harness/test_server.h"
#include "runtime/runtime.h"

namespace zorv::engine {
namespace {

namespace fs = std::filesystem;
using testing::open_test_engine;
using testing::test_config;
using testing::test_options;
using testing::test_pair;
using zorv::testing::TempDir;

// Nothing listens here; open_engine makes no request.
constexpr const char* kNoServer = "http://127.0.0.1:9";

// One pair has a folder with its own ignore file, the other's folder is missing: opening has to
// succeed for both, since a missing pair folder is no error at this stage.
TEST(OpenEngine, BuildsTheEngineWithItsInitialState) {
  TempDir t;
  fs::create_directory(t.path() / "a");
  std::ofstream(t.path() / "a" / ".zorvignore") << "*.tmp\n";
  AgentConfig config =
      test_config(kNoServer, {test_pair("aaaaaaaaaaaaaaaa", t.path() / "a", "/A"),
                              test_pair("bbbbbbbbbbbbbbbb", t.path() / "missing", "/B")});
  // Neither `state` nor `nested` exists yet, so this also checks that missing parents are created.
  OpenedEngine o = open_test_engine(config, test_options(t.path() / "state" / "nested"));

  EXPECT_TRUE(fs::exists(t.path() / "state" / "nested" / "state.db"));
  EXPECT_EQ(o.engine.config, config);
  ASSERT_EQ(o.engine.pairs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const PairRuntime& p = o.engine.pairs[i];
    EXPECT_EQ(p.config, config.pairs[i]);
    EXPECT_EQ(p.pending, std::vector{PendingEntry::folder("")});
    EXPECT_FALSE(p.hold);
    EXPECT_FALSE(p.confirm_deletes || p.restore_deletes);
    EXPECT_FALSE(p.last_sync);
    ASSERT_TRUE(p.ignore);
  }
  // The pair's own rules are loaded; a missing folder gets the built-in ones alone.
  EXPECT_TRUE(is_ignored_path(*o.engine.pairs[0].ignore, "x.tmp", false));
  EXPECT_FALSE(is_ignored_path(*o.engine.pairs[1].ignore, "x.tmp", false));
  EXPECT_FALSE(o.engine.pairs[1].resolved_root);

  EXPECT_TRUE(o.engine.server_stale);
  EXPECT_FALSE(o.engine.online || o.engine.signed_out || o.engine.server_info_read);
  EXPECT_EQ(o.handle.status_rx.borrow()->state, EngineState::Starting);
  EXPECT_EQ(*o.handle.status_rx.borrow(), Status{});
  EXPECT_FALSE(*o.handle.progress_rx.borrow());
  EXPECT_FALSE(*o.handle.transfer_rx.borrow());
  EXPECT_FALSE(o.handle.command_waiting->load());
  // Engine and handle must hold the same flag, not two that both read false, or a command
  // announced through the handle would go unseen.
  EXPECT_EQ(o.handle.command_waiting, o.engine.command_waiting);

  // The watches close when the engine goes.
  { Engine gone = std::move(o.engine); }
  EXPECT_TRUE(o.handle.status_rx.is_closed());
  EXPECT_TRUE(o.handle.progress_rx.is_closed());
}

TEST(OpenEngine, WithoutPairs) {
  TempDir t;
  OpenedEngine o = open_test_engine(test_config(kNoServer), test_options(t.path()));
  EXPECT_TRUE(o.engine.pairs.empty());
}

TEST(OpenEngine, FailsAtTheFirstFailingStep) {
  TempDir t;
  std::ofstream(t.path() / "file") << "x";
  // `file` is a regular file, so no folder can be made below it. The system's error code has to
  // remain readable on the returned error.
  Result<OpenedEngine> no_folder =
      open_engine(test_config(kNoServer), std::nullopt, test_options(t.path() / "file" / "state"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().os_code(), std::errc::not_a_directory);

  // state.db is a folder: the database cannot open.
  fs::create_directories(t.path() / "s" / "state.db");
  // The state folder exists here, so the first step passes and the error comes from the database
  // step.
  Result<OpenedEngine> no_db =
      open_engine(test_config(kNoServer), std::nullopt, test_options(t.path() / "s"));
  ASSERT_FALSE(no_db);
  // message() gives the outermost context alone, while text() appends the cause after a colon.
  EXPECT_EQ(no_db.error().message(), "opening the state database");
  EXPECT_EQ(no_db.error().text().rfind("opening the state database: ", 0), 0u);
  ASSERT_TRUE(no_db.error().cause());
}

// A first start finds no database: the one made for it is left empty for the engine to
// fill, not opened, filled and closed first by the damage check. A database with content
// is still checked, and a damaged one set aside.
TEST(PrepareStateDb, LeavesAFreshDatabaseToTheEngineAndChecksAnyOther) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // of state.db beforehand; none: no file
    bool set_aside;
  };
  // An empty file counts as fresh, like no file at all. Only the 4096 bytes of x are content that
  // can't be read as a database.
  const Case cases[] = {
      {"first start", std::nullopt, false},
      {"an empty file", "", false},
      {"not a database", std::string(4096, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path db = t.path() / "state.db";
    if (c.content) std::ofstream(db, std::ios::binary) << *c.content;

    Result<std::optional<std::string>> prepared = prepare_state_db(t.path());
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->has_value(), c.set_aside);
    if (!c.set_aside) {
      // file_size throws when there is no file, so the first start also has to leave an empty one
      // behind.
      EXPECT_EQ(fs::file_size(db), 0u);
      EXPECT_FALSE(fs::exists(t.path() / "state.db-wal"));
    }
    // The engine opens what is left there, and writes its tables into it.
    OpenedEngine o = open_test_engine(test_config(kNoServer), test_options(t.path()));
    // Holds for the damaged case too: once that file is set aside, a new database is built under
    // the same name.
    EXPECT_GT(fs::file_size(db), 0u);
  }
}

TEST(ResolveRoot, GivesTheCanonicalPathOnlyWhenItDiffers) {
  TempDir t;
  // The temporary folder may itself lie behind a link on some systems. Starting from its canonical
  // path keeps that from making `real / "dir"` differ.
  const fs::path real = fs::canonical(t.path());
  fs::create_directory(real / "dir");
  fs::create_directory_symlink(real / "dir", real / "link");
  struct Case {
    fs::path folder;
    std::optional<fs::path> want;
  };
  // The link and the path with a dot both resolve to `dir` and differ from it as written. The
  // missing folder gives nothing, just like a path that is canonical already.
  const Case cases[] = {
      {real / "dir", std::nullopt},
      {real / "link", real / "dir"},
      {real / "." / "dir", real / "dir"},
      {real / "missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_root(c.folder), c.want) << c.folder;
}

// Folder "b" comes before file "a" because the kind is compared before the name. Among names, "B"
// (0x42) precedes "b" (0x62), and the name starting with 0xc3 follows "a" (0x61), which holds only
// when bytes are compared as unsigned.
TEST(PendingEntry, OrdersFolderEntriesFirstThenRelsByByte) {
  std::vector<PendingEntry> v = {PendingEntry::file("a"), PendingEntry::folder("b"),
                                 PendingEntry::folder("B"), PendingEntry::file("\xc3\xa9"),
                                 PendingEntry::folder("")};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (std::vector{PendingEntry::folder(""), PendingEntry::folder("B"),
                            PendingEntry::folder("b"), PendingEntry::file("a"),
                            PendingEntry::file("\xc3\xa9")}));
}

TEST(Interrupted, IsFoundAlongTheChain) {
  Error e = interrupted_error();
  EXPECT_EQ(e.text(), "stopped for a waiting command");
  EXPECT_TRUE(is_interrupted(e));
  EXPECT_TRUE(is_interrupted(e.wrap("hashing a.txt")));
  // The same text without the Interrupted detail is an ordinary error.
  EXPECT_FALSE(is_interrupted(Error("stopped for a waiting command")));
}

}  // namespace
}  // namespace zorv::engine
