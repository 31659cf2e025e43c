/*
 * Calls the intake functions directly on an engine opened in a temporary folder, with no run loop,
 * and checks the flags, holds, pending entries and database rows they leave behind. Commands go
 * through the fixture's apply, which also keeps the status that was published. Watcher batches are
 * mostly built by hand with change, while one test lets a real watcher deliver its own. The
 * callback's waiting is tested apart from the engine, on a channel with a single slot.
 */
#include "engine/intake/commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/base/status.h"
#include "engine/test_support.h"
#include "harness/test_server.h"
#include "state/mirror.h"
#include "state/synced.h"
#include "wait_until.h"

namespace zorv::engine {
namespace {

namespace fs = std::filesystem;
using platform::ChangeEvent;
using platform::ChangeKind;
using platform::ModifyKind;
using zorv::testing::TempDir;

// kA and kB are the fixture's pairs, in that order; kC is free for a pair that a test adds.
constexpr const char* kA = "aaaaaaaaaaaaaaaa";
constexpr const char* kB = "bbbbbbbbbbbbbbbb";
constexpr const char* kC = "cccccccccccccccc";

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "a");
    fs::create_directories(dir_.path() / "b");
    // The calls tested here don't touch the server, so nobody needs to listen at this address.
    config_ = testing::test_config("http://127.0.0.1:9",
                                   {testing::test_pair(kA, dir_.path() / "a", "/A"),
                                    testing::test_pair(kB, dir_.path() / "b", "/B")});
    EngineOptions o = testing::test_options(dir_.path() / "state");
    // Far below the default of 400 ms, so that the test waiting for a real change gets it soon.
    o.watch_debounce = runtime::Millis(20);
    opened_.emplace(testing::open_test_engine(config_, std::move(o)));
    // Clears what opening the engine left behind, so that entries and a stale mark found later
    // come from the call under test.
    for (PairRuntime& p : engine().pairs) p.pending.clear();
    engine().server_stale = false;
  }

  Engine& engine() { return opened_->engine; }
  // Valid only after an apply, since latest_ is empty until then.
  const Status& status() { return *latest_; }
  PairRuntime& pair(std::size_t i) { return engine().pairs.at(i); }

  // Applies the command and checks that it ended with a fresh status.
  void apply(const EngineCommand& c) {
    // The exact step of one shows that a command publishes once, not twice. A failed ASSERT
    // returns from apply alone and leaves latest_ as it was; the calling test runs on.
    const uint64_t before = opened_->handle.status_rx.version();
    handle_command(engine(), c, watcher_.sender);
    ASSERT_EQ(opened_->handle.status_rx.version(), before + 1) << c.index();
    latest_ = *opened_->handle.status_rx.borrow();
  }

  // Declared first and so destroyed last: the engine, with its database and watcher, is closed
  // before its folder is removed.
  TempDir dir_;
  AgentConfig config_;
  std::optional<OpenedEngine> opened_;
  runtime::Channel<WatcherResult> watcher_ = runtime::Channel<WatcherResult>::make(kWatcherSlots);
  std::optional<Status> latest_;
};

TEST_F(CommandsTest, SimpleCommandsSetFlagsAndQueueWholePairs) {
  apply(command::SetPaused{true});
  EXPECT_TRUE(engine().config.paused);
  EXPECT_TRUE(status().paused);
  // A pause leaves the server mark alone; the resume below sets it.
  EXPECT_FALSE(engine().server_stale);
  EXPECT_TRUE(pair(0).pending.empty());

  apply(command::SetPaused{false});
  EXPECT_FALSE(engine().config.paused);
  EXPECT_TRUE(engine().server_stale);
  EXPECT_TRUE(pair(0).pending.empty());

  engine().server_stale = false;
  apply(command::SyncNow{});
  EXPECT_TRUE(engine().server_stale);
  for (PairRuntime& p : engine().pairs) EXPECT_EQ(p.pending, std::vector{PendingEntry::folder("")});

  // The deletes answers concern their pair only; the status shows the hold gone at once.
  for (PairRuntime& p : engine().pairs) p.pending.clear();
  // Both pairs are held, so an answer that reached the wrong pair would show.
  pair(0).hold = Hold::deletes(30);
  pair(1).hold = Hold::deletes(40);
  apply(command::ConfirmDeletes{kA});
  EXPECT_TRUE(pair(0).confirm_deletes);
  EXPECT_FALSE(pair(0).hold);
  EXPECT_FALSE(status().pairs[0].hold);
  EXPECT_EQ(pair(0).pending, std::vector{PendingEntry::folder("")});
  EXPECT_TRUE(pair(1).hold);
  apply(command::RestoreDeletes{kB});
  EXPECT_TRUE(pair(1).restore_deletes);
  // Each answer sets its own flag only.
  EXPECT_FALSE(pair(1).confirm_deletes);
  EXPECT_FALSE(pair(1).hold);
  apply(command::ConfirmDeletes{"ffffffffffffffff"});  // unknown: nothing but the status
  // This is still the one entry that RestoreDeletes queued; the unknown id added none.
  EXPECT_EQ(pair(1).pending.size(), 1u);
  // Stop changes nothing in the engine here, but apply checks that it too publishes a status.
  apply(command::Stop{});
}

// An empty pair list is a valid configuration, and SyncNow marks the server stale even with
// nothing to queue.
TEST_F(CommandsTest, SyncNowWithoutPairs) {
  config_.pairs.clear();
  apply(command::Configure{config_});
  engine().server_stale = false;
  apply(command::SyncNow{});
  EXPECT_TRUE(engine().server_stale);
  EXPECT_TRUE(status().pairs.empty());
}

TEST_F(CommandsTest, ConfigureKeepsForgetsAndRebuildsPairs) {
  StateDb& db = engine().db;
  // Gives both pairs a synced row, a problem and an enumerated mark, so that each kind of record
  // can be seen to stay or go with its pair.
  for (const char* id : {kA, kB}) {
    BaseRow row;
    row.rel = "x";
    row.item_id = std::string("i-") + id;
    ASSERT_TRUE(upsert_base(db, id, row));
    ASSERT_TRUE(set_problem(db, id, "p", "why", 1));
    ASSERT_TRUE(set_meta(db, enumerated_key(id), "/" + std::string(id)));
  }
  // Of these three values of A, only last_sync may survive the Configure.
  pair(0).last_sync = 111;
  pair(0).hold = Hold::remote_missing();
  pair(0).pending = {PendingEntry::file("old")};
  pair(1).last_sync = 222;

  // A stays, B is removed, C is new and paused.
  AgentConfig next = config_;
  next.pairs = {config_.pairs[0], testing::test_pair(kC, dir_.path() / "c", "/C", true)};
  apply(command::Configure{next});
  EXPECT_EQ(engine().config, next);
  EXPECT_TRUE(engine().server_stale);
  ASSERT_EQ(engine().pairs.size(), 2u);
  EXPECT_EQ(pair(0).last_sync, 111);
  EXPECT_FALSE(pair(0).hold);
  // One entry comes with the new pair state and one from the queueing at the end of configure;
  // "old" is gone. C is paused, so its first entry was cleared and it has just one.
  EXPECT_EQ(pair(0).pending, (std::vector{PendingEntry::folder(""), PendingEntry::folder("")}));
  EXPECT_EQ(pair(1).config.id, kC);
  EXPECT_EQ(pair(1).pending, std::vector{PendingEntry::folder("")});
  EXPECT_TRUE(base_row(db, kA, "x"));
  EXPECT_FALSE(base_row(db, kB, "x"));
  // Two problems were set, one for each pair; B's went with the pair.
  EXPECT_EQ(all_problems(db)->size(), 1u);
  EXPECT_TRUE(get_meta(db, enumerated_key(kA)));
  EXPECT_FALSE(get_meta(db, enumerated_key(kB)));

  // A moves to another server folder: its synced rows go, its listing mark stays.
  next.pairs[0].remote_path = "/Elsewhere";
  apply(command::Configure{next});
  // The id and the local folder are the same, but the changed remote_path is enough to drop the
  // 111.
  EXPECT_FALSE(pair(0).last_sync);
  EXPECT_FALSE(base_row(db, kA, "x"));
  EXPECT_TRUE(get_meta(db, enumerated_key(kA)));
}

TEST_F(CommandsTest, ConfigureRestartsTheWatcherOnlyWhenTheFoldersChange) {
  start_watcher(engine(), watcher_.sender);
  ASSERT_TRUE(engine().watcher);
  EXPECT_EQ(engine().watched_roots, (std::vector{dir_.path() / "a", dir_.path() / "b"}));
  const platform::FolderWatcher* first = engine().watcher.get();

  // Differs in its pause flags alone. The folders and their order are equal, so the watcher is
  // kept.
  AgentConfig same = config_;
  same.paused = true;
  same.pairs[1].paused = true;
  apply(command::Configure{same});
  EXPECT_EQ(engine().watcher.get(), first);

  // The same two folders in the other order count as a change.
  AgentConfig swapped = config_;
  std::swap(swapped.pairs[0], swapped.pairs[1]);
  apply(command::Configure{swapped});
  // (The new watcher may well sit at the old one's address: the roots tell the restart.)
  ASSERT_TRUE(engine().watcher);
  EXPECT_EQ(engine().watched_roots, (std::vector{dir_.path() / "b", dir_.path() / "a"}));
}

TEST_F(CommandsTest, FoldersThatCannotBeWatchedAreReportedAndTheRestWatched) {
  AgentConfig next = config_;
  // This folder is never created, so watching it fails.
  next.pairs[0].local_path = dir_.path() / "missing";
  apply(command::Configure{next});
  ASSERT_TRUE(engine().watcher);
  // The list holds the folders that were asked for, including the one that couldn't be watched.
  EXPECT_EQ(engine().watched_roots, (std::vector{dir_.path() / "missing", dir_.path() / "b"}));
  ASSERT_FALSE(engine().activity.empty());
  const Activity& a = engine().activity.front();
  EXPECT_EQ(a.kind, "error");
  // The text ends with the system's own error; number 2 is ENOENT on Unix.
  EXPECT_EQ(a.text, "Can't watch " + (dir_.path() / "missing").string() +
                        ": No such file or directory (os error 2)");

  // The other folder's changes arrive.
  std::ofstream(dir_.path() / "b" / "new.txt") << "x";
  // The runtime serves only to await the channel from plain test code, until the watcher's batch
  // arrives.
  runtime::Runtime rt;
  std::optional<WatcherResult> got = rt.block_on([&]() { return watcher_.receiver.receive(); });
  ASSERT_TRUE(got);
  handle_local_events(engine(), *got);
  // Looks at the last entry because Configure had already queued the whole pair. A new file is a
  // structural change, hence the folder entry.
  EXPECT_EQ(pair(1).pending.back(), PendingEntry::folder("new.txt"));
}

// Builds an event for a single path. The default `modify` suits the kinds other than Modify, and
// `rescan` stands for lost events.
ChangeEvent change(fs::path path, ChangeKind kind, ModifyKind modify = ModifyKind::Any,
                   bool rescan = false) {
  return ChangeEvent{{std::move(path)}, kind, modify, rescan};
}

TEST_F(CommandsTest, LocalEventsQueueByKindAndIgnoreRules) {
  // The paths are made on disk because handle_local_events looks there, not in the event, to tell
  // a file from a folder. "gone.txt", "old.log" and "built" are left out on purpose, to stand for
  // removed paths.
  const fs::path a = dir_.path() / "a";
  fs::create_directories(a / "sub");
  fs::create_directories(a / "node_modules");
  std::ofstream(a / "f.txt") << "x";
  std::ofstream(a / "sub" / ".zorvignore") << "x";
  std::ofstream(a / "skip.log") << "x";
  // "*.log" matches files and folders, "built/" folders alone. So the removed "old.log" is ignored
  // both ways and dropped, while the removed "built" could have been a file and is queued.
  std::ofstream(a / ".zorvignore") << "*.log\nbuilt/\n";
  // Loaded by hand, since the rules file was written after the engine was opened and no event
  // reports it here.
  pair(0).ignore = std::make_shared<const IgnoreRules>(load_ignore_file(a));

  struct Case {
    const char* name;
    ChangeEvent event;
    std::vector<PendingEntry> want;
  };
  // For a file that exists the event decides: data, metadata and access give a file entry,
  // creation and renaming a folder entry.
  const Case cases[] = {
      {"data change of a file",
       change(a / "f.txt", ChangeKind::Modify, ModifyKind::Data),
       {PendingEntry::file("f.txt")}},
      {"metadata change",
       change(a / "f.txt", ChangeKind::Modify, ModifyKind::Metadata),
       {PendingEntry::file("f.txt")}},
      {"access", change(a / "f.txt", ChangeKind::Access), {PendingEntry::file("f.txt")}},
      {"creation", change(a / "f.txt", ChangeKind::Create), {PendingEntry::folder("f.txt")}},
      {"rename",
       change(a / "f.txt", ChangeKind::Modify, ModifyKind::Name),
       {PendingEntry::folder("f.txt")}},
      {"removal", change(a / "gone.txt", ChangeKind::Remove), {PendingEntry::folder("gone.txt")}},
      {"content change of a folder",
       change(a / "sub", ChangeKind::Modify, ModifyKind::Data),
       {PendingEntry::folder("sub")}},
      {"ignore file in a subfolder",
       change(a / "sub/.zorvignore", ChangeKind::Modify, ModifyKind::Data),
       {PendingEntry::file("sub/.zorvignore")}},
      {"built-in ignored folder", change(a / "node_modules", ChangeKind::Create), {}},
      {"user rule", change(a / "skip.log", ChangeKind::Modify, ModifyKind::Data), {}},
      {"gone, ignored both ways", change(a / "old.log", ChangeKind::Remove), {}},
      {"gone, ignored as a folder only",
       change(a / "built", ChangeKind::Remove),
       {PendingEntry::folder("built")}},
      {"lost events",
       change(a / "f.txt", ChangeKind::Other, ModifyKind::Any, true),
       {PendingEntry::folder("")}},
      {"outside every pair", change(dir_.path() / "elsewhere.txt", ChangeKind::Create), {}},
  };
  for (const Case& c : cases) {
    pair(0).pending.clear();
    handle_local_events(engine(), WatcherResult(std::vector{c.event}));
    EXPECT_EQ(pair(0).pending, c.want) << c.name;
    // No case has a path in the second pair's folder, so nothing may reach it.
    EXPECT_TRUE(pair(1).pending.empty()) << c.name;
  }
}

TEST_F(CommandsTest, RootIgnoreFileReloadsTheRules) {
  const fs::path a = dir_.path() / "a";
  std::ofstream(a / "x.tmp") << "x";
  // Shows that the later match comes from the reloaded rules and not from a built-in one.
  ASSERT_FALSE(is_ignored_path(*pair(0).ignore, "x.tmp", false));
  std::ofstream(a / ".zorvignore") << "*.tmp\n";
  // Keeps the old rules alive, so the new ones can't take their address and the comparison below
  // proves a replacement.
  const auto before = pair(0).ignore;
  handle_local_events(engine(),
                      WatcherResult(std::vector{change(a / ".zorvignore", ChangeKind::Create)}));
  EXPECT_NE(pair(0).ignore, before);
  EXPECT_TRUE(is_ignored_path(*pair(0).ignore, "x.tmp", false));
  EXPECT_EQ(pair(0).pending, std::vector{PendingEntry::folder("")});
}

TEST_F(CommandsTest, PairFoldersThemselvesAndErrors) {
  // Nested pairs: a path in both is queued on both.
  AgentConfig next = config_;
  // Puts the second pair's folder inside the first one's.
  next.pairs[1].local_path = dir_.path() / "a" / "inner";
  fs::create_directories(dir_.path() / "a" / "inner");
  apply(command::Configure{next});
  // Configure queued both pairs whole, which would hide the entries looked for.
  for (PairRuntime& p : engine().pairs) p.pending.clear();
  std::ofstream(dir_.path() / "a" / "inner" / "f") << "x";
  handle_local_events(
      engine(),
      WatcherResult(std::vector{change(dir_.path() / "a" / "inner" / "f", ChangeKind::Create)}));
  // One path gives two rels, each counted from its own pair's folder.
  EXPECT_EQ(pair(0).pending, std::vector{PendingEntry::folder("inner/f")});
  EXPECT_EQ(pair(1).pending, std::vector{PendingEntry::folder("f")});

  // The pair folder itself: held when gone, queued whole either way.
  for (PairRuntime& p : engine().pairs) p.pending.clear();
  fs::remove_all(dir_.path() / "a" / "inner");
  handle_local_events(
      engine(),
      WatcherResult(std::vector{change(dir_.path() / "a" / "inner", ChangeKind::Remove)}));
  EXPECT_EQ(pair(1).hold, Hold::local_missing());
  EXPECT_EQ(pair(1).pending, std::vector{PendingEntry::folder("")});
  // To the outer pair the removed folder is just the path "inner", so its own folder is not
  // missing.
  EXPECT_FALSE(pair(0).hold);

  // Watcher errors queue every pair whole.
  for (PairRuntime& p : engine().pairs) p.pending.clear();
  handle_local_events(engine(), WatcherResult(std::vector{Error("reading folder changes")}));
  for (PairRuntime& p : engine().pairs) EXPECT_EQ(p.pending, std::vector{PendingEntry::folder("")});
}

TEST_F(CommandsTest, PathsUnderTheCanonicalFolderMapToThePair) {
  // The temporary folder may itself lie behind a link, as on macOS, so it is made canonical to
  // compare equal with resolved_root.
  const fs::path real = fs::canonical(dir_.path()) / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir_.path() / "via-link");
  AgentConfig next = config_;
  next.pairs = {testing::test_pair(kA, dir_.path() / "via-link", "/A")};
  apply(command::Configure{next});
  ASSERT_EQ(pair(0).resolved_root, real);
  pair(0).pending.clear();
  std::ofstream(real / "f") << "x";
  handle_local_events(engine(), WatcherResult(std::vector{change(real / "f", ChangeKind::Create)}));
  // "real/f" is not under the configured "via-link", so it can only have matched through
  // resolved_root.
  EXPECT_EQ(pair(0).pending, std::vector{PendingEntry::folder("f")});
}

TEST(WatcherCallback, NeverBlocksForeverOnAFullChannel) {
  // With a single slot, the second batch already finds the channel full.
  auto ch = runtime::Channel<WatcherResult>::make(1);
  platform::WatchCallback cb = watcher_callback(ch.sender);
  std::stop_source stop;
  cb(WatcherResult(std::vector<Error>{}), stop.get_token());
  ASSERT_EQ(ch.receiver.size(), 1u);

  // Full: waits for room, and delivers its batch once there is some.
  std::atomic<bool> returned{false};
  // The thread may find the channel full or the slot already freed; either way its batch ends up
  // in the channel. It is joined before the callback is used again, so no two threads run it at
  // once.
  std::thread waiting([&] {
    cb(WatcherResult(std::vector<Error>{}), stop.get_token());
    returned = true;
  });
  ASSERT_TRUE(ch.receiver.try_receive());
  ASSERT_TRUE(zorv::testing::wait_until([&] { return returned.load(); }));
  waiting.join();
  EXPECT_EQ(ch.receiver.size(), 1u);

  // Full again: waits until the watcher stops, and then drops its batch.
  std::thread stopped([&] { cb(WatcherResult(std::vector<Error>{}), stop.get_token()); });
  // The stop may come before or after the callback's first try. The channel is full in both cases,
  // so the batch is dropped.
  stop.request_stop();
  stopped.join();
  // The one batch left is the earlier one.
  EXPECT_EQ(ch.receiver.size(), 1u);

  // Once the engine is gone, a full channel or not, the batch is dropped at once.
  std::stop_source live;
  // `live` is never asked to stop, so only the closing of the channel can end this wait.
  std::thread gone([&] { cb(WatcherResult(std::vector<Error>{}), live.get_token()); });
  ch.receiver.close();
  gone.join();
  // Runs on the test's own thread, where a callback that went on waiting would hang the test.
  cb(WatcherResult(std::vector<Error>{}), live.get_token());
}

}  // namespace
}  // namespace zorv::engine
