#include "platform/watcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/test_files.h"
#include "wait_until.h"

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using zorv::testing::TempFolder;
using zorv::testing::write_file;
namespace fs = std::filesystem;

// Collects what a watcher delivers, and waits for what a test expects.
class Collector {
 public:
  WatchCallback callback() {
    return [this](WatchBatch batch, const std::stop_token&) {
      std::lock_guard lock(mu_);
      if (auto* events = std::get_if<std::vector<ChangeEvent>>(&batch)) {
        for (auto& e : *events) events_.push_back(std::move(e));
      }
      cv_.notify_all();
    };
  }

  // The first event seen for `path` that `want` accepts, waiting for it.
  std::optional<ChangeEvent> wait_for(
      const fs::path& path, const std::function<bool(const ChangeEvent&)>& want =
                                [](const ChangeEvent&) { return true; }) {
    std::unique_lock lock(mu_);
    std::optional<ChangeEvent> found;
    cv_.wait_for(lock, zorv::testing::kWaitLimit, [&] {
      for (const ChangeEvent& e : events_) {
        if (std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end() && want(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<ChangeEvent> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChangeEvent> events_;
};

std::unique_ptr<FolderWatcher> start(Collector& c, const fs::path& root,
                                     std::chrono::milliseconds debounce = 50ms) {
  auto w = FolderWatcher::create(debounce, c.callback());
  if (!w) throw std::runtime_error(w.error().text());
  Result<void> r = (*w)->watch(root);
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*w);
}

bool is(const ChangeEvent& e, ChangeKind k, ModifyKind m = ModifyKind::Any) {
  return e.kind == k && (k != ChangeKind::Modify || e.modify == m);
}

// Folders made after the start are watched too, however deep and however fast they
// appear: what they held before their watch began is reported as created, and later
// changes inside them arrive as well.
TEST(FolderWatcher, WatchesFoldersCreatedLater) {
  TempFolder t;
  fs::create_directory(t / "root");
  Collector c;
  auto w = start(c, t / "root");

  fs::create_directories(t / "root/a/b/c");
  write_file(t / "root/a/b/c/new.txt", "x");
  ASSERT_TRUE(c.wait_for(t / "root/a/b/c/new.txt"));

  // The folder's own watch is live: a content change comes as such.
  c.take();
  write_file(t / "root/a/b/c/new.txt", "more");
  auto changed = c.wait_for(t / "root/a/b/c/new.txt");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->structural());

  // A folder moved in from outside is watched as well.
  fs::create_directories(t / "outside/inner");
  fs::rename(t / "outside", t / "root/moved");
  ASSERT_TRUE(c.wait_for(t / "root/moved/inner"));
  write_file(t / "root/moved/inner/late.txt", "y");
  EXPECT_TRUE(c.wait_for(t / "root/moved/inner/late.txt",
                         [](const ChangeEvent& e) { return e.kind == ChangeKind::Create; }));
}

// Each kind of change reaches the engine with the kind that tells structural changes
// from content changes.
TEST(FolderWatcher, ReportsEachKindOfChange) {
  TempFolder t;
  write_file(t / "data.txt", "1");
  write_file(t / "meta.txt", "1");
  write_file(t / "old.txt", "1");
  write_file(t / "gone.txt", "1");
  Collector c;
  auto w = start(c, t.path());

  write_file(t / "data.txt", "22");
  ::chmod((t / "meta.txt").c_str(), 0600);
  fs::rename(t / "old.txt", t / "new.txt");
  fs::remove(t / "gone.txt");
  write_file(t / "created.txt", "3");

  struct Case {
    const char* name;
    ChangeKind kind;
    ModifyKind modify;
    bool structural;
  };
  const Case cases[] = {
      {"data.txt", ChangeKind::Modify, ModifyKind::Data, false},
      {"meta.txt", ChangeKind::Modify, ModifyKind::Metadata, false},
      {"old.txt", ChangeKind::Modify, ModifyKind::Name, true},
      {"new.txt", ChangeKind::Modify, ModifyKind::Name, true},
      {"gone.txt", ChangeKind::Remove, ModifyKind::Any, true},
      // Created and then written: the creation is what counts.
      {"created.txt", ChangeKind::Create, ModifyKind::Any, true},
  };
  for (const Case& k : cases) {
    auto e = c.wait_for(t / k.name);
    ASSERT_TRUE(e) << k.name;
    EXPECT_TRUE(is(*e, k.kind, k.modify))
        << k.name << " kind " << int(e->kind) << "/" << int(e->modify);
    EXPECT_EQ(e->structural(), k.structural) << k.name;
  }
}

// Changes within the debounce time are merged into one event per path. (The window is
// wide, so that twenty small writes fit in it on a busy machine too.)
TEST(FolderWatcher, MergesChangesWithinTheDebounceTime) {
  TempFolder t;
  write_file(t / "f.txt", "0");
  Collector c;
  auto w = start(c, t.path(), 2000ms);
  for (int i = 0; i < 20; ++i) write_file(t / "f.txt", std::to_string(i));
  write_file(t / "g.txt", "g");
  ASSERT_TRUE(c.wait_for(t / "g.txt"));
  ASSERT_TRUE(c.wait_for(t / "f.txt"));
  std::vector<ChangeEvent> events = c.take();
  const auto count = [&](const fs::path& p) {
    return std::count_if(events.begin(), events.end(), [&](const ChangeEvent& e) {
      return std::find(e.paths.begin(), e.paths.end(), p) != e.paths.end();
    });
  };
  EXPECT_EQ(count(t / "f.txt"), 1);
  EXPECT_EQ(count(t / "g.txt"), 1);
}

// A burst of many new files: each is handed over once, in the order the files were
// made, however the burst falls into batches; a path changed again after its event was
// handed over is reported again.
TEST(FolderWatcher, ABurstIsHandedOverOncePerPathInOrder) {
  TempFolder t;
  Collector c;
  auto w = start(c, t.path());
  constexpr int kFiles = 2000;
  const auto name = [&](int i) { return t / ("f" + std::to_string(10000 + i)); };
  // Empty files: a create and nothing else, so each file has one change to report.
  for (int i = 0; i < kFiles; ++i) write_file(name(i));
  ASSERT_TRUE(c.wait_for(name(kFiles - 1)));
  std::vector<ChangeEvent> events = c.take();
  std::vector<fs::path> seen;
  for (const ChangeEvent& e : events) {
    ASSERT_EQ(e.paths.size(), 1u);
    seen.push_back(e.paths.front());
    EXPECT_TRUE(is(e, ChangeKind::Create)) << e.paths.front();
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(seen[i], name(i)) << i;

  write_file(name(0), "again");
  std::optional<ChangeEvent> again =
      c.wait_for(name(0), [](const ChangeEvent& e) { return e.kind == ChangeKind::Modify; });
  ASSERT_TRUE(again);
  EXPECT_TRUE(is(*again, ChangeKind::Modify, ModifyKind::Data));
}

// A root folder that goes away is watched no more, even once a folder of that name is
// back, until it is watched again.
TEST(FolderWatcher, ARootFolderMadeAgainIsWatchedOnlyWhenWatchedAgain) {
  TempFolder t;
  fs::create_directory(t / "root");
  Collector c;
  auto w = start(c, t / "root");
  EXPECT_TRUE(w->watching(t / "root"));
  EXPECT_FALSE(w->watching(t / "other"));
  fs::remove(t / "root");
  fs::create_directory(t / "root");
  EXPECT_FALSE(w->watching(t / "root"));
  ASSERT_TRUE(w->watch(t / "root"));
  EXPECT_TRUE(w->watching(t / "root"));
  write_file(t / "root/new.txt", "x");
  EXPECT_TRUE(c.wait_for(t / "root/new.txt"));
}

TEST(FolderWatcher, RootThatCannotBeWatchedFails) {
  TempFolder t;
  write_file(t / "file", "x");
  Collector c;
  auto w = FolderWatcher::create(50ms, c.callback());
  ASSERT_TRUE(w) << w.error().text();
  Result<void> missing = (*w)->watch(t / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE((*w)->watch(t / "file"));
}

// Destroying the watcher while its callback waits tells the callback to stop waiting,
// and the destruction then completes.
TEST(FolderWatcher, DestructionStopsAWaitingCallback) {
  TempFolder t;
  std::atomic<bool> entered{false}, stopped{false};
  auto w = FolderWatcher::create(10ms, [&](WatchBatch, const std::stop_token& stop) {
    entered = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped = true;
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch(t.path()));
  write_file(t / "x", "1");
  ASSERT_TRUE(zorv::testing::wait_until([&] { return entered.load(); }));
  w->reset();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace zorv::platform
