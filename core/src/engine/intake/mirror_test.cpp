// The mirror of the server tree against the test server: full listings, the change
// feed, its reset, and the paths and holds they leave on the pairs.
#include "engine/intake/mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "api/changes.h"
#include "engine/base/status.h"
#include "engine/pass_test_support.h"
#include "engine/test_support.h"
#include "harness/test_server.h"
#include "runtime/runtime.h"
#include "state/mirror.h"
#include "state/synced.h"
#include "wait_until.h"

namespace zorv::engine {
namespace {

namespace fs = std::filesystem;
using testing::mirror_rows;
using testing::test_pair;
using zorv::testing::TempDir;

constexpr const char* kA = "aaaaaaaaaaaaaaaa";
constexpr const char* kB = "bbbbbbbbbbbbbbbb";

std::vector<std::string> queries_to(zorv::testing::TestServer& server, std::string_view path) {
  std::vector<std::string> out;
  for (const auto& r : server.requests_to(path)) out.push_back(r.method + " " + r.query);
  return out;
}

class MirrorTest : public testing::ServerSuite {
 protected:
  // An engine (not running) with local folders for the pairs under the temp folder;
  // pending lists start empty.
  OpenedEngine& open(const std::string& state, std::vector<PairConfig> pairs) {
    for (const PairConfig& p : pairs) fs::create_directories(p.local_path);
    engines_.push_back(std::make_unique<OpenedEngine>(
        testing::open_test_engine(testing::test_config(server().url(), std::move(pairs)),
                                  testing::test_options(dir_.path() / state), token_)));
    Engine& e = engines_.back()->engine;
    e.runtime = &rt_;
    for (PairRuntime& p : e.pairs) p.pending.clear();
    return *engines_.back();
  }
  PairConfig pair(const char* id, const std::string& local, std::string remote) {
    return test_pair(id, dir_.path() / local, std::move(remote));
  }

  Result<void> read(Engine& e) {
    return rt_.block_on([&e] { return read_changes(e); });
  }
  Result<void> list(Engine& e, std::size_t i) {
    return rt_.block_on([&e, i] { return read_full_listing(e, i); });
  }
  std::string latest_cursor(Engine& e) {
    Result<std::string> c = rt_.block_on([&e] { return api::get_latest_cursor(e.api); });
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : "";
  }

  TempDir dir_;
  runtime::Runtime rt_;
  std::vector<std::unique_ptr<OpenedEngine>> engines_;
};

TEST_F(MirrorTest, FeedAndListingMirrorTenThousandItemsAlike) {
  server().configure({{"pageSize", 250}});
  server().mkdir("/A");
  Engine& fed = open("fed", {pair(kA, "a", "/A")}).engine;
  ASSERT_TRUE(read(fed));
  EXPECT_EQ(mirror_rows(fed.db).size(), 1u);
  EXPECT_EQ(get_meta(fed.db, enumerated_key(kA)), "/A");
  // Without a cursor the listing takes the latest one first.
  EXPECT_EQ(get_meta(fed.db, kCursorKey), latest_cursor(fed));
  EXPECT_EQ(fed.pairs[0].pending, std::vector{PendingEntry::folder("")});
  fed.pairs[0].pending.clear();

  // 100 folders of 99 files, one of them two levels down, made by eight threads.
  std::vector<std::thread> makers;
  for (int t = 0; t < 8; ++t) {
    makers.emplace_back([this, t] {
      for (int d = t; d < 100; d += 8) {
        const std::string folder = d == 7 ? "/A/d6/deep" : "/A/d" + std::to_string(d);
        for (int f = 0; f < 99; ++f) {
          const std::string name = folder + "/f" + std::to_string(f) + ".txt";
          server().put_file(name, name, 1'600'000'000'000 + d * 1000 + f);
        }
      }
    });
  }
  for (std::thread& m : makers) m.join();
  server().clear_requests();
  // The third page fails: the cursor of the second stays stored.
  server().add_fault({{"path", "/api/v1/changes"}, {"skip", 2}, {"status", 500}});
  ASSERT_FALSE(read(fed));
  std::vector<zorv::testing::RecordedRequest> asked = server().requests_to("/api/v1/changes");
  ASSERT_EQ(asked.size(), 3u);
  std::string stored = *get_meta(fed.db, kCursorKey);
  stored.replace(stored.find(':'), 1, "%3A");  // the cursors here hold one ":"
  EXPECT_EQ(asked[2].query, "space=sync&cursor=" + stored + "&limit=1000");

  fed.server_stale = true;
  fed.online = false;
  ASSERT_TRUE(read(fed));
  EXPECT_FALSE(fed.server_stale);
  EXPECT_TRUE(fed.online);
  EXPECT_EQ(get_meta(fed.db, kCursorKey), latest_cursor(fed));
  // 10,000 changes in pages of 1000; the failed third page is asked for again.
  EXPECT_EQ(server().requests_to("/api/v1/changes").size(), 3u + 8u);
  EXPECT_TRUE(server().requests_to("/api/v1/files").empty());
  EXPECT_EQ(fed.pairs[0].pending.size(), 10'000u);

  Engine& listed = open("listed", {pair(kA, "a", "/A")}).engine;
  ASSERT_TRUE(read(listed));
  const std::vector<std::string> rows = mirror_rows(listed.db);
  ASSERT_EQ(rows.size(), 10'001u);
  EXPECT_EQ(mirror_rows(fed.db), rows);
  EXPECT_EQ(listed.pairs[0].pending, std::vector{PendingEntry::folder("")});
}

TEST_F(MirrorTest, FeedChangesQueueTheirPathsOnThePairs) {
  server().put_file("/A/docs/x.txt", "x");
  server().put_file("/A/docs/sub/y.txt", "y");
  server().put_file("/A/keep.txt", "k");
  server().mkdir("/B");
  server().put_file("/Outside/o.txt", "o");
  Engine& e = open("s", {pair(kA, "a", "/A"), pair(kB, "b", "/B")}).engine;
  ASSERT_TRUE(read(e));
  const std::string start = *get_meta(e.db, kCursorKey);
  for (PairRuntime& p : e.pairs) p.pending.clear();
  auto step = [&](const char* what) {
    e.server_stale = true;
    ASSERT_TRUE(read(e)) << what;
    EXPECT_FALSE(e.server_stale) << what;
  };
  using P = PendingEntry;

  server().put_file("/A/keep.txt", "changed");
  server().rename("/A/docs", "papers");
  step("a change and a folder rename");
  EXPECT_EQ(e.pairs[0].pending,
            (std::vector{P::file("keep.txt"), P::folder("docs"), P::folder("papers")}));
  EXPECT_TRUE(remote_by_path(e.db, "/A/papers/sub/y.txt"));
  EXPECT_FALSE(remote_by_path(e.db, "/A/docs/sub/y.txt"));
  e.pairs[0].pending.clear();

  // Replaying pages already applied writes and queues nothing.
  const std::string cursor = *get_meta(e.db, kCursorKey);
  ASSERT_TRUE(set_meta(e.db, kCursorKey, start));
  step("a replay");
  EXPECT_TRUE(e.pairs[0].pending.empty());
  EXPECT_EQ(get_meta(e.db, kCursorKey), cursor);

  // Moved out of every pair: the sub-tree leaves the mirror, its old path is queued.
  // An item deleted outside every pair was never mirrored and changes nothing.
  server().move("/A/papers", "/Outside");
  server().remove("/Outside/o.txt");
  step("a move out of the pairs");
  EXPECT_EQ(e.pairs[0].pending, std::vector{P::folder("papers")});
  EXPECT_FALSE(remote_by_path(e.db, "/A/papers"));
  EXPECT_FALSE(remote_by_path(e.db, "/A/papers/sub/y.txt"));
  EXPECT_FALSE(remote_by_path(e.db, "/Outside/papers"));
  e.pairs[0].pending.clear();

  // A reset history: the mirror is emptied and every pair listed again, with a fresh
  // cursor taken first; it ends as a new listing would.
  server().reset_changes();
  server().clear_requests();
  step("a reset history");
  std::vector<std::string> order;
  for (const auto& r : server().requests()) {
    if (order.empty() || order.back() != r.path) order.push_back(r.path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/api/v1/changes", "/api/v1/changes/latest",
                                             "/api/v1/files/stat", "/api/v1/files",
                                             "/api/v1/files/stat", "/api/v1/files"}));
  Engine& fresh = open("fresh", {pair(kA, "a", "/A"), pair(kB, "b", "/B")}).engine;
  ASSERT_TRUE(read(fresh));
  EXPECT_EQ(mirror_rows(e.db), mirror_rows(fresh.db));
  EXPECT_EQ(get_meta(e.db, kCursorKey), latest_cursor(e));
  EXPECT_EQ(get_meta(e.db, enumerated_key(kB)), "/B");
  EXPECT_EQ(e.pairs[0].pending, std::vector{P::folder("")});
  ASSERT_FALSE(e.activity.empty());
  EXPECT_EQ(e.activity.front().kind, "info");
  EXPECT_EQ(e.activity.front().text,
            "Re-reading the server folders (the change history was reset)");
  for (PairRuntime& p : e.pairs) p.pending.clear();

  // The pair's own server folder deleted: the pair is held, nothing is queued.
  server().remove("/B");
  step("the pair folder deleted");
  ASSERT_TRUE(e.pairs[1].hold);
  EXPECT_EQ(*e.pairs[1].hold, Hold::remote_missing());
  EXPECT_TRUE(e.pairs[1].pending.empty());
  EXPECT_FALSE(e.pairs[0].hold);
}

TEST_F(MirrorTest, ListingCreatesANewPairsFolderLevelByLevel) {
  server().mkdir("/Top");
  Engine& e = open("s", {pair(kA, "a", "/Top/X/Y")}).engine;
  // /Top/X appears while its creation is on its way: the refused creation is looked up.
  server().add_fault({{"method", "POST"}, {"path", "/api/v1/files/mkdir"}, {"hold", "mkdir"}});
  std::future<Result<void>> done =
      rt_.spawn([&e] { return read_changes(e); }, runtime::asio::use_future);
  ASSERT_TRUE(zorv::testing::wait_until(
      [&] { return !server().requests_to("/api/v1/files/mkdir").empty(); }));
  server().mkdir("/Top/X");
  server().release("mkdir");
  Result<void> r = done.get();
  ASSERT_TRUE(r) << r.error().text();

  std::vector<std::string> stats = queries_to(server(), "/api/v1/files/stat");
  // The listing's look-up, then the walk from the top.
  EXPECT_EQ(stats, (std::vector<std::string>{
                       "GET space=sync&path=%2FTop%2FX%2FY", "GET space=sync&path=%2FTop%2FX%2FY",
                       "GET space=sync&path=%2FTop", "GET space=sync&path=%2FTop%2FX",
                       "GET space=sync&path=%2FTop%2FX", "GET space=sync&path=%2FTop%2FX%2FY"}));
  std::vector<zorv::testing::RecordedRequest> made = server().requests_to("/api/v1/files/mkdir");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].status, 409);
  EXPECT_EQ(made[1].body, R"({"name":"Y","onConflict":"fail","parentPath":"/Top/X"})");
  EXPECT_TRUE(server().stat("/Top/X/Y").is_object());
  EXPECT_EQ(get_meta(e.db, enumerated_key(kA)), "/Top/X/Y");
  EXPECT_EQ(e.pairs[0].pending, std::vector{PendingEntry::folder("")});
}

TEST_F(MirrorTest, ListingAsksForEightFoldersAtOnce) {
  for (int i = 0; i < 20; ++i) {
    server().put_file("/A/d" + std::to_string(i) + "/f.txt", "f");
    server().mkdir("/A/d" + std::to_string(i) + "/sub");
  }
  Engine& e = open("s", {pair(kA, "a", "/A")}).engine;
  // Every listing after the pair folder's waits until the test lets them go.
  server().add_fault(
      {{"method", "GET"}, {"path", "/api/v1/files"}, {"skip", 1}, {"times", -1}, {"hold", "list"}});
  server().call("DELETE", "/_test/connections");
  std::future<Result<void>> done =
      rt_.spawn([&e] { return read_changes(e); }, runtime::asio::use_future);
  ASSERT_TRUE(
      zorv::testing::wait_until([&] { return server().requests_to("/api/v1/files").size() == 9; }));
  server().release("list");
  Result<void> r = done.get();
  ASSERT_TRUE(r) << r.error().text();

  // The pair folder, its 20 folders and their 20 sub-folders, each listed once.
  EXPECT_EQ(server().requests_to("/api/v1/files").size(), 41u);
  EXPECT_LE(server().call("GET", "/_test/connections")["mostRequests"].get<int>(), 8);
  EXPECT_EQ(mirror_rows(e.db).size(), 61u);  // the folder, 40 folders, 20 files
}

TEST_F(MirrorTest, ListingLeavesMissingFoldersOnHold) {
  server().mkdir("/A");
  Engine& e = open("s", {pair(kA, "a", "/A")}).engine;

  // No local folder: held, nothing listed, even with a current listing mark.
  fs::remove(dir_.path() / "a");
  ASSERT_TRUE(set_meta(e.db, enumerated_key(kA), "/A"));
  ASSERT_TRUE(list(e, 0));
  EXPECT_EQ(e.pairs[0].hold, Hold::local_missing());
  EXPECT_TRUE(server().requests().empty());
  fs::create_directory(dir_.path() / "a");
  e.pairs[0].hold.reset();

  // A synced pair whose server folder is gone: held, no mark, tried again by the next
  // read, which lists the folder once it is back and ends the hold.
  ASSERT_TRUE(delete_meta(e.db, enumerated_key(kA)));
  BaseRow synced;
  synced.rel = "f.txt";
  synced.item_id = "gone";
  ASSERT_TRUE(upsert_base(e.db, kA, synced));
  server().remove("/A");
  ASSERT_TRUE(read(e));
  EXPECT_EQ(e.pairs[0].hold, Hold::remote_missing());
  EXPECT_FALSE(get_meta(e.db, enumerated_key(kA)));
  EXPECT_TRUE(server().requests_to("/api/v1/files/mkdir").empty());

  server().put_file("/A/new.txt", "n");
  ASSERT_TRUE(read(e));
  EXPECT_FALSE(e.pairs[0].hold);
  EXPECT_EQ(e.pairs[0].pending, std::vector{PendingEntry::folder("")});
  EXPECT_TRUE(remote_by_path(e.db, "/A/new.txt"));
}

TEST_F(MirrorTest, AListingThatFailsWritesNothingAndIsTriedAgain) {
  server().configure({{"pageSize", 2}});
  for (int i = 0; i < 5; ++i) server().put_file("/A/f" + std::to_string(i), "x");
  Engine& e = open("s", {pair(kA, "a", "/A")}).engine;
  Entry stale;
  stale.id = "stale";
  stale.path = "/A/old";
  ASSERT_TRUE(upsert_remote(e.db, stale));
  server().add_fault({{"path", "/api/v1/files"}, {"skip", 2}, {"status", 500}});
  ASSERT_FALSE(read(e));
  EXPECT_EQ(server().requests_to("/api/v1/files").size(), 3u);
  EXPECT_TRUE(mirror_rows(e.db).empty());
  EXPECT_FALSE(get_meta(e.db, enumerated_key(kA)));
  EXPECT_TRUE(e.pairs[0].pending.empty());

  ASSERT_TRUE(read(e));
  EXPECT_EQ(mirror_rows(e.db).size(), 6u);
  EXPECT_EQ(get_meta(e.db, enumerated_key(kA)), "/A");
}

TEST_F(MirrorTest, NothingIsReadWithoutPairsOrCursor) {
  Engine& e = open("s", {}).engine;
  ASSERT_TRUE(read(e));
  EXPECT_TRUE(server().requests().empty());
  EXPECT_TRUE(e.server_stale);
  EXPECT_FALSE(e.online);
}

TEST_F(MirrorTest, ListingsKeepOnlyTheListedFoldersChildren) {
  server().put_file("/A/f", "x");
  nlohmann::json folder = server().stat("/A");
  auto lie = [&](const std::string& id, const std::string& path, const char* type) {
    nlohmann::json e = folder;
    e["id"] = id;
    e["path"] = path;
    e["type"] = type;
    return e;
  };
  // The folder itself, its parent, a folder elsewhere and a grandchild named as
  // children: listed as they say, the first two would be listed again and again.
  server().add_fault(
      {{"path", "/api/v1/files"},
       {"times", -1},
       {"extraEntries",
        {lie("self", "/A", "dir"), lie("up", "/A/..", "dir"), lie("other", "/B", "dir"),
         lie("deep", "/A/x/y", "file"), lie("dot", "/A/.", "dir"), lie("empty", "/A/", "file")}}});
  Engine& e = open("s", {pair(kA, "a", "/A")}).engine;
  ASSERT_TRUE(read(e));
  Result<std::vector<std::string>> paths = e.db.query_all(
      "SELECT path FROM remote ORDER BY path", {}, [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(paths) << paths.error().text();
  EXPECT_EQ(*paths, (std::vector<std::string>{"/A", "/A/f"}));
  EXPECT_EQ(server().requests_to("/api/v1/files").size(), 1u);
}

TEST_F(MirrorTest, PagesThatDoNotMoveOnEndTheRead) {
  server().put_file("/A/f", "x");
  const nlohmann::json folder = server().stat("/A");
  struct Case {
    const char* route;
    std::string body;
    const char* error;
  } cases[] = {
      {"/api/v1/files",
       nlohmann::json({{"dir", folder}, {"entries", nlohmann::json::array()}, {"nextPage", "p"}})
           .dump(),
       "the server's listing of /A repeats a page"},
      {"/api/v1/changes", R"({"changes":[],"deleted":[],"cursor":"c1:9.9","hasMore":true})",
       "the server's change feed does not move on"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    Engine& e = open("s" + std::to_string(++n), {pair(kA, "a", "/A")}).engine;
    if (std::string(c.route) == "/api/v1/changes") {
      ASSERT_TRUE(read(e));  // listed, with a cursor kept
    }
    server().clear_requests();
    server().add_fault({{"path", c.route}, {"status", 200}, {"body", c.body}, {"times", -1}});
    Result<void> r = read(e);
    server().clear_faults();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(server().requests_to(c.route).size(), 2u);
  }
}

}  // namespace
}  // namespace zorv::engine
