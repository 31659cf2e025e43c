// Pair passes on a real folder, a real state.db and the test server, with the engine's
// clock in the test's hands: what a pass does with a rename reported in halves, a file
// written without pause, letter-case twins, an upload whose reply was lost, and items
// that can never sync.
#include "engine/pass/pair_pass.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "engine/base/status.h"
#include "engine/loop/run_loop.h"
#include "engine/pass/sync_pass.h"
#include "engine/pass_test_support.h"
#include "engine/test_support.h"
#include "harness/test_server.h"
#include "localfs/ops.h"
#include "platform/test_files.h"
#include "runtime/runtime.h"
#include "state/mirror.h"
#include "state/synced.h"
#include "wait_until.h"

namespace zorv::engine {
namespace {

namespace fs = std::filesystem;
using runtime::Millis;
using zorv::testing::sha256_hex;
using zorv::testing::TempDir;
using P = PendingEntry;

constexpr const char* kA = "aaaaaaaaaaaaaaaa";

class PairPassTest : public testing::ServerSuite {
 protected:
  void SetUp() override {
    ServerSuite::SetUp();
    server().configure({{"quickTransfers", true}});
    server().mkdir("/A");
    dir_.emplace();
    fs::create_directories(root());
    opened_.emplace(testing::open_test_engine(
        testing::test_config(server().url(), {testing::test_pair(kA, root(), "/A")}),
        testing::test_options(dir_->path() / "state", clock_), token_));
    engine().runtime = &rt_;
  }

  Engine& engine() { return opened_->engine; }
  fs::path root() const { return dir_->path() / "a"; }

  // A local file, last written a minute ago by the engine's clock (or at `mtime`).
  void write(const std::string& rel, const std::string& content,
             std::optional<int64_t> mtime = std::nullopt) {
    zorv::testing::write_file(root() / rel, content);
    ASSERT_TRUE(set_local_mtime(root() / rel, mtime.value_or(clock_->wall_ms() - 60'000)));
  }
  void queue(PendingEntry e) { queue_pending(engine().pairs[0], std::move(e)); }
  void pass() {
    rt_.block_on([this]() -> runtime::Task<void> { co_await run_sync_pass(engine()); });
  }
  // The pass that a SyncNow asks for: the mirror read afresh, the whole pair compared.
  void whole_pass() {
    engine().server_stale = true;
    queue(P::folder(""));
    pass();
  }

  std::size_t count(const std::string& method, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : server().requests()) n += r.method == method && r.path.starts_with(prefix);
    return n;
  }
  // Uploads of every kind: in one request (PUT) or in a session (POST, then PUTs).
  std::size_t uploads() {
    return count("PUT", "/api/v1/uploads") + count("POST", "/api/v1/uploads");
  }
  std::map<std::string, std::string> problems() {
    std::map<std::string, std::string> out;
    if (auto rows = all_problems(engine().db)) {
      for (const ProblemRow& p : *rows) out[p.rel] = p.reason;
    }
    return out;
  }
  std::set<std::string> temporary_files() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".zorv-part") || name.starts_with(".zorv-")) out.insert(name);
    }
    return out;
  }

  std::optional<TempDir> dir_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt_;
  std::optional<OpenedEngine> opened_;
};

// Finished transfers are recorded many at a time: every file of a pass with more uploads
// and downloads than are recorded together at once ends with the rows, the activity
// and the counts that recording them one by one gives.
TEST_F(PairPassTest, TransfersRecordedTogetherLeaveWhatEachLeavesAlone) {
  constexpr int kEach = 40;
  auto name = [](const char* kind, int i) { return std::string(kind) + "/f" + std::to_string(i); };
  for (int i = 0; i < kEach; ++i) {
    write(name("up", i), "up " + std::to_string(i));
    server().put_file("/A/" + name("down", i), "down " + std::to_string(i));
  }
  whole_pass();

  EXPECT_EQ(engine().uploads, kEach);
  EXPECT_EQ(engine().downloads, kEach);
  std::map<std::string, int> activity;
  for (const Activity& a : engine().activity) ++activity[a.text];
  EXPECT_EQ(activity["Uploaded"], kEach);
  EXPECT_EQ(activity["Downloaded"], kEach);
  for (const char* kind : {"up", "down"}) {
    for (int i = 0; i < kEach; ++i) {
      const std::string rel = name(kind, i);
      const std::string content = std::string(kind) + " " + std::to_string(i);
      EXPECT_EQ(zorv::testing::read_file(root() / rel), content) << rel;
      const nlohmann::json item = server().stat("/A/" + rel);
      ASSERT_TRUE(item.is_object()) << rel;
      std::optional<BaseRow> expected =
          testing::base_row_on_disk(root() / rel, rel, sha256_hex(content));
      ASSERT_TRUE(expected) << rel;
      expected->item_id = item["id"];
      expected->etag = item["etag"];
      EXPECT_EQ(base_row(engine().db, kA, rel), expected) << rel;
      std::optional<Entry> mirrored = remote_by_id(engine().db, expected->item_id);
      ASSERT_TRUE(mirrored) << rel;
      EXPECT_EQ(mirrored->path, "/A/" + rel);
      EXPECT_EQ(mirrored->etag, expected->etag) << rel;
    }
  }
  // The hashes read for the uploads went with their records.
  Result<int64_t> cached = engine().db.query_one("SELECT COUNT(*) FROM hashes", {},
                                                 [](const Row& r) { return r.int64(0); });
  EXPECT_EQ(cached.value_or(-1), 0);
  EXPECT_TRUE(problems().empty());
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_TRUE(engine().waiting.empty());
}

// Outputs that are recorded together don't wait for a transfer that takes long: the
// small uploads of a pass are in the database while its large one is still on its way.
TEST_F(PairPassTest, FinishedTransfersAreRecordedWhileALongOneRuns) {
  server().configure({{"partSize", 1024}});
  // The large file's session is held at the server until the test lets it go.
  server().add_fault({{"method", "POST"}, {"path", "/api/v1/uploads"}, {"hold", "long"}});
  write("long.bin", std::string(4096, 'x'));
  constexpr int kSmall = 3;
  for (int i = 0; i < kSmall; ++i) write("s" + std::to_string(i), "small " + std::to_string(i));

  std::thread passing([this] { whole_pass(); });
  Result<StateDb> other = open_state_db(dir_->path() / "state" / "state.db");
  ASSERT_TRUE(other);
  auto smalls_recorded = [&] {
    for (int i = 0; i < kSmall; ++i) {
      if (!base_row(*other, kA, "s" + std::to_string(i))) return false;
    }
    return true;
  };
  // The engine's clock moves only when told to: each look moves it past the time that
  // outputs and an open batch wait at most.
  const bool recorded = zorv::testing::wait_until([&] {
    clock_->advance(Millis{60});
    return smalls_recorded();
  });
  const bool long_pending = !base_row(*other, kA, "long.bin");
  server().release("long");
  passing.join();

  EXPECT_TRUE(recorded);
  EXPECT_TRUE(long_pending);
  EXPECT_TRUE(base_row(engine().db, kA, "long.bin"));
  EXPECT_EQ(engine().uploads, kSmall + 1);
  EXPECT_TRUE(problems().empty());
}

// The watcher may deliver the two halves of one rename in two batches: a pass that only
// holds the old name must not take the rename for a deletion.
TEST_F(PairPassTest, ARenameSeenByItsOldNameAloneStaysARename) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    P first_half;  // what the pass is given: the old name alone
  } cases[] = {
      {"a file renamed", "a.txt", "a2.txt", P::folder("a.txt")},
      {"a file moved into another folder", "a.txt", "other/a.txt", P::folder("a.txt")},
      {"a folder renamed", "d", "e", P::folder("d")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write("a.txt", "alpha content");
    write("d/c.txt", "charlie content");
    whole_pass();
    const std::string id = server().stat(std::string("/A/") + c.from)["id"];
    fs::create_directories((root() / c.to).parent_path());
    fs::rename(root() / c.from, root() / c.to);
    server().clear_requests();
    queue(c.first_half);
    pass();
    EXPECT_EQ(count("DELETE", "/api/v1/"), 0u);
    const nlohmann::json moved = server().stat(std::string("/A/") + c.to);
    ASSERT_TRUE(moved.is_object());
    EXPECT_EQ(moved["id"], id);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_FALSE(server().stat(std::string("/A/") + c.from).is_object());
  }
}

// A file appended to every 500 ms for two minutes: every append wakes a pass, as the
// watcher would, and due retries are queued as the run loop's timer would.
TEST_F(PairPassTest, AFileWrittenWithoutPauseIsReadOncePerBackOffPeriod) {
  write("log.txt", "start\n");
  whole_pass();
  std::string content = "start\n";
  std::set<std::pair<int64_t, int64_t>> hashed;  // (size, mtime) of every hash taken
  int passes = 0;
  for (int step = 0; step < 240; ++step) {
    clock_->advance(Millis(500));
    content += "line\n";
    write("log.txt", content, clock_->wall_ms());
    queue(P::file("log.txt"));
    run_timer_step(engine());
    pass();
    ++passes;
    auto row =
        engine().db.query_all("SELECT size, mtime FROM hashes WHERE pair = ?1 AND rel = 'log.txt'",
                              {kA}, [](const Row& r) -> Result<std::pair<int64_t, int64_t>> {
                                ZORV_ASSIGN_OR_RETURN(int64_t size, r.int64(0));
                                ZORV_ASSIGN_OR_RETURN(int64_t mtime, r.int64(1));
                                return std::make_pair(size, mtime);
                              });
    ASSERT_TRUE(row) << row.error().text();
    for (const auto& h : *row) hashed.insert(h);
  }
  std::cout << "a file appended to every 500 ms for 120 s (" << passes << " passes): hashed "
            << hashed.size() << " times\n";
  // Read at the waiting limit, then after 5, 10, 20 and 40 s of back-off.
  EXPECT_LE(hashed.size(), 5u);
  // Never sent while it is being written, and the status says that the pair waits; a
  // file put off while written is no failure, so nothing waits to be retried.
  EXPECT_EQ(server().content("/A/log.txt"), "start\n");
  const Status status = build_status(engine());
  EXPECT_EQ(status.detail, "Up to date");
  EXPECT_EQ(status.pairs[0].state, PairState::Waiting);
}

// A pass that compares one file, given as the file alone or as the path the watcher
// reports for a new one, sees the names beside it that equal it ignoring case, here and
// in the mirror: the newcomer is the problem, nothing is transferred.
TEST_F(PairPassTest, LetterCaseTwinsClashOnPassesOfOneFile) {
  struct Case {
    const char* name;
    std::function<void()> change;  // makes the twin and queues what the watcher or feed would
    const char* twin;
    const char* keeper;
  } cases[] = {
      {"a twin written here",
       [&] {
         write("docs/file.txt", "other");
         queue(P::file("docs/file.txt"));
       },
       "docs/file.txt", "File.txt"},
      {"a twin made here, as the watcher reports a new file",
       [&] {
         write("docs/FILE.txt", "other");
         queue(P::folder("docs/FILE.txt"));
       },
       "docs/FILE.txt", "File.txt"},
      {"a twin made on the server",
       [&] {
         server().put_file("/A/docs/FILE.TXT", "other", 1'600'000'000'000);
         engine().server_stale = true;  // the feed queues the new server file alone
       },
       "docs/FILE.TXT", "File.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write("docs/File.txt", "synced");
    whole_pass();
    ASSERT_TRUE(server().stat("/A/docs/File.txt").is_object());
    server().clear_requests();
    c.change();
    pass();
    EXPECT_EQ(
        problems(),
        (std::map<std::string, std::string>{
            {c.twin, std::string("differs only in upper/lower case from \"") + c.keeper + "\""}}));
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(count("GET", "/api/v1/files/content"), 0u);
    EXPECT_EQ(server().content("/A/docs/File.txt"), "synced");
  }
}

// An upload whose reply was lost: the server holds the new content, the mirror still
// the old version, so the next upload meets 412. Equal contents are no conflict.
TEST_F(PairPassTest, AnUploadThatLandedBeforeIsNoConflict) {
  struct Case {
    const char* name;
    nlohmann::json settings;
  } cases[] = {
      {"in one request", {{"quickTransfers", true}}},
      {"in a session", {{"quickTransfers", false}, {"hashesInEntries", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    server().configure(c.settings);
    write("a.txt", "first");
    whole_pass();
    write("a.txt", "second", clock_->wall_ms() - 30'000);
    server().put_file("/A/a.txt", "second", clock_->wall_ms() - 30'000);
    server().clear_requests();
    queue(P::file("a.txt"));
    pass();
    EXPECT_EQ(count("POST", "/api/v1/sync/conflicts"), 0u);
    EXPECT_TRUE(build_status(engine()).conflicts.empty());
    std::optional<BaseRow> base = base_row(engine().db, kA, "a.txt");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->etag, server().stat("/A/a.txt")["etag"]);
    EXPECT_EQ(base->hash, sha256_hex("second"));
    EXPECT_FALSE(base->conflict_id);
    EXPECT_EQ(server().content("/A/a.txt"), "second");
  }
}

// Items that can never sync as they are become problems at once, are not transferred
// again while nothing about them changes, and leave no temporary file.
TEST_F(PairPassTest, ItemsNoRetryCanMendAreProblemsAndNotTriedAgain) {
  const std::string long_name = std::string(300, 'n') + ".txt";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string rel;
    std::string reason;
    std::pair<const char*, const char*> request;  // the transfer that must not be repeated
    std::size_t sent;                             // how often the first attempt sends it
    std::function<void()> change;                 // something that lets it be tried again
  } cases[] = {
      {"a server name too long for this file system",
       [&] { server().put_file("/A/" + long_name, "long", 1'600'000'000'000); },
       long_name,
       "the name is too long for this computer's file system",
       {"GET", "/api/v1/files/content"},
       1,
       [&] { server().put_file("/A/" + long_name, "longer", 1'600'000'000'000); }},
      {"a link where the server has a file",
       [&] {
         fs::create_symlink(dir_->path() / "elsewhere.txt", root() / "l.txt");
         server().put_file("/A/l.txt", "from the server", 1'600'000'000'000);
       },
       "l.txt",
       "a link or special file here stands where the server has a file",
       {"GET", "/api/v1/files/content"},
       // Fetched once: the place of a content small enough to arrive whole is looked at
       // when its reply is in (nothing is written there).
       1,
       [&] { fs::remove(root() / "l.txt"); }},
      {"a file the server refuses as malformed",
       [&] {
         server().add_fault({{"method", "PUT"},
                             {"path", "/api/v1/uploads/simple"},
                             {"times", -1},
                             {"status", 400},
                             {"body", R"({"error":{"code":"bad","message":"not for here"}})"}});
         write("refused.txt", "refused");
       },
       "refused.txt",
       "not for here",
       {"PUT", "/api/v1/uploads/simple"},
       1,
       [&] { write("refused.txt", "refused, edited", clock_->wall_ms() - 30'000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write("keep.txt", "kept");
    whole_pass();
    c.arrange();
    server().clear_requests();
    whole_pass();
    EXPECT_EQ(problems(), (std::map<std::string, std::string>{{c.rel, c.reason}}));
    EXPECT_EQ(count(c.request.first, c.request.second), c.sent);
    EXPECT_FALSE(engine().waiting.contains(WaitKey(kA, c.rel)));
    EXPECT_EQ(temporary_files(), std::set<std::string>{});
    EXPECT_EQ(build_status(engine()).state, EngineState::Attention);

    // Passes over the whole pair and over the item alone send it no more.
    whole_pass();
    queue(P::file(c.rel));
    pass();
    EXPECT_EQ(count(c.request.first, c.request.second), c.sent);
    EXPECT_EQ(problems(), (std::map<std::string, std::string>{{c.rel, c.reason}}));

    // Once the item changed, it is tried again.
    c.change();
    whole_pass();
    EXPECT_EQ(count(c.request.first, c.request.second), c.sent + 1);
  }
}

// A two-way pair's folder that stops taking files is the pair's problem, named with the
// system's reason, while what the server brings waits; passes over single items keep
// it, and once the folder takes files again the file lands and the problem goes.
TEST_F(PairPassTest, AFolderThatStopsTakingFilesIsThePairsProblem) {
  write("keep.txt", "kept");
  whole_pass();
  ASSERT_TRUE(problems().empty());
  zorv::testing::UnwritableFolder locked(root());
  if (!locked.made()) GTEST_SKIP() << "this file system can't make a folder unwritable";
  server().put_file("/A/new.txt", "from the server", 1'600'000'000'000);
  whole_pass();
  const std::string reason =
      "Zorv Sync can't write in " + root().string() + ": " +
      (geteuid() == 0 ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)");
  const std::map<std::string, std::string> folder_problem{{"", reason}};
  EXPECT_EQ(problems(), folder_problem);
  EXPECT_EQ(build_status(engine()).state, EngineState::Attention);
  EXPECT_FALSE(fs::exists(root() / "new.txt"));
  queue(P::file("new.txt"));
  pass();
  EXPECT_EQ(problems(), folder_problem);

  locked.undo();
  queue(P::file("new.txt"));
  pass();
  EXPECT_EQ(zorv::testing::read_file(root() / "new.txt"), "from the server");
  // The whole pass the folder's retry brings at once clears its problem.
  run_timer_step(engine());
  pass();
  EXPECT_EQ(problems(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(build_status(engine()).state, EngineState::Idle);
}

}  // namespace
}  // namespace zorv::engine
