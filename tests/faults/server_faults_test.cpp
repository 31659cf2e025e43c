// A test server that fails a share of its requests (error statuses, cut bodies, answers
// too late for the client's time-out, a refused token): the engine must still bring both
// sides together within a bounded number of passes, and lose nothing on the way.
#include <chrono>
#include <optional>
#include <random>

#include "fault_test_support.h"
#include "sync_test_support.h"

namespace zorv::fault_tests {
namespace {

using Files = std::map<std::string, std::string>;
using sync_tests::SyncTest;

// Rules that apply `action` to about one in `n` of the requests matching `match`, at
// seeded random places (gaps of 1 to 2n-1 requests), `count` times. The server counts a
// rule's skips only while no earlier rule answers: the rule firing at the p-th request
// (the i-th rule) skips p - 1 - i requests.
std::vector<nlohmann::json> share_of(int n, const nlohmann::json& match,
                                     const nlohmann::json& action, int count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<nlohmann::json> rules;
  int at = 0;
  for (int i = 0; i < count; ++i) {
    at += 1 + static_cast<int>(rng() % static_cast<uint64_t>(2 * n - 1));
    nlohmann::json r = match;
    r.update(action);
    r["skip"] = at - 1 - i;
    r["times"] = 1;
    rules.push_back(std::move(r));
  }
  return rules;
}

class ServerFaultTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    server().configure({{"partSize", 256 * 1024}});
  }

  // The engine with a client time-out short enough for delayed answers to hit it.
  void start_engine(std::chrono::milliseconds request_timeout) {
    engine::EngineOptions o = engine::testing::test_options(dir_.path() / "state");
    o.trash_dir = trash();
    o.watch_debounce = runtime::Millis(100);
    o.pass_interval = runtime::Millis(1'000);
    o.api.request_timeout = request_timeout;
    count_passes(o);
    auto t = engine::EngineThread::start(
        engine::testing::test_config(server().url(), {pair_config()}), token_, std::move(o));
    ASSERT_TRUE(t) << t.error().text();
    thread_ = std::move(*t);
  }

  void put_both(std::mt19937_64& rng) {
    for (int i = 0; i < 12; ++i) {
      const std::string rel =
          (i % 2 ? "d/" : "") + std::string("here") + std::to_string(i) + ".txt";
      expected_[rel] = content_of(rng, rel, 1 + rng() % 8'192);
      write(rel, expected_[rel]);
      const std::string srel =
          (i % 2 ? "e/" : "") + std::string("there") + std::to_string(i) + ".txt";
      expected_[srel] = content_of(rng, srel, 1 + rng() % 8'192);
      server().put_file("/P/" + srel, expected_[srel], 1'600'000'000'000 + i);
    }
    expected_["big-here.bin"] = content_of(rng, "big here", 700'000);
    write("big-here.bin", expected_["big-here.bin"]);
    expected_["big-there.bin"] = content_of(rng, "big there", 700'000);
    server().put_file("/P/big-there.bin", expected_["big-there.bin"], 1'600'000'000'000);
  }

  // Three edits on each side. The downloads replace synced files that are unchanged
  // here: nothing of them goes to the trash.
  void edit_both(std::mt19937_64& rng) {
    for (int i = 0; i < 3; ++i) {
      const std::string rel = "here" + std::to_string(2 * i) + ".txt";
      expected_[rel] = content_of(rng, "edited here", 1 + rng() % 8'192);
      write(rel, expected_[rel]);
      const std::string srel = "there" + std::to_string(2 * i) + ".txt";
      expected_[srel] = content_of(rng, "edited there", 1 + rng() % 8'192);
      server().put_file("/P/" + srel, expected_[srel], 1'600'000'100'000 + i);
    }
  }

  // Asks for passes until both sides hold the expected tree: the passes it took, or
  // nothing once `limit` passes have run and the longest back-off of an item has passed
  // as well. On a busy machine more requests fail than the rules make fail (the client
  // gives up on slow answers too), and an item that failed often waits for its back-off
  // however many passes are asked for.
  std::optional<int> converge(int limit) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (int pass = 1;; ++pass) {
      if (!sync_once()) return std::nullopt;
      for (const engine::Activity& a : status().activity) {
        if (a.kind == "error" || a.text.starts_with("Offline")) failures_seen_.insert(a.text);
      }
      if (at_expected()) return pass;
      if (pass >= limit && std::chrono::steady_clock::now() > give_up) return std::nullopt;
    }
  }

  bool at_expected() { return local_files() == expected_ && server_files() == expected_; }

  // What differs from the expected tree on either side, for a failure's message.
  std::string differences() {
    std::string out;
    for (const auto& [side, files] :
         {std::pair{"here", local_files()}, {"server", server_files()}}) {
      for (const auto& [rel, content] : expected_) {
        auto it = files.find(rel);
        if (it == files.end())
          out += std::string(side) + " lacks " + rel + "; ";
        else if (it->second != content)
          out += std::string(side) + " differs at " + rel + "; ";
      }
      for (const auto& [rel, _] : files) {
        if (!expected_.contains(rel)) out += std::string(side) + " has extra " + rel + "; ";
      }
    }
    for (const auto& r : server().requests()) {
      if (r.status >= 400) out += "\n" + r.method + " " + r.path + " " + std::to_string(r.status);
    }
    return out;
  }

  Files expected_;
  std::set<std::string> failures_seen_;  // failures the engine recorded as activity
};

TEST_F(ServerFaultTest, TheEngineConvergesWhileTheServerFailsAShareOfRequests) {
  const nlohmann::json api = {{"path", "/api/v1/*"}};
  const nlohmann::json downloads = {{"method", "GET"}, {"path", "/api/v1/files/content"}};
  struct Case {
    std::string name;
    std::vector<nlohmann::json> rules;
  };
  auto join = [](std::vector<nlohmann::json> a, const std::vector<nlohmann::json>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"a 500 with an error body on a third of the requests",
       share_of(3, api,
                {{"status", 500},
                 {"body", R"({"code":"internal","message":"try again","details":null})"}},
                300, 1)},
      {"a 503 that isn't JSON on a quarter of the requests",
       share_of(4, api,
                {{"status", 503}, {"body", "<html>busy</html>"}, {"contentType", "text/html"}}, 300,
                2)},
      {"bodies cut short: half the downloads and a fifth of the replies",
       join(share_of(2, downloads, {{"cutAfter", 4'000}}, 100, 3),
            share_of(5, api, {{"cutAfter", 7}}, 200, 4))},
      {"a fifth of the answers later than the client waits",
       share_of(5, api, {{"delayMs", 1'200}}, 100, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    TearDown();
    SetUp();
    expected_.clear();
    failures_seen_.clear();
    for (const fs::path& p : {dir_.path() / "state", local(), trash()}) fs::remove_all(p);
    fs::create_directories(local());
    std::mt19937_64 rng(7);
    put_both(rng);
    for (const nlohmann::json& r : c.rules) server().add_fault(r);
    start_engine(std::chrono::milliseconds(500));
    const std::optional<int> first = converge(60);
    ASSERT_TRUE(first) << differences();
    EXPECT_TRUE(trashed().empty());

    edit_both(rng);
    const std::optional<int> second = converge(60);
    ASSERT_TRUE(second) << differences();
    std::cout << c.name << ": in step after " << *first << " and " << *second << " passes, "
              << failures_seen_.size() << " distinct failures recorded\n";
    EXPECT_TRUE(trashed().empty());
    // The faults were really met on the way.
    // The engine met the faults on the way.
    EXPECT_FALSE(failures_seen_.empty());
    EXPECT_TRUE(eventually([&] { return status().problems.empty(); })) << differences();
    EXPECT_TRUE(status().conflicts.empty());
  }
}

TEST_F(ServerFaultTest, ARefusedTokenSignsOutAndANewEngineFinishesTheJob) {
  std::mt19937_64 rng(11);
  put_both(rng);
  start_engine(std::chrono::milliseconds(10'000));
  ASSERT_TRUE(converge(30)) << differences();

  // The next read of the change feed is refused.
  server().add_fault({{"path", "/api/v1/changes*"},
                      {"times", 1},
                      {"status", 401},
                      {"body", R"({"code":"unauthorized","message":"sign in","details":null})"}});
  edit_both(rng);
  ASSERT_TRUE(send(engine::command::SyncNow{}));
  ASSERT_TRUE(eventually([&] { return status().signed_out; })) << differences();
  EXPECT_EQ(status().state, EngineState::Error);
  EXPECT_EQ(status().detail, "Signed out: sign in again");

  // Signed out, a pass sends nothing to the server.
  server().clear_requests();
  ASSERT_TRUE(sync_once());
  for (const auto& r : server().requests()) {
    EXPECT_FALSE(r.path.starts_with("/api/v1/files") || r.path.starts_with("/api/v1/uploads"))
        << r.method << " " << r.path;
  }
  EXPECT_FALSE(at_expected());

  // A new engine on the same state, as after signing in again, finishes the changes.
  stop();
  start_engine(std::chrono::milliseconds(10'000));
  ASSERT_TRUE(converge(30)) << differences();
  EXPECT_FALSE(status().signed_out);
  EXPECT_TRUE(trashed().empty());
  EXPECT_TRUE(status().problems.empty());
}

// Requests that get no answer (here: none within the client's time-out) and a live
// connection that ends: the engine reads offline, says so, and syncs once the server
// answers again.
TEST_F(ServerFaultTest, AServerThatStopsAnsweringReadsOfflineUntilItAnswersAgain) {
  expected_ = {{"a.txt", "alpha"}};
  write("a.txt", "alpha");
  start_engine(std::chrono::milliseconds(500));
  ASSERT_TRUE(converge(30)) << differences();
  ASSERT_TRUE(eventually([&] { return status().online; }));

  server().add_fault({{"path", "/api/v1/*"}, {"times", -1}, {"delayMs", 2'000}});
  server().close_event_streams();
  for (int i = 0; i < 3; ++i) {
    const std::string rel = "new" + std::to_string(i) + ".txt";
    expected_[rel] = "made while the server was silent " + std::to_string(i);
    write(rel, expected_[rel]);
  }
  ASSERT_TRUE(eventually([&] {
    const engine::Status s = status();
    return !s.online && s.state == EngineState::Offline;
  })) << status().detail;
  EXPECT_EQ(status().detail, "Can't reach the server");
  // Offline as soon as the first request went unanswered: no item was told to wait for
  // its retry before (the activity list is newest first).
  const std::vector<engine::Activity> activity = status().activity;
  std::optional<size_t> offline, oldest_wait;
  for (size_t i = 0; i < activity.size(); ++i) {
    if (!offline && activity[i].text.starts_with("Offline: ")) offline = i;
    if (activity[i].text.starts_with("Waiting: can't reach the server")) oldest_wait = i;
  }
  ASSERT_TRUE(offline);
  if (oldest_wait) {
    EXPECT_GT(*offline, *oldest_wait);
  }

  server().clear_faults();
  ASSERT_TRUE(converge(30)) << differences();
  EXPECT_TRUE(eventually([&] { return status().online; }));
}

}  // namespace
}  // namespace zorv::fault_tests
