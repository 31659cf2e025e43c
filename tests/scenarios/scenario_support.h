// Table-driven two-sided scenarios: each scenario starts from a fresh pair that the
// engine has synced once, changes either side, syncs until the expected trees, problems
// and conflicts are reached, and then checks that one more pass changes nothing, what
// went to the trash, and the synced state kept in state.db.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "../sync/sync_test_support.h"
#include "state/db.h"
#include "state/synced.h"

namespace zorv::scenario_tests {

using namespace sync_tests;
using Files = std::map<std::string, std::string>;
using Problems = std::map<std::string, std::string>;  // rel -> reason

struct Scenario {
  std::string name = {};
  Files local = {};                   // written before the first sync
  Files server = {};                  // put on the server before the first sync
  std::function<void()> change = {};  // run once the first sync is done
  Files want_local = {};
  Files want_server = {};
  std::multiset<std::string> want_trash = {};
  Problems want_problems = {};
  size_t want_conflicts = 0;
  std::optional<engine::Hold::Kind> want_hold = std::nullopt;
  // The files with a base row when not simply those that are the same on both sides.
  std::optional<std::set<std::string>> want_base = std::nullopt;
  Mode mode = Mode::TwoWay;
  FirstSync first_sync = FirstSync::Merge;
  // The trees after the first sync when they are not both sides' files together (in
  // backup mode: the local files on the server).
  std::optional<Files> first_local = std::nullopt;
  std::optional<Files> first_server = std::nullopt;
};

class ScenarioTest : public SyncTest {
 protected:
  // Back to an empty server, pair folder, trash and state, with no engine running.
  void fresh() {
    start_over();
    passes_ = 0;
  }

  void remove(const std::string& rel) { fs::remove_all(local() / rel); }
  void rename(const std::string& from, const std::string& to) {
    fs::create_directories((local() / to).parent_path());
    fs::rename(local() / from, local() / to);
  }
  void put(const std::string& rel, const std::string& content) {
    server().put_file("/P/" + rel, content, 1'600'000'000'000 + (++writes_) * 2'000);
  }

  // Changes on both sides that meet in one pass: made while the engine is paused, so
  // that no pass sees one side's change before the other's. (Resuming makes the next
  // pass read the server's changes first.)
  std::function<void()> meeting(std::function<void()> changes) {
    return [this, changes = std::move(changes)] {
      ASSERT_TRUE(send(engine::command::SetPaused{true}));
      ASSERT_TRUE(eventually([&] { return status().paused; }));
      changes();
      ASSERT_TRUE(send(engine::command::SetPaused{false}));
    };
  }

  // The problems the status shows for the pair.
  Problems problems() {
    Problems out;
    for (const engine::ProblemView& p : status().problems) {
      if (p.pair == kPair) out[p.rel] = p.reason;
    }
    return out;
  }

  std::string describe() {
    std::string out = both_sides() + " problems:";
    for (const auto& [rel, reason] : problems()) out += " " + rel + "=" + reason + ";";
    out += " conflicts: " + std::to_string(status().conflicts.size());
    return out;
  }

  // The requests that moved content or changed the server tree.
  std::vector<std::string> transfers_and_changes() {
    std::vector<std::string> out;
    for (const auto& r : server().requests()) {
      const bool changes =
          r.method != "GET" &&
          (r.path.starts_with("/api/v1/files") ||
           (r.path.starts_with("/api/v1/uploads") && r.path != "/api/v1/uploads/known"));
      if (changes || r.path == "/api/v1/files/content") out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  bool reached(const Scenario& s) {
    std::optional<engine::Hold> hold = status().pairs[0].hold;
    return local_files() == s.want_local && server_files() == s.want_server &&
           problems() == s.want_problems && status().conflicts.size() == s.want_conflicts &&
           (hold ? std::optional(hold->kind) : std::nullopt) == s.want_hold;
  }

  void run(const Scenario& s) {
    SCOPED_TRACE(s.name);
    fresh();
    for (const auto& [rel, content] : s.local) write(rel, content);
    for (const auto& [rel, content] : s.server)
      server().put_file("/P/" + rel, content, 1'600'000'000'000);
    start(pair_config(s.mode, s.first_sync));
    Files both = s.server;
    both.insert(s.local.begin(), s.local.end());
    const Files first_local = s.first_local.value_or(s.mode == Mode::TwoWay ? both : s.local);
    const Files first_server = s.first_server.value_or(both);
    ASSERT_TRUE(sync_until([&] {
      return local_files() == first_local && server_files() == first_server;
    })) << describe();

    if (s.change) s.change();
    ASSERT_TRUE(sync_until([&] { return reached(s); })) << describe();
    // Settled: one more pass moves nothing, on either side.
    server().clear_requests();
    ASSERT_TRUE(sync_until([] { return true; }));
    EXPECT_TRUE(reached(s)) << describe();
    EXPECT_EQ(transfers_and_changes(), std::vector<std::string>{});
    EXPECT_EQ(trashed(), s.want_trash);
    stop();
    check_state_db(s);
  }

  // Every synced file's base row names the server item at its rel, with the hash of
  // the content both sides hold; the stored problems are the ones expected.
  void check_state_db(const Scenario& s) {
    Result<StateDb> db = open_state_db(dir_.path() / "state" / "state.db");
    ASSERT_TRUE(db) << db.error().text();
    Result<std::vector<BaseRow>> rows = base_rows_under(*db, kPair, "");
    ASSERT_TRUE(rows) << rows.error().text();
    std::set<std::string> want_base;
    if (s.want_base) {
      want_base = *s.want_base;
    } else {
      for (const auto& [rel, content] : s.want_local) {
        auto there = s.want_server.find(rel);
        if (there != s.want_server.end() && there->second == content) want_base.insert(rel);
      }
    }
    std::set<std::string> base_files;
    for (const BaseRow& row : *rows) {
      if (row.kind != EntryKind::File) continue;
      base_files.insert(row.rel);
      if (row.conflict_id) continue;
      auto content = s.want_server.find(row.rel);
      if (content == s.want_server.end()) continue;
      const nlohmann::json item = server().stat("/P/" + row.rel);
      ASSERT_TRUE(item.is_object()) << row.rel;
      EXPECT_EQ(row.item_id, item["id"].get<std::string>()) << row.rel;
      if (s.want_local.contains(row.rel) && s.want_local.at(row.rel) == content->second) {
        EXPECT_EQ(row.hash, zorv::testing::sha256_hex(content->second)) << row.rel;
      }
    }
    EXPECT_EQ(base_files, want_base);
    Result<std::vector<ProblemRow>> stored = all_problems(*db);
    ASSERT_TRUE(stored) << stored.error().text();
    Problems problems;
    for (const ProblemRow& p : *stored) problems[p.rel] = p.reason;
    EXPECT_EQ(problems, s.want_problems);
  }

  void run_all(const std::vector<Scenario>& scenarios) {
    // A failed scenario leaves the next one a fresh start: all of them run.
    for (const Scenario& s : scenarios) run(s);
  }
};

}  // namespace zorv::scenario_tests
