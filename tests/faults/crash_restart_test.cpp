// The engine process killed with SIGKILL at seeded random moments of an initial sync and
// of a two-way change set, then restarted until the sides agree: both trees must hold
// exactly the expected contents (by hash), every local version the server deleted must be
// in the trash, and nothing else (a synced file that the server's edit replaced, unchanged
// here, is replaced in place). ZORV_FAULT_SEEDS sets how many seeded runs
// each case makes (8 by default); ZORV_FAULT_FIRST_SEED repeats a given run.
#include <gtest/gtest.h>

#include <thread>

#include "config/config.h"
#include "engine/test_support.h"
#include "fault_test_support.h"
#include "runner_process.h"

namespace zorv::fault_tests {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPair = "abcdef0123456789";
constexpr int64_t kOldTime = 1'600'000'000'000;
constexpr size_t kBig = 1024 * 1024;  // four parts of the server's 256 KiB

class CrashRestartTest : public engine::testing::ServerSuite {
 protected:
  void SetUp() override {
    ServerSuite::SetUp();
    server().configure({{"quickTransfers", true}, {"partSize", 256 * 1024}});
    server().mkdir("/P");
    for (const fs::path& p : {local(), state(), trash()}) fs::remove_all(p);
    expected_.clear();
    fs::create_directories(local());
    AgentConfig config = engine::testing::test_config(
        server().url(), {engine::testing::test_pair(kPair, local(), "/P")});
    ASSERT_TRUE(save_config(config, state()));
  }

  fs::path local() const { return dir_.path() / "local"; }
  fs::path state() const { return dir_.path() / "state"; }
  fs::path trash() const { return dir_.path() / "trash"; }

  std::unique_ptr<RunnerProcess> start() {
    auto r = std::make_unique<RunnerProcess>(
        state(), token_, trash(), std::vector<std::string>{"--watch-debounce-ms", "100"});
    EXPECT_TRUE(r->wait_started(60s));
    return r;
  }

  // Starts the runner and kills it once the server has had `n` requests to `path`.
  void kill_after_requests(const std::string& path, size_t n) {
    std::unique_ptr<RunnerProcess> r = start();
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (server().requests_to(path).size() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the runner didn't get far: " << path;
      std::this_thread::sleep_for(10ms);
    }
    r->kill_now();
  }

  void put_local(const std::string& rel, const std::string& content) {
    write_local(local() / rel, content, kOldTime + (++writes_) * 2'000);
    expected_[rel] = hash_of(content);
  }
  void put_server(const std::string& rel, const std::string& content) {
    server().put_file("/P/" + rel, content, kOldTime + (++writes_) * 2'000);
    expected_[rel] = hash_of(content);
  }

  // Transfers slow enough for a kill to land inside them: downloads in 16 KiB pieces,
  // every upload request answered a little late.
  void slow_transfers() {
    server().add_fault({{"method", "GET"},
                        {"path", "/api/v1/files/content"},
                        {"times", -1},
                        {"slowChunk", 16 * 1024},
                        {"slowIntervalMs", 10}});
    server().add_fault({{"path", "/api/v1/uploads*"}, {"times", -1}, {"delayMs", 100}});
  }

  // Runs the engine `kills` times, each killed after a seeded random wait; then once more
  // until both sides hold the expected tree (or 30 passes), and stops it normally.
  void crash_then_converge(std::mt19937_64& rng, int kills) {
    for (int k = 0; k < kills; ++k) {
      std::unique_ptr<RunnerProcess> r = start();
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
      r->kill_now();
      // How far the sync had come, for the run's summary.
      const Hashes there = server_hashes(server(), "/P");
      const Hashes here = local_hashes(local());
      size_t done = 0;
      for (const auto& [rel, hash] : expected_) {
        auto s = there.find(rel);
        auto l = here.find(rel);
        done += s != there.end() && s->second == hash && l != here.end() && l->second == hash;
      }
      kill_points_.push_back(std::to_string(done) + "/" + std::to_string(expected_.size()));
    }
    std::unique_ptr<RunnerProcess> r = start();
    for (int pass = 0; pass < 30 && !in_expected_state(); ++pass) {
      ASSERT_TRUE(r->sync_now(120s)) << "no pass ended";
    }
    status_ = r->last_status();
    EXPECT_TRUE(r->stop(30s));
  }

  bool in_expected_state() {
    return local_hashes(local()) == expected_ && server_hashes(server(), "/P") == expected_;
  }

  void expect_converged(const std::multiset<std::string>& trashed_versions) {
    EXPECT_EQ(local_hashes(local()), expected_);
    EXPECT_EQ(server_hashes(server(), "/P"), expected_);
    // Every version the server's changes took off this computer is in the trash, and
    // nothing else is.
    const std::multiset<std::string> trashed = hashes_in(trash());
    EXPECT_EQ(std::set<std::string>(trashed.begin(), trashed.end()),
              std::set<std::string>(trashed_versions.begin(), trashed_versions.end()));
    EXPECT_EQ(status_["problems"], nlohmann::json::array()) << status_.dump();
    EXPECT_EQ(status_["conflicts"], nlohmann::json::array()) << status_.dump();
  }

  // Files on both sides: small ones in nested folders, and big ones that go up in a
  // session of several parts or come down in many pieces.
  void initial_trees(std::mt19937_64& rng) {
    for (int i = 0; i < 24; ++i) {
      const std::string rel = std::string(i % 3 == 0   ? "a/b/"
                                          : i % 3 == 1 ? "a/"
                                                       : "c/") +
                              "l" + std::to_string(i) + ".txt";
      put_local(rel, content_of(rng, rel, 1 + rng() % 16'384));
    }
    put_local("big/l-big0.bin", content_of(rng, "l-big0", kBig + rng() % 65'536));
    put_local("big/l-big1.bin", content_of(rng, "l-big1", kBig + rng() % 65'536));
    for (int i = 0; i < 16; ++i) {
      const std::string rel =
          std::string(i % 2 == 0 ? "s/" : "a/") + "s" + std::to_string(i) + ".txt";
      put_server(rel, content_of(rng, rel, 1 + rng() % 16'384));
    }
    put_server("big/s-big0.bin", content_of(rng, "s-big0", kBig + rng() % 65'536));
  }

  // The upload requests the server answered with success, by the content they sent.
  std::map<std::string, int> uploads_done() {
    std::map<std::string, int> out;
    for (const std::string path : {"/api/v1/uploads/simple", "/api/v1/uploads/copy"}) {
      for (const zorv::testing::RecordedRequest& r : server().requests_to(path)) {
        if (r.status / 100 != 2) continue;
        const size_t at = r.query.find("sha256=");
        ++out[at != std::string::npos ? r.query.substr(at + 7, 64)
                                      : nlohmann::json::parse(r.body).value("sha256", "")];
      }
    }
    return out;
  }

  // Runs `run` once per seed on a fresh server and folders, until one run fails; prints
  // how many ran and how far each killed run had come.
  void for_each_seed(const std::string& what, const std::function<void(std::mt19937_64&)>& run,
                     int default_seeds = 8) {
    const int seeds = seed_count(default_seeds);
    int ran = 0;
    for (int seed = first_seed(); seed < first_seed() + seeds && !HasFailure(); ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      if (seed != first_seed()) {
        TearDown();
        SetUp();
      }
      std::mt19937_64 rng(static_cast<uint64_t>(seed));
      run(rng);
      ++ran;
    }
    std::cout << "crash-restart runs of " << what << ": " << ran << ", killed at (files done):";
    for (const std::string& k : kill_points_) std::cout << " " << k;
    std::cout << "\n";
  }

  zorv::testing::TempDir dir_;
  Hashes expected_;
  nlohmann::json status_;
  int writes_ = 0;
  std::vector<std::string> kill_points_;  // files done on both sides at each kill
};

TEST_F(CrashRestartTest, AnInitialSyncKilledAtRandomMomentsEndsWithBothTreesWhole) {
  for_each_seed("an initial sync", [&](std::mt19937_64& rng) {
    initial_trees(rng);
    slow_transfers();
    crash_then_converge(rng, 1 + static_cast<int>(rng() % 3));
    expect_converged({});
  });
}

TEST_F(CrashRestartTest, ATwoWayChangeSetKilledAtRandomMomentsLosesNothing) {
  for_each_seed("a two-way change set", [&](std::mt19937_64& rng) {
    initial_trees(rng);
    {
      std::unique_ptr<RunnerProcess> r = start();
      for (int pass = 0; pass < 30 && !in_expected_state(); ++pass) ASSERT_TRUE(r->sync_now(120s));
      ASSERT_TRUE(in_expected_state());
      ASSERT_TRUE(r->stop(30s));
    }
    ASSERT_TRUE(hashes_in(trash()).empty());

    // Changes on both sides, on different files.
    std::multiset<std::string> trashed;
    const auto local_rel = [](int i) {
      return std::string(i % 3 == 0   ? "a/b/"
                         : i % 3 == 1 ? "a/"
                                      : "c/") +
             "l" + std::to_string(i) + ".txt";
    };
    const auto server_rel = [](int i) {
      return std::string(i % 2 == 0 ? "s/" : "a/") + "s" + std::to_string(i) + ".txt";
    };
    for (int i = 0; i < 6; ++i)
      put_local(local_rel(i), content_of(rng, "edited here", 1 + rng() % 16'384));
    put_local("big/l-big0.bin", content_of(rng, "big, edited here", kBig + rng() % 65'536));
    for (int i = 6; i < 9; ++i) {
      fs::remove(local() / local_rel(i));
      expected_.erase(local_rel(i));
    }
    for (int i = 0; i < 6; ++i) {
      const std::string rel = "new/n" + std::to_string(i) + ".txt";
      put_local(rel, content_of(rng, rel, 1 + rng() % 16'384));
    }
    fs::rename(local() / local_rel(9), local() / "c/renamed-9.txt");
    expected_["c/renamed-9.txt"] = expected_[local_rel(9)];
    expected_.erase(local_rel(9));

    // The edits there replace synced files that are unchanged here, in place; what the
    // server deleted goes to the trash.
    for (int i = 0; i < 5; ++i) {
      put_server(server_rel(i), content_of(rng, "edited there", 1 + rng() % 16'384));
    }
    put_server("big/s-big0.bin", content_of(rng, "big, edited there", kBig + rng() % 65'536));
    for (int i = 5; i < 8; ++i) {
      trashed.insert(expected_[server_rel(i)]);
      server().remove("/P/" + server_rel(i));
      expected_.erase(server_rel(i));
    }
    for (int i = 0; i < 5; ++i) {
      const std::string rel = "s/new" + std::to_string(i) + ".txt";
      put_server(rel, content_of(rng, rel, 1 + rng() % 16'384));
    }
    server().rename("/P/" + server_rel(8), "renamed-8.txt");
    expected_["s/renamed-8.txt"] = expected_[server_rel(8)];
    expected_.erase(server_rel(8));

    slow_transfers();
    crash_then_converge(rng, 1 + static_cast<int>(rng() % 3));
    expect_converged(trashed);
  });
}

TEST_F(CrashRestartTest, ALargeUploadOfSmallFilesKilledMidwaySendsNoFileTwice) {
  for_each_seed(
      "an upload of many small files",
      [&](std::mt19937_64& rng) {
        constexpr int kFiles = 800;
        for (int i = 0; i < kFiles; ++i) {
          const std::string rel = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
          put_local(rel, content_of(rng, rel, 1 + rng() % 2'048));
        }
        // Killed once some of the files are up and many are still to go: the results
        // recorded by then stay, those of the batch in progress are lost.
        const size_t kill_after = 150 + rng() % 450;
        ASSERT_NO_FATAL_FAILURE(kill_after_requests("/api/v1/uploads/simple", kill_after));
        kill_points_.push_back(std::to_string(server_hashes(server(), "/P").size()) + "/" +
                               std::to_string(kFiles));
        crash_then_converge(rng, 0);
        expect_converged({});
        // The files whose results were lost are found on both sides and recorded as
        // they are: every file went up exactly once.
        const std::map<std::string, int> sent = uploads_done();
        EXPECT_EQ(sent.size(), static_cast<size_t>(kFiles));
        for (const auto& [content, times] : sent) EXPECT_EQ(times, 1) << content;
      },
      3);
}

TEST_F(CrashRestartTest, ALargeDownloadOfSmallFilesKilledMidwayFetchesNoPlacedFileAgain) {
  for_each_seed(
      "a download of many small files",
      [&](std::mt19937_64& rng) {
        constexpr int kFiles = 800;
        std::map<std::string, std::string> rel_of_id;
        for (int i = 0; i < kFiles; ++i) {
          const std::string rel = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
          const std::string content = content_of(rng, rel, 1 + rng() % 2'048);
          const nlohmann::json item =
              server().put_file("/P/" + rel, content, kOldTime + (++writes_) * 2'000);
          expected_[rel] = hash_of(content);
          rel_of_id[item["id"].get<std::string>()] = rel;
        }
        // Killed with files in place whose results may not be recorded yet, and others
        // still on the way.
        const size_t kill_after = 150 + rng() % 450;
        ASSERT_NO_FATAL_FAILURE(kill_after_requests("/api/v1/files/content", kill_after));
        const int64_t killed_at = server().requests().back().seq;
        Hashes placed = local_hashes(local());
        std::erase_if(placed, [&](const auto& item) {
          auto wanted = expected_.find(item.first);
          return wanted == expected_.end() || wanted->second != item.second;
        });
        kill_points_.push_back(std::to_string(placed.size()) + "/" + std::to_string(kFiles));
        crash_then_converge(rng, 0);
        expect_converged({});
        // A file in place whole at the kill is found on both sides and recorded as it is;
        // only what was not in place yet comes down again.
        for (const zorv::testing::RecordedRequest& get :
             server().requests_to("/api/v1/files/content")) {
          if (get.seq <= killed_at) continue;
          const size_t at = get.query.find("id=");
          ASSERT_NE(at, std::string::npos) << get.query;
          const std::string id = get.query.substr(at + 3, get.query.find('&', at) - at - 3);
          ASSERT_TRUE(rel_of_id.contains(id)) << get.query;
          EXPECT_FALSE(placed.contains(rel_of_id[id])) << rel_of_id[id] << " came down twice";
        }
      },
      3);
}

}  // namespace
}  // namespace zorv::fault_tests
