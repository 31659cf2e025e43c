// The comparison of a pair's work list on a real folder and a real state.db: moved
// items followed, files still being written deferred, ignored items left out, and
// hashes read only where nothing else tells the content.
#include "engine/intake/compare.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "engine/base/status.h"
#include "engine/pass/pair_pass.h"
#include "engine/pass_test_support.h"
#include "engine/test_support.h"
#include "harness/test_server.h"
#include "localfs/busy.h"
#include "localfs/identity.h"
#include "localfs/ops.h"
#include "planner/moves.h"
#include "platform/fs.h"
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
using A = PlannedAction;

constexpr const char* kA = "aaaaaaaaaaaaaaaa";
constexpr const char* kNoServer = "http://127.0.0.1:9";

class CompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    opened_.emplace(testing::open_test_engine(
        testing::test_config(kNoServer, {testing::test_pair(kA, root(), "/A")}),
        testing::test_options(dir_.path() / "state", clock_)));
    engine().runtime = &rt_;
    put_remote("", EntryKind::Dir, "pair");
  }

  Engine& engine() { return opened_->engine; }
  StateDb& db() { return engine().db; }
  fs::path root() const { return dir_.path() / "pair"; }
  int64_t now() const { return clock_->wall_ms(); }

  // A local file last written `age_ms` ago (a negative age: in the future).
  void put_file(const std::string& rel, const std::string& content, int64_t age_ms = 60'000) {
    zorv::testing::write_file(root() / rel, content);
    ASSERT_TRUE(set_local_mtime(root() / rel, now() - age_ms));
  }
  // A mirror row of the pair; the item id is "i:" and the rel.
  void put_remote(const std::string& rel, EntryKind kind, const std::string& content = "",
                  const std::string& id = "") {
    Entry e;
    e.id = id.empty() ? "i:" + rel : id;
    e.path = remote_path_of("/A", rel);
    e.kind = kind;
    if (kind == EntryKind::File) {
      e.size = content.size();
      e.hash = sha256_hex(content);
    }
    e.etag = "e:" + rel;
    ASSERT_TRUE(upsert_remote(db(), e));
  }
  // The item as synced: a base row from what is on disk now, and its mirror row.
  void put_synced(const std::string& rel, const std::string& content = "") {
    std::optional<BaseRow> b = testing::base_row_on_disk(root() / rel, rel, sha256_hex(content));
    ASSERT_TRUE(b) << rel;
    ASSERT_TRUE(upsert_base(db(), kA, *b));
    put_remote(rel, b->kind, content);
  }
  void reload_rules() {
    engine().pairs[0].ignore = std::make_shared<IgnoreRules>(load_ignore_file(root()));
  }

  Result<PassContext> compare(std::vector<PendingEntry>& work, bool hashing = true) {
    return rt_.block_on([&]() {
      return scan_and_compare(engine(), engine().pairs[0].config, engine().pairs[0].ignore, work,
                              hashing);
    });
  }
  PassContext compared(std::vector<PendingEntry>& work) {
    Result<PassContext> ctx = compare(work);
    EXPECT_TRUE(ctx) << ctx.error().text();
    return ctx ? std::move(*ctx) : PassContext{};
  }
  PassContext compared() {
    std::vector<PendingEntry> whole = {P::folder("")};
    return compared(whole);
  }
  std::vector<A> plan(const PassContext& ctx) { return plan_compared(engine(), 0, ctx); }

  TempDir dir_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt_;
  std::optional<OpenedEngine> opened_;
};

TEST(WorkList, ReducesToSortedEntriesNoFolderEntryCovers) {
  struct Case {
    std::vector<PendingEntry> in, out;
  };
  const Case cases[] = {
      {{P::file("a/b.txt"), P::folder("a"), P::file("ab.txt")},
       {P::folder("a"), P::file("ab.txt")}},
      {{P::file("x"), P::folder(""), P::folder("y")}, {P::folder("")}},
      {{P::file("x"), P::file("x"), P::folder("y/z"), P::folder("y")},
       {P::folder("y"), P::file("x")}},
      {{P::file("a"), P::folder("a"), P::file("a")}, {P::folder("a")}},
      {{P::folder("a/b"), P::folder("a/bc")}, {P::folder("a/b"), P::folder("a/bc")}},
  };
  for (const Case& c : cases) {
    std::vector<PendingEntry> work = c.in;
    reduce_work_list(work);
    EXPECT_EQ(work, c.out) << ::testing::PrintToString(c.in);
  }
}

// The index keeps positions, not views: it must stay right while its list grows and
// moves, short rels (kept inside the string) included.
TEST(RelIndex, FindsEveryRelWhileItsListGrowsAndMoves) {
  std::vector<LocalEntry> items;
  RelIndex index;
  for (int i = 0; i < 5000; ++i) {
    LocalEntry e;
    e.rel = i % 2 == 0 ? "f" + std::to_string(i) : "folder/with/a/longer/name/" + std::to_string(i);
    items.push_back(std::move(e));
    index.add(items.back().rel, items.size() - 1);
  }
  const std::vector<LocalEntry> moved = std::move(items);
  EXPECT_EQ(index.size(), 5000u);
  for (std::size_t i = 0; i < moved.size(); ++i) {
    ASSERT_EQ(index.find(moved, moved[i].rel), i) << moved[i].rel;
  }
  for (std::string_view missing : {"", "f1", "f5000", "folder/with/a/longer/name/0"}) {
    EXPECT_EQ(index.find(moved, missing), RelIndex::npos) << missing;
  }
  EXPECT_EQ(RelIndex{}.find(moved, "f0"), RelIndex::npos);
}

TEST_F(CompareTest, FollowsMovedItemsIntoTheWorkList) {
  for (const char* folder : {"a", "b", "d", "e"}) {
    fs::create_directories(root() / folder);
    put_synced(folder);
  }
  // Moved here from a/x.txt to b/x.txt: found by its identity.
  put_file("a/x.txt", "x");
  put_synced("a/x.txt", "x");
  fs::rename(root() / "a/x.txt", root() / "b/x.txt");
  // Moved on the server from c.txt to d/c.txt: found by the mirror row of its id.
  put_file("c.txt", "c");
  put_synced("c.txt", "c");
  put_remote("d/c.txt", EntryKind::File, "c", "i:c.txt");
  // Moved on the server from old.txt to e/moved.txt: found by the base row of its id.
  put_file("old.txt", "o");
  put_synced("old.txt", "o");
  put_remote("e/moved.txt", EntryKind::File, "o", "i:old.txt");

  std::vector<PendingEntry> work = {P::file("b/x.txt"), P::file("c.txt"), P::file("e/moved.txt")};
  PassContext ctx = compared(work);
  EXPECT_EQ(work, (std::vector{P::file("a/x.txt"), P::file("b/x.txt"), P::file("c.txt"),
                               P::file("d/c.txt"), P::file("e/moved.txt"), P::file("old.txt")}));
  ASSERT_TRUE(find_base_row(ctx, "a/x.txt"));
  ASSERT_TRUE(find_local_entry(ctx, "b/x.txt"));
  EXPECT_EQ(find_local_entry(ctx, "b/x.txt")->file_id, find_base_row(ctx, "a/x.txt")->file_id);
  EXPECT_FALSE(find_local_entry(ctx, "a/x.txt"));

  PlanInput in;
  in.base = ctx.base_rows;
  in.local = ctx.local_entries;
  in.remote = ctx.remote_entries;
  EXPECT_EQ(detect_moves(in), (std::vector<A>{A::MoveOnServer{"i:a/x.txt", "a/x.txt", "b/x.txt"},
                                              A::MoveHere{"c.txt", "d/c.txt"},
                                              A::MoveHere{"old.txt", "e/moved.txt"}}));
}

TEST_F(CompareTest, DefersFilesStillBeingWrittenUntilTheyAreOldEnough) {
  struct Case {
    const char* rel;
    int64_t age_ms;  // negative: a time in the future
    bool waited;     // on the waiting list for over a minute
    std::optional<int64_t> delay_ms;
  };
  const Case cases[] = {
      {"half-second.txt", 500, false, 650},
      {"tenth.txt", 100, false, 1050},
      {"just-now.txt", 0, false, 1150},
      {"settled.txt", 1000, false, std::nullopt},
      {"future.txt", -60'000, false, std::nullopt},
      {"rewritten.txt", 100, true, std::nullopt},
  };
  for (const Case& c : cases) {
    put_file(c.rel, c.rel, c.age_ms);
    if (c.waited) {
      engine().waiting[WaitKey(kA, c.rel)] =
          RetryState{clock_->now() - Millis(61'000), clock_->now(), 30, true};
    }
  }
  PassContext ctx = compared();
  for (const Case& c : cases) {
    auto d = std::find_if(ctx.deferred.begin(), ctx.deferred.end(),
                          [&](const DeferredItem& i) { return i.rel == c.rel; });
    const LocalEntry* local = find_local_entry(ctx, c.rel);
    if (c.delay_ms) {
      ASSERT_NE(d, ctx.deferred.end()) << c.rel;
      EXPECT_EQ(*d, (DeferredItem{c.rel, Millis(*c.delay_ms), "still being written"})) << c.rel;
      EXPECT_FALSE(local) << c.rel;
    } else {
      EXPECT_EQ(d, ctx.deferred.end()) << c.rel;
      ASSERT_TRUE(local) << c.rel;
      EXPECT_EQ(local->hash, sha256_hex(c.rel)) << c.rel;
    }
  }
  // The transfer's busy check follows the same rule: a future time is not "still being
  // written", so a file hashed here is not held back later.
  const int64_t future = find_local_entry(ctx, "future.txt")->mtime;
  EXPECT_FALSE(busy_reason(root(), "future.txt", future, now()));
  // Only the three settled files are planned (uploads); the deferred ones plan nothing.
  EXPECT_EQ(plan(ctx).size(), 3u);

  // 650 ms on, the first is due and read; the second now waits 400 ms more; the file
  // read although still written is not read again before its 5 s back-off is over.
  clock_->advance(Millis(650));
  ctx = compared();
  EXPECT_TRUE(find_local_entry(ctx, "half-second.txt"));
  std::map<std::string, std::optional<Millis>> waits;
  for (const DeferredItem& d : ctx.deferred) waits[d.rel] = d.retry;
  EXPECT_EQ(waits, (std::map<std::string, std::optional<Millis>>{{"just-now.txt", Millis(500)},
                                                                 {"rewritten.txt", Millis(4'350)},
                                                                 {"tenth.txt", Millis(400)}}));
}

TEST_F(CompareTest, LeavesIgnoredItemsOutOfThePlan) {
  // Built-in: a build folder beside package.json, synced before that rule applied, and
  // one whose marker exists only on the server.
  put_file("package.json", "{}");
  put_synced("package.json", "{}");
  fs::create_directories(root() / "build");
  put_synced("build");
  put_file("build/out.o", "o");
  put_synced("build/out.o", "o");
  fs::create_directories(root() / "web/build");
  put_file("web/build/app.js", "js");
  put_remote("web", EntryKind::Dir);
  put_remote("web/package.json", EntryKind::File, "{}");
  // The user's rules: a synced file changed here, and a synced folder whose file was
  // deleted here and which gained a file on the server.
  zorv::testing::write_file(root() / ".zorvignore", "secret.txt\nlogs/\n.zorvignore\n");
  put_file("secret.txt", "old");
  put_synced("secret.txt", "old");
  put_file("secret.txt", "new and longer");
  fs::create_directories(root() / "logs");
  put_synced("logs");
  put_file("logs/a.log", "a");
  put_synced("logs/a.log", "a");
  fs::remove(root() / "logs/a.log");
  put_remote("logs/new.log", EntryKind::File, "n");
  put_remote("only-on-server.txt", EntryKind::File, "s");
  put_remote("secret.txt", EntryKind::File, "the server's");
  // Not ignored: a new local file.
  put_file("keep.txt", "k");
  reload_rules();

  PassContext ctx = compared();
  std::vector<A> actions = plan(ctx);
  EXPECT_EQ(actions,
            (std::vector<A>{A::Upload{std::nullopt, std::nullopt, "keep.txt"},
                            A::Download{"only-on-server.txt", "i:only-on-server.txt", false},
                            A::Download{"web/package.json", "i:web/package.json", false},
                            A::Adopt{"web", "i:web"}}));
  for (const char* gone : {"build", "build/out.o", "secret.txt", "logs", "logs/a.log"}) {
    EXPECT_FALSE(base_row(db(), kA, gone)) << gone;
    EXPECT_TRUE(remote_by_path(db(), remote_path_of("/A", gone))) << gone;
  }
  EXPECT_TRUE(base_row(db(), kA, "package.json"));
  for (const char* left : {"web/build", "web/build/app.js", "logs/new.log", "build/out.o"}) {
    EXPECT_FALSE(find_local_entry(ctx, left)) << left;
    EXPECT_TRUE(std::none_of(ctx.remote_entries.begin(), ctx.remote_entries.end(),
                             [&](const RemoteRow& r) { return r.rel == left; }))
        << left;
  }
}

TEST_F(CompareTest, HashesOnlyFilesWhoseContentIsUnknown) {
  put_file("same.txt", "same");
  put_synced("same.txt", "same");
  put_file("changed.txt", "before");
  put_synced("changed.txt", "before");
  put_file("changed.txt", "after, longer");
  put_file("cached.txt", "cached");
  const std::string remembered(64, 'f');
  ASSERT_TRUE(save_hash(db(), kA, "cached.txt", 6, now() - 60'000, remembered));
  put_file("new.txt", "brand new");

  PassContext ctx = compared();
  EXPECT_FALSE(find_local_entry(ctx, "same.txt")->hash);
  EXPECT_FALSE(cached_hash(db(), kA, "same.txt", 4, now() - 60'000));
  EXPECT_EQ(find_local_entry(ctx, "cached.txt")->hash, remembered);
  EXPECT_EQ(find_local_entry(ctx, "changed.txt")->hash, sha256_hex("after, longer"));
  EXPECT_EQ(find_local_entry(ctx, "new.txt")->hash, sha256_hex("brand new"));
  EXPECT_EQ(cached_hash(db(), kA, "new.txt", 9, now() - 60'000), sha256_hex("brand new"));
  std::optional<Progress> progress = *opened_->handle.progress_rx.borrow();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->phase, Phase::Checking);
  EXPECT_EQ(progress->pair, kA);
  EXPECT_EQ(progress->total, 2u);
  EXPECT_EQ(progress->done, 2u);
  EXPECT_EQ(progress->bytes_total, 13u + 9u);
  EXPECT_EQ(progress->bytes_done, 13u + 9u);
  EXPECT_TRUE(ctx.deferred.empty());

  // Hashing off: nothing is read or deferred, and no progress is published.
  put_file("later.txt", "later", 10);
  const uint64_t version = opened_->handle.progress_rx.version();
  std::vector<PendingEntry> work = {P::folder("")};
  Result<PassContext> cheap = compare(work, false);
  ASSERT_TRUE(cheap) << cheap.error().text();
  EXPECT_TRUE(cheap->deferred.empty());
  for (const LocalEntry& l : cheap->local_entries) EXPECT_FALSE(l.hash) << l.rel;
  EXPECT_EQ(opened_->handle.progress_rx.version(), version);
}

TEST_F(CompareTest, HashesManySmallFilesAndLargeOnesAlike) {
  // More small files than one read on the pool takes, with files of a MiB and more
  // among them.
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 150; ++i) {
    std::string content = "small " + std::to_string(i);
    if (i % 50 == 7) content = std::string(1024 * 1024 + i, static_cast<char>('a' + i % 26));
    const std::string rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    put_file(rel, content);
    contents[rel] = std::move(content);
  }
  PassContext ctx = compared();
  uint64_t bytes = 0;
  for (const auto& [rel, content] : contents) {
    const LocalEntry* local = find_local_entry(ctx, rel);
    ASSERT_TRUE(local) << rel;
    EXPECT_EQ(local->hash, sha256_hex(content)) << rel;
    EXPECT_EQ(cached_hash(db(), kA, rel, static_cast<int64_t>(content.size()), now() - 60'000),
              sha256_hex(content))
        << rel;
    bytes += content.size();
  }
  EXPECT_TRUE(ctx.deferred.empty());
  std::optional<Progress> progress = *opened_->handle.progress_rx.borrow();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->total, contents.size());
  EXPECT_EQ(progress->done, contents.size());
  EXPECT_EQ(progress->bytes_done, bytes);
  // The hashes are committed: another connection reads them.
  Result<StateDb> other = open_state_db(dir_.path() / "state" / "state.db");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(cached_hash(*other, kA, "d0/f0.bin", 7, now() - 60'000), sha256_hex("small 0"));
}

TEST_F(CompareTest, FilesThatCantBeReadWaitAndAWaitingCommandStopsTheHashing) {
  // One blocking thread, held until the "checking" progress is out; meanwhile the file
  // turns into a FIFO, which the hashing refuses to open.
  runtime::Runtime one(
      runtime::RuntimeOptions{.name = "one", .worker_threads = 2, .blocking_threads = 1});
  engine().runtime = &one;
  put_file("locked.txt", "locked");
  runtime::WatchReceiver<std::optional<Progress>> progress = opened_->handle.progress_rx;
  runtime::asio::post(one.blocking_pool(), [&] {
    zorv::testing::wait_until([&] { return progress.borrow()->has_value(); });
    fs::remove(root() / "locked.txt");
    zorv::testing::make_fifo(root() / "locked.txt");
  });
  std::vector<PendingEntry> work = {P::file("locked.txt")};
  Result<PassContext> ctx = one.block_on([&]() {
    return scan_and_compare(engine(), engine().pairs[0].config, engine().pairs[0].ignore, work,
                            true);
  });
  ASSERT_TRUE(ctx) << ctx.error().text();
  const DeferredItem unreadable{"locked.txt", std::nullopt, "can't read the file right now"};
  EXPECT_EQ(ctx->deferred, std::vector{unreadable});
  EXPECT_FALSE(find_local_entry(*ctx, "locked.txt"));
  EXPECT_EQ((*progress.borrow())->done, 1u);
  fs::remove(root() / "locked.txt");
  engine().runtime = &rt_;

  put_file("one.txt", "1");
  put_file("two.txt", "2");
  engine().command_waiting->store(true);
  work = {P::folder("")};
  Result<PassContext> stopped = compare(work);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is_interrupted(stopped.error()));
}

// A synced tree whose names sort differently by bytes than folder by folder ("a b",
// "a-" and "a.b" come between "a" and "a/x"), with letter case and non-ASCII names.
// Compared leaving items in sync out, it plans what the comparison that keeps them
// plans, and holds only what changed.
class InSyncTreeTest : public CompareTest {
 protected:
  void SetUp() override {
    CompareTest::SetUp();
    for (const char* folder : {"t", "t/a", "t/a/x", "t/a b", "t/B"}) {
      fs::create_directories(root() / folder);
    }
    for (const char* rel : {"t/a.b", "t/a/x/y", "t/a/x.y", "t/a b/z", "t/a-", "t/a0", "t/C",
                            "t/B/c", "t/d", "t/\xc3\xa9t\xc3\xa9", "t/e", "top.txt"}) {
      put_file(rel, std::string("content of ") + rel);
    }
    for (const char* folder : {"t", "t/a", "t/a/x", "t/a b", "t/B"}) put_synced(folder);
    for (const char* rel : {"t/a.b", "t/a/x/y", "t/a/x.y", "t/a b/z", "t/a-", "t/a0", "t/C",
                            "t/B/c", "t/d", "t/\xc3\xa9t\xc3\xa9", "t/e", "top.txt"}) {
      put_synced(rel, std::string("content of ") + rel);
    }
  }

  PassContext compared_as(InSyncItems in_sync, std::vector<PendingEntry> work = {P::folder("")}) {
    Result<PassContext> ctx = rt_.block_on([&]() {
      return scan_and_compare(engine(), engine().pairs[0].config, engine().pairs[0].ignore, work,
                              true, in_sync);
    });
    EXPECT_TRUE(ctx) << ctx.error().text();
    return ctx ? std::move(*ctx) : PassContext{};
  }
  static std::set<std::string> rels_in(const PassContext& ctx) {
    std::set<std::string> out;
    for (const BaseRow& b : ctx.base_rows) out.insert(b.rel);
    for (const LocalEntry& l : ctx.local_entries) out.insert(l.rel);
    for (const RemoteRow& r : ctx.remote_entries) out.insert(r.rel);
    return out;
  }
  // The server's own change of a synced file: new content under a new etag.
  void change_on_server(const std::string& rel, const std::string& content) {
    Entry e = *remote_by_path(db(), remote_path_of("/A", rel));
    e.size = content.size();
    e.hash = sha256_hex(content);
    e.etag = "e2:" + rel;
    ASSERT_TRUE(upsert_remote(db(), e));
  }
};

TEST_F(InSyncTreeTest, AnUnchangedTreePlansNothingAndHoldsNothingInSync) {
  for (const std::vector<PendingEntry>& work :
       {std::vector{P::folder("")}, std::vector{P::folder("t")}, std::vector{P::folder("t/a")}}) {
    PassContext lean = compared_as(InSyncItems::LeftOut, work);
    EXPECT_TRUE(plan(lean).empty());
    // The pair folder's own rows are never left out; nothing else is held.
    for (const std::string& rel : rels_in(lean)) EXPECT_EQ(rel, "") << work[0].rel;
    PassContext whole = compared_as(InSyncItems::Kept, work);
    EXPECT_TRUE(plan(whole).empty());
    EXPECT_GE(rels_in(whole).size(), 4u);
  }
}

TEST_F(InSyncTreeTest, AChangedTreePlansWhatTheWholeComparisonPlans) {
  // Changed here, gone here, changed on the server, moved across folders here, renamed
  // to an ignored name, new here inside a folder in sync and beside names it prefixes.
  put_file("t/a.b", "changed here, longer");
  fs::remove(root() / "t/a/x/y");
  change_on_server("t/a b/z", "the server's");
  fs::rename(root() / "t/B/c", root() / "t/a/x/c");
  fs::rename(root() / "t/d", root() / "t/~$d");
  put_file("t/a/new", "new");
  const std::vector<A> want = {
      A::MoveOnServer{"i:t/B/c", "t/B/c", "t/a/x/c"},
  };
  PassContext lean = compared_as(InSyncItems::LeftOut);
  PassContext whole = compared_as(InSyncItems::Kept);
  // As the pair pass plans: the items renamed to an ignored name are left alone.
  const std::vector<A> planned = plan_compared(engine(), 0, lean, lean.renamed_to_ignored);
  EXPECT_EQ(planned, plan_compared(engine(), 0, whole, whole.renamed_to_ignored));
  PlanInput moves;
  moves.base = lean.base_rows;
  moves.local = lean.local_entries;
  moves.remote = lean.remote_entries;
  EXPECT_EQ(detect_moves(moves), want);
  for (const A& a :
       {A{A::Upload{"i:t/a.b", "e:t/a.b", "t/a.b"}}, A{A::DeleteOnServer{"t/a/x/y", "i:t/a/x/y"}},
        A{A::Download{"t/a b/z", "i:t/a b/z", false}},
        A{A::Upload{std::nullopt, std::nullopt, "t/a/new"}}}) {
    EXPECT_NE(std::find(planned.begin(), planned.end(), a), planned.end()) << a;
  }
  EXPECT_TRUE(std::none_of(planned.begin(), planned.end(),
                           [](const A& a) { return action_path(a) == "t/d"; }));
  EXPECT_EQ(lean.renamed_to_ignored, std::vector<std::string>{"t/d"});
  // Held: what changed and the folders above it; not the items in sync beside them.
  const std::set<std::string> held = rels_in(lean);
  for (const char* rel : {"t/a.b", "t/a/x/y", "t/a b/z", "t/B/c", "t/a/x/c", "t/d", "t/a/new"}) {
    EXPECT_TRUE(held.contains(rel)) << rel;
  }
  for (const char* rel : {"t/a0", "t/a-", "t/C", "t/e", "t/\xc3\xa9t\xc3\xa9", "top.txt"}) {
    EXPECT_FALSE(held.contains(rel)) << rel;
  }
}

TEST_F(InSyncTreeTest, ANewNameBesideOneInSyncInAnotherLetterCaseStillClashes) {
  // "t/E" beside "t/e", and "T/a0" whose folder differs from "t" only in case.
  put_file("t/E", "new");
  fs::create_directories(root() / "T");
  put_file("T/a0", "new");
  PassContext lean = compared_as(InSyncItems::LeftOut);
  const std::vector<A> planned = plan(lean);
  EXPECT_EQ(planned, plan(compared_as(InSyncItems::Kept)));
  for (const char* rel : {"t/E", "T", "T/a0"}) {
    EXPECT_TRUE(std::any_of(planned.begin(), planned.end(), [&](const A& a) {
      return a.tag() == ActionTag::Problem && action_path(a) == rel;
    })) << rel;
  }
}

TEST_F(CompareTest, AServerPathLeavingThePairStaysOffTheDisk) {
  zorv::testing::write_file(dir_.path() / "outside.txt", "not the pair's");
  Entry evil;
  evil.id = "evil";
  evil.path = "/A/../outside.txt";
  evil.size = 14;
  evil.etag = "e";
  ASSERT_TRUE(upsert_remote(db(), evil));

  std::vector<PendingEntry> work = {P::folder(""), P::file("../outside.txt")};
  PassContext ctx = compared(work);
  EXPECT_FALSE(find_local_entry(ctx, "../outside.txt"));
  EXPECT_FALSE(cached_hash(db(), kA, "../outside.txt", 14, 0));
  EXPECT_TRUE(std::any_of(ctx.remote_entries.begin(), ctx.remote_entries.end(),
                          [](const RemoteRow& r) { return r.rel == "../outside.txt"; }));
  EXPECT_EQ(plan(ctx), (std::vector<A>{A::Problem{"../outside.txt",
                                                  "the server's path for it can't be used here"}}));
}

}  // namespace
}  // namespace zorv::engine
