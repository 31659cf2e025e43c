// Two-way sync from end to end: new, edited, moved and deleted files both ways, moves
// carried out as moves, the deletes hold, backup mode and the first-sync policies.
#include "sync_test_support.h"

namespace zorv::sync_tests {
namespace {

using Files = std::map<std::string, std::string>;

TEST_F(SyncTest, CarriesNewEditedMovedAndDeletedFilesBothWays) {
  write("notes.txt", "my notes");
  write("docs/plan.txt", "the plan");
  write("docs/old.txt", "to be deleted here");
  server().put_file("/P/from-server.txt", "made on the server", 1'600'000'000'000);
  server().put_file("/P/shared/gone.txt", "to be deleted there", 1'600'000'000'000);
  start();
  ASSERT_TRUE(sync_until([&] { return in_sync() && local_files().size() == 5; })) << both_sides();

  // Edits, moves and deletions on both sides at once.
  write("notes.txt", "my notes, edited");
  fs::rename(local() / "docs/plan.txt", local() / "plan-moved.txt");
  fs::remove(local() / "docs/old.txt");
  server().put_file("/P/from-server.txt", "edited on the server", 1'600'000'100'000);
  server().move("/P/shared/gone.txt", "/P/docs");
  server().remove("/P/docs/gone.txt");
  const Files expected = {{"notes.txt", "my notes, edited"},
                          {"plan-moved.txt", "the plan"},
                          {"from-server.txt", "edited on the server"}};
  ASSERT_TRUE(sync_until([&] { return local_files() == expected && server_files() == expected; }))
      << both_sides();

  // What left this computer is in the trash: the file the server deleted. The version a
  // download replaced was the synced one, unchanged here: it was replaced in place.
  EXPECT_EQ(trashed(), (std::multiset<std::string>{"to be deleted there"}));
  Status s = status();
  EXPECT_TRUE(s.problems.empty());
  EXPECT_TRUE(s.conflicts.empty());
  EXPECT_FALSE(s.pairs[0].hold);
  EXPECT_GE(s.uploads, 3u);
  EXPECT_GE(s.downloads, 3u);
}

TEST_F(SyncTest, MovesAndRenamesAreOneRequestOrOneLocalRename) {
  write("a.txt", "alpha content");
  write("docs/b.txt", "bravo content");
  write("c.txt", "charlie content");
  start();
  ASSERT_TRUE(sync_until([&] { return server_files().size() == 3; }));

  server().clear_requests();
  fs::rename(local() / "a.txt", local() / "a2.txt");
  fs::create_directories(local() / "other");
  fs::rename(local() / "docs/b.txt", local() / "other/b.txt");
  ASSERT_TRUE(sync_until([&] {
    return server_files() == Files{{"a2.txt", "alpha content"},
                                   {"other/b.txt", "bravo content"},
                                   {"c.txt", "charlie content"}};
  }));
  EXPECT_EQ(count_requests("POST", "/api/v1/files/rename"), 1u);
  EXPECT_EQ(count_requests("POST", "/api/v1/files/move"), 1u);
  EXPECT_EQ(count_requests("PUT", "/api/v1/uploads"), 0u);
  EXPECT_EQ(count_requests("POST", "/api/v1/uploads"), 0u);

  server().clear_requests();
  server().rename("/P/c.txt", "c2.txt");
  server().move("/P/a2.txt", "/P/docs");
  ASSERT_TRUE(sync_until([&] {
    return local_files() == Files{{"docs/a2.txt", "alpha content"},
                                  {"other/b.txt", "bravo content"},
                                  {"c2.txt", "charlie content"}};
  }));
  EXPECT_EQ(count_requests("GET", "/api/v1/files/content"), 0u);
  EXPECT_EQ(count_requests("POST", "/api/v1/files/rename"), 0u);
  EXPECT_EQ(count_requests("POST", "/api/v1/files/move"), 0u);
  EXPECT_TRUE(trashed().empty());
}

// A move to another folder under a new name is two requests. When the second fails (or
// the engine is killed between them), the server has the item in its new folder under
// the old name: the engine must still finish the rename made here, not take the server's
// half-way name back.
TEST_F(SyncTest, AMoveWhoseRenameFailsStillEndsUnderTheNewName) {
  write("a/b/l.txt", "moved content");
  start();
  ASSERT_TRUE(sync_until([&] { return server_files().size() == 1; }));

  server().clear_requests();
  server().add_fault(
      {{"method", "POST"}, {"path", "/api/v1/files/rename"}, {"status", 503}, {"times", -1}});
  fs::create_directories(local() / "c");
  fs::rename(local() / "a/b/l.txt", local() / "c/renamed.txt");
  // The move went through, the rename failed, and a later pass read the server's change.
  ASSERT_TRUE(sync_until([&] { return count_requests("POST", "/api/v1/files/rename") >= 2; }));
  server().clear_faults();
  const Files want{{"c/renamed.txt", "moved content"}};
  ASSERT_TRUE(sync_until([&] { return server_files() == want && local_files() == want; }))
      << both_sides();
  EXPECT_EQ(count_requests("PUT", "/api/v1/uploads"), 0u);
  EXPECT_TRUE(trashed().empty());
}

// The same move when the server carries out the first request but its answer never
// arrives (as when the engine is killed right after sending it): the next pass finds the
// item at the half-way place with the synced rows still at the old one.
TEST_F(SyncTest, AMoveWhoseAnswerIsLostStillEndsUnderTheNewName) {
  write("a/b/l.txt", "moved content");
  start();
  ASSERT_TRUE(sync_until([&] { return server_files().size() == 1; }));

  server().clear_requests();
  server().add_fault({{"method", "POST"}, {"path", "/api/v1/files/move"}, {"cutAfter", 0}});
  fs::create_directories(local() / "c");
  fs::rename(local() / "a/b/l.txt", local() / "c/renamed.txt");
  const Files want{{"c/renamed.txt", "moved content"}};
  ASSERT_TRUE(sync_until([&] { return server_files() == want && local_files() == want; }))
      << both_sides();
  EXPECT_EQ(count_requests("POST", "/api/v1/files/move"), 1u);
  EXPECT_EQ(count_requests("PUT", "/api/v1/uploads"), 0u);
  EXPECT_TRUE(trashed().empty());
}

TEST_F(SyncTest, AMassDeletionHereHoldsThePairUntilTheUserAnswers) {
  for (int i = 0; i < 40; ++i) write("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  start();
  ASSERT_TRUE(sync_until([&] { return server_files().size() == 40; }));

  for (int round = 0; round < 2; ++round) {
    // The deletions all reach one pass: paused, no pass runs before the last one.
    ASSERT_TRUE(send(engine::command::SetPaused{true}));
    ASSERT_TRUE(eventually([&] { return status().paused; }));
    for (int i = 0; i < 30; ++i) fs::remove(local() / ("f" + std::to_string(i) + ".txt"));
    ASSERT_TRUE(send(engine::command::SetPaused{false}));
    ASSERT_TRUE(sync_until([&] {
      std::optional<engine::Hold> hold = status().pairs[0].hold;
      return hold && hold->kind == engine::Hold::Kind::Deletes;
    }));
    EXPECT_EQ(status().pairs[0].hold->count, 30u);
    EXPECT_EQ(server_files().size(), 40u);
    EXPECT_EQ(count_requests("POST", "/api/v1/files/delete"), 0u);
    const std::vector<engine::Activity> activity = status().activity;
    EXPECT_TRUE(std::any_of(activity.begin(), activity.end(), [](const engine::Activity& a) {
      return a.text ==
             "Paused: 30 files were deleted here. Delete them on the server too, or restore them?";
    }));

    if (round == 0) {
      // Restore: the deleted files come back from the server.
      ASSERT_TRUE(send(engine::command::RestoreDeletes{kPair}));
      ASSERT_TRUE(sync_until([&] { return local_files().size() == 40 && in_sync(); }));
      EXPECT_FALSE(status().pairs[0].hold);
    } else {
      ASSERT_TRUE(send(engine::command::ConfirmDeletes{kPair}));
      ASSERT_TRUE(sync_until([&] { return server_files().size() == 10 && in_sync(); }));
      EXPECT_FALSE(status().pairs[0].hold);
    }
  }
  EXPECT_TRUE(trashed().empty());
}

TEST_F(SyncTest, BackupModeSendsEverythingAndNeverChangesThisComputer) {
  write("kept.txt", "backed up");
  write("edited.txt", "first");
  start(pair_config(Mode::Backup));
  ASSERT_TRUE(sync_until([&] { return in_sync() && server_files().size() == 2; }));

  write("edited.txt", "second");
  server().remove("/P/kept.txt");
  server().put_file("/P/server-only.txt", "not for this computer", 1'600'000'000'000);
  ASSERT_TRUE(sync_until([&] {
    Files s = server_files();
    return s["edited.txt"] == "second" && s.contains("kept.txt");
  }));
  EXPECT_EQ(local_files(), (Files{{"kept.txt", "backed up"}, {"edited.txt", "second"}}));

  fs::remove(local() / "kept.txt");
  ASSERT_TRUE(sync_until([&] { return !server_files().contains("kept.txt"); }));
  EXPECT_EQ(server_files(),
            (Files{{"edited.txt", "second"}, {"server-only.txt", "not for this computer"}}));
  EXPECT_TRUE(trashed().empty());
}

TEST_F(SyncTest, TheFirstSyncPolicyDecidesFilesThatDifferOnBothSides) {
  struct Case {
    FirstSync policy;
    Files local, server;
    std::multiset<std::string> trashed;
    size_t conflicts;
  } cases[] = {
      {FirstSync::ComputerWins,
       {{"a.txt", "here"}, {"same.txt", "same"}},
       {{"a.txt", "here"}, {"same.txt", "same"}},
       {},
       0},
      {FirstSync::ServerWins,
       {{"a.txt", "there"}, {"same.txt", "same"}},
       {{"a.txt", "there"}, {"same.txt", "same"}},
       {"here"},
       0},
      {FirstSync::Merge,
       {{"a.txt", "here"}, {"same.txt", "same"}},
       {{"a.txt", "there"}, {"same.txt", "same"}},
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    start_over();
    write("a.txt", "here");
    write("same.txt", "same");
    server().put_file("/P/a.txt", "there", 1'600'000'000'000);
    server().put_file("/P/same.txt", "same", 1'600'000'000'000);
    start(pair_config(Mode::TwoWay, c.policy));
    ASSERT_TRUE(sync_until([&] {
      return local_files() == c.local && server_files() == c.server &&
             status().conflicts.size() == c.conflicts;
    })) << "local a.txt: "
        << read("a.txt") << ", server: " << server_files()["a.txt"];
    EXPECT_EQ(trashed(), c.trashed);
    // The file that is the same on both sides is taken as synced, moving nothing.
    const std::string same_id = server().stat("/P/same.txt")["id"];
    for (const auto& r : server().requests()) {
      EXPECT_EQ((r.path + r.query).find(same_id), std::string::npos) << r.path;
      EXPECT_EQ(r.query.find("same.txt"), std::string::npos) << r.path;
      EXPECT_EQ(r.body.find("same.txt"), std::string::npos) << r.path;
    }
  }
}

TEST_F(SyncTest, ServerEditsOfSyncedFilesReplaceThemInPlace) {
  write("a.txt", "version 0");
  start();
  ASSERT_TRUE(sync_until([&] { return server_files() == Files{{"a.txt", "version 0"}}; }));
  for (int i = 1; i <= 5; ++i) {
    const std::string version = "version " + std::to_string(i);
    server().put_file("/P/a.txt", version, 1'600'000'000'000 + i * 1000);
    ASSERT_TRUE(sync_until([&] { return read("a.txt") == version; })) << both_sides();
  }
  // The old copies were the synced file each time, unchanged here: none of them
  // went to the trash.
  EXPECT_TRUE(trashed().empty());
  EXPECT_GE(status().downloads, 5u);
}

TEST_F(SyncTest, ALinkOrFileWhereTheServerHasAFolderIsAProblemAndNothingLeavesThePair) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, local() / "Photos");
  write("Docs", "a file here");
  server().put_file("/P/Photos/x.jpg", "picture", 1'600'000'000'000);
  server().put_file("/P/Docs/a.txt", "doc", 1'600'000'000'000);
  server().put_file("/P/ok.txt", "fine", 1'600'000'000'000);
  start();
  auto problem_at = [&](const std::string& rel) {
    for (const engine::ProblemView& p : status().problems) {
      if (p.rel == rel) return p.reason;
    }
    return std::string();
  };
  const std::string blocked = "a link or file here stands where the server has a folder";
  ASSERT_TRUE(sync_until([&] { return here("ok.txt") && problem_at("Photos/x.jpg") == blocked; }))
      << both_sides();
  // More passes change nothing: no download through the link, no deletion on the server
  // of what the scan doesn't find here.
  int passes = 0;
  ASSERT_TRUE(sync_until([&] { return ++passes == 3; }));

  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read("Docs"), "a file here");
  EXPECT_EQ(server_files(),
            (Files{{"Photos/x.jpg", "picture"}, {"Docs/a.txt", "doc"}, {"ok.txt", "fine"}}));
  EXPECT_EQ(problem_at("Photos"), blocked);
  EXPECT_EQ(problem_at("Photos/x.jpg"), blocked);
  EXPECT_EQ(problem_at("Docs/a.txt"), blocked);
  EXPECT_EQ(count_requests("POST", "/api/v1/files/delete"), 0u);
  EXPECT_TRUE(trashed().empty());
}

// A pair folder that was gone, or missing when the engine started, is watched again
// once a pass finds it there: a later edit reaches the server without being asked for.
TEST_F(SyncTest, APairFolderThatComesBackIsWatchedAgain) {
  struct Case {
    const char* name;
    bool missing_at_start;
  } cases[] = {{"removed and made again while running", false}, {"missing at the start", true}};
  auto held_missing = [&] {
    std::optional<engine::Hold> hold = status().pairs[0].hold;
    return hold && hold->kind == engine::Hold::Kind::LocalMissing;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    if (c.missing_at_start) {
      fs::remove_all(local());
      start();
      ASSERT_TRUE(sync_until(held_missing));
    } else {
      write("a.txt", "before");
      start();
      ASSERT_TRUE(sync_until([&] { return in_sync(); }));
      fs::remove_all(local());
      ASSERT_TRUE(eventually(held_missing));  // the watcher saw its folder go
    }
    fs::create_directories(local());
    ASSERT_TRUE(sync_until([&] { return !status().pairs[0].hold; }));
    // No more passes are asked for: only the watcher can bring this edit.
    write("b.txt", "after");
    EXPECT_TRUE(eventually([&] { return server_files().contains("b.txt"); })) << both_sides();
  }
}

}  // namespace
}  // namespace zorv::sync_tests
