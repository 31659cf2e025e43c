// The engine process on a machine that gets in its way: a folder it is not allowed to
// read, and a kill in the middle of a large upload.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "engine/test_support.h"
#include "fault_test_support.h"
#include "runner_process.h"
#include "wait_until.h"

namespace zorv::fault_tests {
namespace {

using namespace std::chrono_literals;
using zorv::testing::RecordedRequest;
using zorv::testing::wait_until;

constexpr const char* kPair = "abcdef0123456789";
constexpr int64_t kOldTime = 1'600'000'000'000;

class LocalFaultTest : public engine::testing::ServerSuite {
 protected:
  // Also a fresh start for each case of a table.
  void SetUp() override {
    ServerSuite::SetUp();
    dir_.emplace();
    server().mkdir("/P");
    fs::create_directories(local());
    AgentConfig config = engine::testing::test_config(
        server().url(), {engine::testing::test_pair(kPair, local(), "/P")});
    ASSERT_TRUE(save_config(config, state()));
  }
  void TearDown() override {
    // Whatever a test left unreadable can still be cleaned up.
    std::error_code ec;
    fs::permissions(local() / "d", fs::perms::owner_all, ec);
  }

  fs::path local() const { return dir_->path() / "local"; }
  fs::path state() const { return dir_->path() / "state"; }
  fs::path trash() const { return dir_->path() / "trash"; }

  std::unique_ptr<RunnerProcess> start(std::vector<std::string> wrapper = {}) {
    auto r = std::make_unique<RunnerProcess>(state(), token_, trash(),
                                             std::vector<std::string>{"--watch-debounce-ms", "100"},
                                             std::move(wrapper));
    EXPECT_TRUE(r->wait_started(60s));
    return r;
  }
  void put_local(const std::string& rel, const std::string& content) {
    write_local(local() / rel, content, kOldTime + (++writes_) * 2'000);
  }
  // Passes until `done` holds after one (at most 30).
  static bool sync_until(RunnerProcess& r, const std::function<bool()>& done) {
    for (int pass = 0; pass < 30; ++pass) {
      if (!r.sync_now(120s)) return false;
      if (done()) return true;
    }
    return done();
  }
  std::vector<RecordedRequest> requests_like(const std::string& method, const std::string& prefix,
                                             const std::string& suffix = "") {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : server().requests()) {
      if (r.method == method && r.path.starts_with(prefix) && r.path.ends_with(suffix)) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  std::optional<zorv::testing::TempDir> dir_;
  int writes_ = 0;
};

// A subfolder that can't be listed is not empty: nothing under it is deleted on either
// side, and the pair shows it as a problem until it can be read again. That holds too
// for a folder whose items can be reached by name, but not listed.
TEST_F(LocalFaultTest, AFolderThatCantBeReadIsLeftAloneAndShownAsAProblem) {
  struct Case {
    const char* name;
    mode_t mode;
  } cases[] = {{"nothing may be looked at", 0}, {"names reached, not listed", 0111}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    put_local("d/x.txt", "x");
    put_local("d/y.txt", "y");
    put_local("top.txt", "top");
    const Hashes synced = local_hashes(local());
    std::unique_ptr<RunnerProcess> r = start(without_permission_override());
    ASSERT_TRUE(sync_until(*r, [&] { return server_hashes(server(), "/P") == synced; }));

    ASSERT_EQ(::chmod((local() / "d").c_str(), c.mode), 0);
    server().put_file("/P/d/z.txt", "made on the server", kOldTime);
    server().clear_requests();
    const nlohmann::json want_problem = {{"pair", kPair},
                                         {"rel", "d"},
                                         {"reason",
                                          "can't read this folder: Permission denied (os "
                                          "error 13)"}};
    ASSERT_TRUE(sync_until(*r, [&] {
      const nlohmann::json problems = r->last_status()["problems"];
      return problems == nlohmann::json::array({want_problem});
    })) << r->last_status().dump();
    // Two more passes over the whole pair change nothing under the folder.
    ASSERT_TRUE(r->sync_now(120s));
    ASSERT_TRUE(r->sync_now(120s));
    Hashes there = server_hashes(server(), "/P");
    EXPECT_EQ(there.count("d/x.txt") + there.count("d/y.txt") + there.count("d/z.txt"), 3u);
    EXPECT_TRUE(requests_like("DELETE", "/api/v1/").empty());
    EXPECT_TRUE(requests_like("GET", "/api/v1/files/content").empty());
    EXPECT_EQ(r->last_status()["state"], "attention");

    // Readable again: the problem goes, and the server's new file comes down.
    ASSERT_EQ(::chmod((local() / "d").c_str(), 0755), 0);
    ASSERT_TRUE(sync_until(*r, [&] {
      return r->last_status()["problems"] == nlohmann::json::array() &&
             local_hashes(local()).contains("d/z.txt");
    })) << r->last_status().dump();
    EXPECT_EQ(local_hashes(local()).count("d/x.txt"), 1u);
    EXPECT_TRUE(r->stop(30s));
  }
}

// A session upload killed after its first part: the restart takes the same session up
// again and sends only the parts the server lacks.
TEST_F(LocalFaultTest, AKilledSessionUploadResumesItsSession) {
  server().configure({{"quickTransfers", false}, {"partSize", 256 * 1024}});
  std::mt19937_64 rng(7);
  const std::string content = content_of(rng, "big", 12 * 256 * 1024 + 100);
  put_local("big.bin", content);
  // The first part to arrive goes through (parts go up three at a time, so it need not
  // be part 0); the server holds every later one back.
  server().add_fault({{"method", "PUT"},
                      {"path", "/api/v1/uploads/*"},
                      {"skip", 1},
                      {"times", -1},
                      {"hold", "parts"}});
  std::string landed;  // the path of the part that went through
  {
    std::unique_ptr<RunnerProcess> r = start();
    ASSERT_TRUE(wait_until([&] {
      for (const RecordedRequest& p : requests_like("PUT", "/api/v1/uploads/")) {
        if (p.status == 200) landed = p.path;
      }
      return !landed.empty();
    }));
    r->kill_now();
  }
  server().clear_faults();  // the held parts go on, and are kept
  ASSERT_TRUE(wait_until([&] {
    const auto parts = requests_like("PUT", "/api/v1/uploads/");
    return std::none_of(parts.begin(), parts.end(),
                        [](const RecordedRequest& p) { return p.ended == "open"; });
  }));

  std::unique_ptr<RunnerProcess> r = start();
  ASSERT_TRUE(
      sync_until(*r, [&] { return server_hashes(server(), "/P")["big.bin"] == hash_of(content); }));
  const auto opened = server().requests_to("/api/v1/uploads");
  EXPECT_EQ(std::count_if(opened.begin(), opened.end(),
                          [](const RecordedRequest& o) { return o.method == "POST"; }),
            1);
  const auto parts = requests_like("PUT", "/api/v1/uploads/");
  EXPECT_EQ(std::count_if(parts.begin(), parts.end(),
                          [&](const RecordedRequest& p) { return p.path == landed; }),
            1)
      << landed;
  EXPECT_TRUE(r->stop(30s));
}

}  // namespace
}  // namespace zorv::fault_tests
