// One sync pass of the engine against the test server: when the mirror is read, the
// server info, due pairs, failures of pairs and of the server, and the last-sync time.
#include "engine/pass/sync_pass.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/base/status.h"
#include "engine/pass_test_support.h"
#include "engine/test_support.h"
#include "harness/test_server.h"
#include "localfs/ops.h"
#include "platform/test_files.h"
#include "runtime/runtime.h"
#include "state/mirror.h"

namespace zorv::engine {
namespace {

namespace fs = std::filesystem;
using testing::test_pair;
using zorv::testing::TempDir;

constexpr const char* kA = "aaaaaaaaaaaaaaaa";
constexpr const char* kB = "bbbbbbbbbbbbbbbb";
constexpr const char* kC = "cccccccccccccccc";

class SyncPassTest : public testing::ServerSuite {
 protected:
  void SetUp() override {
    ServerSuite::SetUp();
    opened_.reset();
    dir_.emplace();
  }

  // An engine (not running) over the pairs' folders, which exist here and on the
  // server, both named by the first letter of the pair id ("/a" for kA); the pending
  // lists keep their whole-pair entry.
  Engine& open(std::vector<const char*> ids) {
    std::vector<PairConfig> pairs;
    for (const char* id : ids) {
      const std::string name(1, id[0]);
      fs::create_directories(dir_->path() / name);
      server().mkdir("/" + name);
      pairs.push_back(test_pair(id, dir_->path() / name, "/" + name));
    }
    opened_.emplace(testing::open_test_engine(testing::test_config(server().url(), pairs),
                                              testing::test_options(dir_->path() / "state", clock_),
                                              token_));
    opened_->engine.runtime = &rt_;
    return opened_->engine;
  }
  Engine& engine() { return opened_->engine; }
  const Status& published() { return *opened_->handle.status_rx.borrow(); }
  uint64_t publications() { return opened_->handle.status_rx.version(); }

  void pass() {
    rt_.block_on([this]() -> runtime::Task<void> { co_await run_sync_pass(engine()); });
  }
  std::size_t asked(std::string_view path) { return server().requests_to(path).size(); }
  // The activities of a kind, less the pair passes' note of a whole-folder comparison.
  std::vector<Activity> activities(std::string_view kind) {
    std::vector<Activity> out;
    for (const Activity& a : engine().activity) {
      if (a.kind == kind && a.text != "Compared the whole folder") out.push_back(a);
    }
    return out;
  }

  std::optional<TempDir> dir_;
  // The engine's time stands still unless a test moves it: times taken apart in a pass
  // are equal.
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt_;
  std::optional<OpenedEngine> opened_;
};

TEST_F(SyncPassTest, SignedOutOnlyPublishesTheStatus) {
  Engine& e = open({kA});
  e.signed_out = true;
  const uint64_t before = publications();
  pass();
  EXPECT_EQ(publications(), before + 1);
  EXPECT_TRUE(published().signed_out);
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(e.pairs[0].pending, std::vector{PendingEntry::folder("")});
}

TEST_F(SyncPassTest, ReadsTheServerInfoOncePerOnlinePeriod) {
  struct Case {
    uint64_t offered;
    uint64_t used;
  };
  for (const Case c : {Case{64u << 20, 16u << 20}, Case{8u << 20, 8u << 20}}) {
    SetUp();
    server().configure({{"partSize", c.offered}, {"quickTransfers", true}});
    Engine& e = open({kA});
    pass();
    EXPECT_EQ(e.part_size, c.used);
    EXPECT_TRUE(e.quick_transfers);
    EXPECT_TRUE(e.server_info_read);
    EXPECT_TRUE(e.online);
    EXPECT_EQ(asked("/api/v1/info"), 1u);
    EXPECT_TRUE(server().requests_to("/api/v1/info")[0].query.empty());
    ASSERT_TRUE(e.last_sync);
    EXPECT_EQ(e.pairs[0].last_sync, e.last_sync);
    EXPECT_FALSE(published().busy);

    // Online with a current mirror: straight to the pairs, no feed, no info.
    server().clear_requests();
    queue_pending(e.pairs[0], PendingEntry::folder(""));
    pass();
    EXPECT_EQ(asked("/api/v1/changes"), 0u);
    EXPECT_EQ(asked("/api/v1/info"), 0u);
    EXPECT_TRUE(e.pairs[0].pending.empty());

    // A new online period reads it again.
    note_offline(e, Error("gone"));
    pass();
    EXPECT_EQ(asked("/api/v1/changes"), 1u);
    EXPECT_EQ(asked("/api/v1/info"), 1u);
  }
}

TEST_F(SyncPassTest, InfoThatNeverReadsLeavesQuickTransfersOff) {
  server().configure({{"quickTransfers", true}});
  server().add_fault({{"path", "/api/v1/info"}, {"status", 500}, {"times", -1}});
  Engine& e = open({kA});
  for (int i = 0; i < 2; ++i) {
    queue_pending(e.pairs[0], PendingEntry::folder(""));
    pass();
    EXPECT_FALSE(e.quick_transfers);
    EXPECT_FALSE(e.server_info_read);
    EXPECT_TRUE(e.pairs[0].pending.empty());
  }
  EXPECT_EQ(asked("/api/v1/info"), 2u);
  EXPECT_EQ(e.part_size, 0u);
  EXPECT_TRUE(e.last_sync);
}

TEST_F(SyncPassTest, AFailedMirrorReadIsOneOutage) {
  struct Case {
    const char* path;  // the failing request
  };
  for (const Case c : {Case{"/api/v1/changes"}, Case{"/api/v1/files/stat"}}) {
    SetUp();
    Engine& e = open({kA});
    pass();
    ASSERT_TRUE(e.online) << c.path;
    // The pair's listing mark is gone, so the read lists it before the feed.
    ASSERT_TRUE(delete_meta(e.db, enumerated_key(kA)));
    queue_pending(e.pairs[0], PendingEntry::folder(""));
    e.server_stale = true;
    server().add_fault({{"path", c.path},
                        {"status", 503},
                        {"times", -1},
                        {"body", R"({"error":{"code":"down","message":"down for repairs"}})"}});
    pass();
    pass();
    EXPECT_FALSE(e.online) << c.path;
    EXPECT_FALSE(e.server_info_read) << c.path;
    EXPECT_FALSE(published().online) << c.path;
    std::vector<Activity> infos = activities("info");
    ASSERT_EQ(infos.size(), 1u) << c.path;
    EXPECT_EQ(infos[0].text, "Offline: down for repairs") << c.path;
    // No pair pass ran (a listing that got through queued the pair once more).
    EXPECT_FALSE(e.pairs[0].pending.empty()) << c.path;
    for (const PendingEntry& p : e.pairs[0].pending) EXPECT_EQ(p, PendingEntry::folder(""));
  }

  // A refused token signs the engine out; later passes send nothing.
  server().clear_faults();
  server().add_fault({{"path", "/api/v1/changes"}, {"status", 401}, {"times", -1}});
  ASSERT_TRUE(set_meta(engine().db, enumerated_key(kA), "/a"));
  pass();
  EXPECT_TRUE(engine().signed_out);
  server().clear_requests();
  pass();
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(activities("info").size(), 1u);
}

TEST_F(SyncPassTest, RunsOnlyDuePairs) {
  Engine& e = open({kA, kB, kC});
  pass();
  e.pairs[0].hold = Hold::local_missing();
  e.pairs[1].hold = Hold::remote_missing();
  e.pairs[2].hold = Hold::deletes(30);
  e.last_sync.reset();
  for (PairRuntime& p : e.pairs) {
    p.last_sync.reset();
    queue_pending(p, PendingEntry::folder(""));
  }
  pass();
  // The folder of the first pair is there: its hold ends and it runs.
  EXPECT_FALSE(e.pairs[0].hold);
  EXPECT_TRUE(e.pairs[0].pending.empty());
  EXPECT_TRUE(e.pairs[0].last_sync);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(e.pairs[i].pending, std::vector{PendingEntry::folder("")}) << i;
    EXPECT_FALSE(e.pairs[i].last_sync) << i;
  }
  // Held pairs are not due, so the pass counts as complete.
  EXPECT_TRUE(e.last_sync);

  // The global pause runs no pair, but the mirror is still read.
  e.config.paused = true;
  e.server_stale = true;
  e.last_sync.reset();
  queue_pending(e.pairs[0], PendingEntry::folder(""));
  server().clear_requests();
  pass();
  EXPECT_EQ(asked("/api/v1/changes"), 1u);
  EXPECT_EQ(e.pairs[0].pending, std::vector{PendingEntry::folder("")});
  EXPECT_TRUE(e.last_sync);
}

TEST_F(SyncPassTest, APairThatFailsLeavesTheOthersRunning) {
  Engine& e = open({kA, kB, kC});
  pass();
  for (PairRuntime& p : e.pairs) {
    p.last_sync.reset();
    queue_pending(p, PendingEntry::folder(""));
  }
  // A mirror row that can't be read fails the comparison of the second pair.
  ASSERT_TRUE(
      e.db.execute("INSERT INTO remote (id, path, kind, size, mtime, etag) "
                   "VALUES ('bad', '/b/bad', 'file', 'many', 0, 'e')"));
  pass();
  std::vector<Activity> errors = activities("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].pair, kB);
  EXPECT_EQ(errors[0].rel, "");
  EXPECT_NE(errors[0].text.find("size"), std::string::npos) << errors[0].text;
  EXPECT_TRUE(e.pairs[0].last_sync);
  EXPECT_FALSE(e.pairs[1].last_sync);
  EXPECT_TRUE(e.pairs[2].last_sync);
  EXPECT_TRUE(e.online);
}

TEST_F(SyncPassTest, AWaitingCommandStopsThePass) {
  Engine& e = open({kA, kB});
  pass();
  e.last_sync.reset();
  e.activity.clear();
  for (const char* name : {"a/one.txt", "a/two.txt"}) {
    zorv::testing::write_file(dir_->path() / name, name);
    ASSERT_TRUE(set_local_mtime(dir_->path() / name, 1'600'000'000'000));
  }
  for (PairRuntime& p : e.pairs) queue_pending(p, PendingEntry::folder(""));
  e.command_waiting->store(true);
  pass();
  EXPECT_TRUE(e.activity.empty());
  // The first pair's work list is back, the second pair did not run.
  EXPECT_EQ(e.pairs[0].pending, std::vector{PendingEntry::folder("")});
  EXPECT_EQ(e.pairs[1].pending, std::vector{PendingEntry::folder("")});
  EXPECT_FALSE(e.last_sync);
  EXPECT_FALSE(e.busy_pair);
  EXPECT_FALSE(published().busy);
  EXPECT_FALSE(*opened_->handle.progress_rx.borrow());
}

TEST_F(SyncPassTest, APairListedWhileItsFolderWasMissingIsListedBeforeItRuns) {
  Engine& e = open({kA, kB});
  server().put_file("/a/report.txt", "on the server");
  fs::remove(dir_->path() / "a");
  pass();
  EXPECT_EQ(e.pairs[0].hold, Hold::local_missing());
  EXPECT_FALSE(e.pairs[1].hold);
  EXPECT_FALSE(get_meta(e.db, enumerated_key(kA)));

  // The folder is back and the pair is queued again; the engine is online and up to
  // date, yet the pair is listed first instead of being held for a missing server folder.
  fs::create_directory(dir_->path() / "a");
  queue_pending(e.pairs[0], PendingEntry::folder(""));
  ASSERT_TRUE(e.online);
  ASSERT_FALSE(e.server_stale);
  pass();
  EXPECT_FALSE(e.pairs[0].hold);
  EXPECT_TRUE(remote_by_path(e.db, "/a/report.txt"));
  EXPECT_EQ(get_meta(e.db, enumerated_key(kA)), "/a");
  EXPECT_TRUE(e.pairs[0].pending.empty());
}

}  // namespace
}  // namespace zorv::engine
