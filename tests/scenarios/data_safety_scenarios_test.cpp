// The ways sync clients are known to lose their users' files, each as a scenario: a
// listing that lies, a server or a computer put back from an older backup, a rename to
// an ignored name, deletions spread over many passes, a pair's server folder deleted
// through a folder above it. Nothing the user did not delete may be missing from both
// sides and the trash, and no newer version may go without a copy.
#include "platform/fs.h"
#include "scenario_support.h"

namespace zorv::scenario_tests {
namespace {

Files numbered(const std::string& prefix, int n) {
  Files out;
  for (int i = 0; i < n; ++i)
    out[prefix + std::to_string(i) + ".txt"] = "file " + prefix + std::to_string(i);
  return out;
}

Files with(Files files, const Files& more) {
  for (const auto& [rel, content] : more) files[rel] = content;
  return files;
}

std::multiset<std::string> contents(const Files& files) {
  std::multiset<std::string> out;
  for (const auto& [_, content] : files) out.insert(content);
  return out;
}

// 10 files at the top, 10 in docs/, 10 in pics/.
const Files kThirty = with(with(numbered("f", 10), numbered("docs/d", 10)), numbered("pics/p", 10));

class DataSafetyTest : public ScenarioTest {
 protected:
  bool held(bool here) {
    std::optional<engine::Hold> hold = status().pairs[0].hold;
    return hold && hold->kind == engine::Hold::Kind::Deletes && hold->here == here;
  }

  // A synced file's content put back here as an older copy: its time is that of the
  // first sync, before the edit the server holds.
  void put_back(const std::string& rel, const std::string& content, int64_t mtime) {
    std::ofstream(local() / rel, std::ios::binary | std::ios::trunc) << content;
    ASSERT_TRUE(set_local_mtime(local() / rel, mtime));
  }
  int64_t mtime_of(const std::string& rel) {
    Result<platform::FileAttrs> attrs = platform::stat_path(local() / rel, platform::Follow::No);
    return attrs ? attrs->mtime_ms : 0;
  }
};

TEST_F(DataSafetyTest, ListingsThatLieAndServersPutBackFromABackup) {
  const Files edited = {{"a.txt", "alpha 2"}, {"b.txt", "bravo 2"}};
  const Files added = {{"n1.txt", "new one"}, {"n2.txt", "new two"}};
  const Files old = {
      {"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}, {"d.txt", "delta"}};
  // The server forgets its change history, and the one listing that follows answers
  // the folder (of the query `params`) as empty.
  auto listing_lies_after_reset = [&](nlohmann::json params) {
    return [this, params] {
      server().add_fault({{"method", "GET"},
                          {"path", "/api/v1/files"},
                          {"params", params},
                          {"dropEntries", true},
                          {"times", 1}});
      server().reset_changes();
      ASSERT_TRUE(send(engine::command::SyncNow{}));
    };
  };
  run_all({
      {.name = "an empty listing after a feed reset deletes nothing and is read again",
       .local = kThirty,
       .change = listing_lies_after_reset(nlohmann::json::object()),
       .want_local = kThirty,
       .want_server = kThirty},
      {.name = "an empty listing of one folder after a reset: the next listing brings it back",
       .local = kThirty,
       .change = listing_lies_after_reset({{"path", "/P/docs"}}),
       .want_local = kThirty,
       .want_server = kThirty,
       .want_trash = contents(numbered("docs/d", 10))},
      {.name = "a real mass deletion on the server reaches here once confirmed, into the Trash",
       .local = kThirty,
       .change =
           [&] {
             // Removed one by one while the engine runs: the deletions here count together.
             for (const auto& [rel, _] : kThirty) server().remove("/P/" + rel);
             ASSERT_TRUE(sync_until([&] { return held(true); })) << describe();
             EXPECT_GT(status().pairs[0].hold->count, 20u);
             EXPECT_NE(status().detail, "Up to date");
             // Read again and still not listed: the hold stays until the user answers.
             ASSERT_TRUE(sync_until([] { return true; }));
             ASSERT_TRUE(sync_until([] { return true; }));
             EXPECT_TRUE(held(true));
             EXPECT_GE(local_files().size(), 10u);
             ASSERT_TRUE(send(engine::command::ConfirmDeletes{kPair}));
           },
       .want_local = {},
       .want_server = {},
       .want_trash = contents(kThirty)},
      {.name = "files gone from the server are uploaded again when the user says so",
       .local = kThirty,
       .change =
           [&] {
             meeting([&] {
               for (const auto& [rel, _] : kThirty) server().remove("/P/" + rel);
             })();
             ASSERT_TRUE(sync_until([&] { return held(true); })) << describe();
             EXPECT_EQ(status().pairs[0].hold->count, 30u);
             EXPECT_NE(status().detail, "Up to date");
             EXPECT_EQ(local_files(), kThirty);
             ASSERT_TRUE(send(engine::command::RestoreDeletes{kPair}));
           },
       .want_local = kThirty,
       .want_server = kThirty},
      {.name = "a server put back from an older backup: what it replaces here goes to the Trash",
       .local = old,
       .change =
           [&] {
             for (const auto& [rel, content] : edited) write(rel, content);
             for (const auto& [rel, content] : added) write(rel, content);
             remove("d.txt");
             const Files now = with(with(old, edited), added);
             ASSERT_TRUE(sync_until([&] {
               Files want = now;
               want.erase("d.txt");
               return local_files() == want && server_files() == want;
             })) << describe();
             stop();
             // The server as it was before all that, with its change history gone.
             for (const auto& [rel, content] : old) put(rel, content);
             for (const auto& [rel, _] : added) server().remove("/P/" + rel);
             server().reset_changes();
             start(pair_config());
           },
       .want_local = old,
       .want_server = old,
       .want_trash = {"alpha 2", "bravo 2", "new one", "new two"}},
  });
}

TEST_F(DataSafetyTest, OlderCopiesPutBackHereAndRenamesToIgnoredNames) {
  int64_t first_time = 0;
  run_all({
      {.name = "an older copy put back here is a conflict, not an upload over the newer one",
       .local = {{"a.txt", "alpha"}, {"b.txt", "bravo"}},
       .change =
           [&] {
             first_time = mtime_of("a.txt");
             write("a.txt", "alpha 2");
             ASSERT_TRUE(sync_until([&] { return server_files()["a.txt"] == "alpha 2"; }));
             stop();
             put_back("a.txt", "alpha", first_time);
             start(pair_config());
           },
       .want_local = {{"a.txt", "alpha"}, {"b.txt", "bravo"}},
       .want_server = {{"a.txt", "alpha 2"}, {"b.txt", "bravo"}},
       .want_conflicts = 1,
       .want_base = std::set<std::string>{"a.txt", "b.txt"}},
      {.name = "renamed to ignored names: the server copies stay",
       .local = {{"report.docx", "report"}, {"notes.txt", "notes"}, {"proj/x.txt", "x"}},
       .change =
           [&] {
             write(".zorvignore", "*.tmp\nproj-old/\n");
             ASSERT_TRUE(sync_until([&] { return server_files().contains(".zorvignore"); }));
             rename("report.docx", "~$report.docx");
             rename("notes.txt", "notes.txt.tmp");
             rename("proj", "proj-old");
             ASSERT_TRUE(sync_until([] { return true; }));
             EXPECT_EQ(count_requests("DELETE", "/api/v1/files"), 0u);
           },
       .want_local = {{"~$report.docx", "report"},
                      {"notes.txt.tmp", "notes"},
                      {"proj-old/x.txt", "x"},
                      {".zorvignore", "*.tmp\nproj-old/\n"}},
       .want_server = {{"report.docx", "report"},
                       {"notes.txt", "notes"},
                       {"proj/x.txt", "x"},
                       {".zorvignore", "*.tmp\nproj-old/\n"}},
       .want_base = std::set<std::string>{"report.docx", "notes.txt", "proj/x.txt", ".zorvignore"}},
  });
}

TEST_F(DataSafetyTest, DeletionsSpreadOverPassesAreHeldAsOne) {
  fresh();
  const Files sixty = numbered("f", 60);
  for (const auto& [rel, content] : sixty) write(rel, content);
  start(pair_config());
  ASSERT_TRUE(sync_until([&] { return server_files() == sixty; })) << describe();
  // One file a pass, as a slow removal goes: the limit is half the 60 synced files.
  int removed = 0;
  for (const auto& [rel, _] : sixty) {
    remove(rel);
    ++removed;
    ASSERT_TRUE(sync_once());
    if (held(false)) break;
  }
  ASSERT_TRUE(held(false)) << describe();
  EXPECT_EQ(removed, 31);
  // The hold counts what was sent before it, so that its text stays true.
  EXPECT_EQ(status().pairs[0].hold->count, 31u);
  EXPECT_EQ(server_files().size(), 30u);
  ASSERT_TRUE(send(engine::command::ConfirmDeletes{kPair}));
  ASSERT_TRUE(sync_until([&] { return server_files().size() == 29u; })) << describe();
  EXPECT_FALSE(status().pairs[0].hold);
}

TEST_F(DataSafetyTest, APairFolderDeletedThroughAFolderAboveItHoldsThePair) {
  fresh();
  server().mkdir("/Photos");
  server().mkdir("/Photos/2024");
  server().put_file("/Photos/2024/a.jpg", "picture", 1'600'000'000'000);
  // As some servers do, the feed names the deleted /Photos alone.
  server().configure({{"deletionsTopOnly", true}});
  start(engine::testing::test_pair(kPair, local(), "/Photos/2024"));
  ASSERT_TRUE(sync_until([&] { return local_files() == Files{{"a.jpg", "picture"}}; }));
  server().remove("/Photos");
  ASSERT_TRUE(sync_until([&] {
    std::optional<engine::Hold> hold = status().pairs[0].hold;
    return hold && hold->kind == engine::Hold::Kind::RemoteMissing;
  })) << describe();
  EXPECT_EQ(local_files(), (Files{{"a.jpg", "picture"}}));
  EXPECT_NE(status().detail, "Up to date");
}

}  // namespace
}  // namespace zorv::scenario_tests
