// Two-sided scenarios in tables: what a change on one side, both sides or during a pass
// leads to on both trees, in the trash and in state.db.
#include <fcntl.h>
#include <sys/stat.h>

#include "scenario_support.h"

namespace zorv::scenario_tests {
namespace {

// A scenario with no server files starts with both of these uploaded by the first sync. One that
// puts a.txt here and b.txt on the server ends its first sync with the same two files on both
// sides, so either way this is the state that the change starts from.
const Files kAB = {{"a.txt", "alpha"}, {"b.txt", "bravo"}};

// The copy taken by value leaves constants such as kAB untouched, and a name present in both takes
// the content from `more`: with(kAB, {{"a.txt", "same"}}) holds a.txt as "same" and b.txt still as
// "bravo".
Files with(Files files, const Files& more) {
  for (const auto& [rel, content] : more) files[rel] = content;
  return files;
}
// Works on its own copy too. A name that is not there is passed over without an error, so a
// misspelt one shows up only as a tree that is never reached.
Files without(Files files, std::initializer_list<std::string> rels) {
  for (const std::string& rel : rels) files.erase(rel);
  return files;
}

// Writes to the file now, so that its time says it is being written.
void append_now(const fs::path& path, const std::string& text) {
  // Append mode creates the file when it is missing. The temporary stream is destroyed at the end
  // of the statement, which flushes and closes it, so the text is in the file before a following
  // pass looks.
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Three ways of timing a change are used: a plain lambda when one side changes, meeting() when
// both sides must be seen by the same pass, and on_the_way() when the second change must come
// during a transfer. The trash is expected to hold only what the engine removed here on the
// server's behalf: "deleted on the server" wants "bravo" there, while "deleted here" wants it
// empty.
TEST_F(ScenarioTest, ChangesOnOneSideOrBothReachTheOtherSide) {
  // Makes the change `first`, lets a pass start the transfer it needs (which the server
  // holds back), and makes the change `meanwhile` while it is on the way.
  auto on_the_way = [&](const char* method, const char* route, std::function<void()> first,
                        std::function<void()> meanwhile) {
    // Captures by copy because the returned function runs later, inside run(), when the parameters
    // of on_the_way are gone. A failed ASSERT leaves only this lambda; run() still goes on to wait
    // for the expected trees.
    return [=, this] {
      // The hold has to be in place before the first change is made. Otherwise the engine could
      // finish the transfer before there is anything to stop it.
      server().add_fault({{"method", method}, {"path", route}, {"hold", "on the way"}});
      first();
      ASSERT_TRUE(send(engine::command::SyncNow{}));
      ASSERT_TRUE(eventually([&] { return !server().requests_to(route).empty(); }));
      meanwhile();
      // The held request now completes with a version that is already out of date. The engine has
      // to notice that and carry on until the later change is on both sides, which is what run()
      // waits for.
      server().release("on the way");
    };
  };
  const char* kUpload = "/api/v1/uploads/simple";
  const char* kDownload = "/api/v1/files/content";
  // A field left out is still checked against its default: no want_trash demands an empty trash,
  // no want_problems demands none, and no want_conflicts demands zero. The lambdas may capture
  // locals by reference because run_all finishes before the test body returns.
  run_all({
      {.name = "new here",
       .local = {{"a.txt", "alpha"}},
       .server = {{"b.txt", "bravo"}},
       .change = [&] { write("docs/c.txt", "charlie"); },
       .want_local = with(kAB, {{"docs/c.txt", "charlie"}}),
       .want_server = with(kAB, {{"docs/c.txt", "charlie"}})},
      {.name = "new on the server",
       .local = {{"a.txt", "alpha"}},
       .server = {{"b.txt", "bravo"}},
       .change = [&] { put("docs/c.txt", "charlie"); },
       .want_local = with(kAB, {{"docs/c.txt", "charlie"}}),
       .want_server = with(kAB, {{"docs/c.txt", "charlie"}})},
      {.name = "changed here",
       .local = {{"a.txt", "alpha"}},
       .server = {{"b.txt", "bravo"}},
       .change = [&] { write("a.txt", "alpha 2"); },
       .want_local = with(kAB, {{"a.txt", "alpha 2"}}),
       .want_server = with(kAB, {{"a.txt", "alpha 2"}})},
      {.name = "changed on the server: the synced version is replaced in place",
       .local = {{"a.txt", "alpha"}},
       .server = {{"b.txt", "bravo"}},
       .change = [&] { put("b.txt", "bravo 2"); },
       .want_local = with(kAB, {{"b.txt", "bravo 2"}}),
       .want_server = with(kAB, {{"b.txt", "bravo 2"}})},
      {.name = "deleted here",
       .local = {{"a.txt", "alpha"}},
       .server = {{"b.txt", "bravo"}},
       .change = [&] { remove("a.txt"); },
       .want_local = without(kAB, {"a.txt"}),
       .want_server = without(kAB, {"a.txt"})},
      {.name = "deleted on the server",
       .local = {{"a.txt", "alpha"}},
       .server = {{"b.txt", "bravo"}},
       .change = [&] { server().remove("/P/b.txt"); },
       .want_local = without(kAB, {"b.txt"}),
       .want_server = without(kAB, {"b.txt"}),
       .want_trash = {"bravo"}},
      {.name = "changed on both sides: a conflict keeps both",
       .local = kAB,
       .change = meeting([&] {
         // If a pass ran between these two writes, it would upload "here" first, and "there" would
         // then be an ordinary newer version rather than a conflict. The conflicting file keeps
         // its base row although its contents differ, so want_base names it; the default rule
         // would give b.txt alone.
         write("a.txt", "here");
         put("a.txt", "there");
       }),
       .want_local = with(kAB, {{"a.txt", "here"}}),
       .want_server = with(kAB, {{"a.txt", "there"}}),
       .want_conflicts = 1,
       .want_base = std::set<std::string>{"a.txt", "b.txt"}},
      {.name = "changed on both sides to the same content",
       .local = kAB,
       .change = meeting([&] {
         // Equal content on both sides settles without a conflict and without a copy in the trash.
         // The base row must still move on: check_state_db wants its hash to be that of "same",
         // not of "alpha".
         write("a.txt", "same");
         put("a.txt", "same");
       }),
       .want_local = with(kAB, {{"a.txt", "same"}}),
       .want_server = with(kAB, {{"a.txt", "same"}})},
      {.name = "changed here, deleted on the server: uploaded again",
       .local = kAB,
       .change = meeting([&] {
         // An edit outweighs a deletion, whichever side made it. Here the file returns to the
         // server, and its base row must carry the id of the item that is at the path now.
         write("a.txt", "alpha 2");
         server().remove("/P/a.txt");
       }),
       .want_local = with(kAB, {{"a.txt", "alpha 2"}}),
       .want_server = with(kAB, {{"a.txt", "alpha 2"}})},
      {.name = "deleted here, changed on the server: downloaded again",
       .local = kAB,
       .change = meeting([&] {
         // The mirror case: the server's edit brings the file back. The trash stays empty because
         // the test itself removed the local copy, not the engine.
         remove("a.txt");
         put("a.txt", "alpha 2");
       }),
       .want_local = with(kAB, {{"a.txt", "alpha 2"}}),
       .want_server = with(kAB, {{"a.txt", "alpha 2"}})},
      {.name = "edited again while its upload is on the way",
       .local = kAB,
       .change = on_the_way(
           "PUT", kUpload, [&] { write("a.txt", "second"); }, [&] { write("a.txt", "third"); }),
       .want_local = with(kAB, {{"a.txt", "third"}}),
       .want_server = with(kAB, {{"a.txt", "third"}})},
      {.name = "changed on the server while its download is on the way",
       .local = kAB,
       .change = on_the_way(
           "GET", kDownload, [&] { put("a.txt", "second"); }, [&] { put("a.txt", "third"); }),
       .want_local = with(kAB, {{"a.txt", "third"}}),
       .want_server = with(kAB, {{"a.txt", "third"}})},
      {.name = "deleted here while its upload is on the way",
       .local = kAB,
       .change = on_the_way(
           "PUT", kUpload, [&] { write("a.txt", "second"); }, [&] { remove("a.txt"); }),
       .want_local = without(kAB, {"a.txt"}),
       .want_server = without(kAB, {"a.txt"})},
      {.name = "deleted on the server while its download is on the way",
       .local = kAB,
       .change = on_the_way(
           "GET", kDownload, [&] { put("a.txt", "second"); }, [&] { server().remove("/P/a.txt"); }),
       .want_local = without(kAB, {"a.txt"}),
       .want_server = without(kAB, {"a.txt"}),
       .want_trash = {"alpha"}},
  });
}

// Deleting a folder takes away only what was synced and unchanged in it. Files added or edited on
// the other side survive, and the folder stays or comes back to hold them.
TEST_F(ScenarioTest, FolderDeletionsMeetNewContentOnTheOtherSide) {
  const Files docs = {{"d/old.txt", "old"}, {"d/deep/older.txt", "older"}, {"top.txt", "top"}};
  const Files after = {{"d/new.txt", "new"}, {"top.txt", "top"}};
  run_all({
      {.name = "folder deleted on the server, new file in it here",
       .local = docs,
       .change = meeting([&] {
         // The server loses d/old.txt and d/deep/older.txt, so their local copies go to the trash.
         // The new file was never on the server, so the deletion doesn't cover it, and its upload
         // needs the folder d there again.
         server().remove("/P/d");
         write("d/new.txt", "new");
       }),
       .want_local = after,
       .want_server = after,
       .want_trash = {"old", "older"}},
      {.name = "folder deleted here, new file in it on the server",
       .local = docs,
       .change = meeting([&] {
         // The server still holds both old files when the passes resume. They must be deleted
         // there one way or another without taking d/new.txt along, so removing the folder as a
         // whole would lose data.
         remove("d");
         put("d/new.txt", "new");
       }),
       .want_local = after,
       .want_server = after},
      {.name = "folder deleted on the server, unchanged here",
       .local = docs,
       .change = [&] { server().remove("/P/d"); },
       .want_local = {{"top.txt", "top"}},
       .want_server = {{"top.txt", "top"}},
       .want_trash = {"old", "older"}},
      {.name = "folder deleted here, a file in it changed on the server",
       .local = docs,
       .change = meeting([&] {
         // Only the edited file escapes the deletion: d/old.txt, unchanged on the server,
         // disappears there too, while d/deep/older.txt is downloaded with its new content and its
         // folders are made again.
         remove("d");
         put("d/deep/older.txt", "older 2");
       }),
       .want_local = {{"d/deep/older.txt", "older 2"}, {"top.txt", "top"}},
       .want_server = {{"d/deep/older.txt", "older 2"}, {"top.txt", "top"}}},
  });
}

// No case here names any trash, so a move that was carried out by trashing the old copy and
// fetching a new one would fail even though the trees came out right.
TEST_F(ScenarioTest, MovesAndRenamesOnEitherSide) {
  // Within this test the name hides the fixture's start() method; run() still reaches the method,
  // as it is outside this scope.
  const Files start = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"d/c.txt", "charlie"}};
  run_all({
      {.name = "renamed here, moved on the server",
       .local = start,
       .change = meeting([&] {
         rename("a.txt", "a2.txt");
         // The server's move takes the destination folder and keeps the name, giving d/b.txt; its
         // rename takes just the new name and keeps the folder.
         server().move("/P/b.txt", "/P/d");
       }),
       .want_local = {{"a2.txt", "alpha"}, {"d/b.txt", "bravo"}, {"d/c.txt", "charlie"}},
       .want_server = {{"a2.txt", "alpha"}, {"d/b.txt", "bravo"}, {"d/c.txt", "charlie"}}},
      {.name = "the same file renamed on both sides: the server's name wins",
       .local = start,
       .change = meeting([&] {
         // One file has two new names and only one may remain. If a pass took up either rename
         // first, the other would follow as a second rename and the clash would not be tested.
         rename("a.txt", "mine.txt");
         server().rename("/P/a.txt", "theirs.txt");
       }),
       .want_local = {{"theirs.txt", "alpha"}, {"b.txt", "bravo"}, {"d/c.txt", "charlie"}},
       .want_server = {{"theirs.txt", "alpha"}, {"b.txt", "bravo"}, {"d/c.txt", "charlie"}}},
      {.name = "folder renamed here and a file in it edited",
       .local = start,
       .change =
           [&] {
             // The edit goes to the new path, so the file has both moved and changed. The old
             // folder must vanish from the server and the new content arrive under e, with no
             // leftover d/c.txt on either side.
             rename("d", "e");
             write("e/c.txt", "charlie 2");
           },
       .want_local = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"e/c.txt", "charlie 2"}},
       .want_server = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"e/c.txt", "charlie 2"}}},
      {.name = "folder renamed here while a file in it changed on the server",
       .local = start,
       .change = meeting([&] {
         // The server still knows the file as d/c.txt, because the paused engine has not passed
         // the rename on. Without the pause, the put could come after the rename and create a
         // second, separate d/c.txt.
         rename("d", "e");
         put("d/c.txt", "charlie 2");
       }),
       .want_local = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"e/c.txt", "charlie 2"}},
       .want_server = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"e/c.txt", "charlie 2"}}},
      {.name = "folder moved on the server into another folder",
       .local = start,
       .change =
           [&] {
             server().mkdir("/P/archive");
             server().move("/P/d", "/P/archive");
           },
       .want_local = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"archive/d/c.txt", "charlie"}},
       .want_server = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"archive/d/c.txt", "charlie"}}},
      {.name = "letter case changed here",
       .local = start,
       .change = [&] { rename("a.txt", "A.txt"); },
       .want_local = {{"A.txt", "alpha"}, {"b.txt", "bravo"}, {"d/c.txt", "charlie"}},
       .want_server = {{"A.txt", "alpha"}, {"b.txt", "bravo"}, {"d/c.txt", "charlie"}}},
      {.name = "letter case changed on the server",
       .local = start,
       .change = [&] { server().rename("/P/d", "D"); },
       .want_local = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"D/c.txt", "charlie"}},
       .want_server = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"D/c.txt", "charlie"}}},
      {.name = "a name differing only in case appears on the server",
       .local = start,
       .change = [&] { put("B.TXT", "other"); },
       .want_local = start,
       .want_server = with(start, {{"B.TXT", "other"}}),
       .want_problems = {{"B.TXT", "differs only in upper/lower case from \"b.txt\""}}},
      {.name = "a name differing only in case appears here",
       .local = start,
       .change = [&] { write("d/C.txt", "other"); },
       .want_local = with(start, {{"d/C.txt", "other"}}),
       .want_server = start,
       .want_problems = {{"d/C.txt", "differs only in upper/lower case from \"c.txt\""}}},
  });
}

TEST_F(ScenarioTest, BusyFilesWaitAndIgnoreRulesFollowTheirFile) {
  // Five characters appended six times, 30 bytes in all, so a lost or partial append would show in
  // the content.
  const std::string kSixLines = "line\nline\nline\nline\nline\nline\n";
  run_all({
      // (That nothing goes up while the file is written depends on how soon each pass
      // follows its write; PairPassTest shows it on the engine's own clock.)
      {.name = "a file still being written goes up once it is left alone",
       .local = kAB,
       .change =
           [&] {
             const fs::path p = local() / "log.txt";
             for (int i = 0; i < 6; ++i) {
               append_now(p, "line\n");
               ASSERT_TRUE(sync_until([] { return true; }));
             }
             // The appends leave the file with the current time, which marks it as being written.
             // Setting another time stands for the file being left alone, so that it can go up.
             ASSERT_TRUE(set_local_mtime(p, next_mtime()));
           },
       .want_local = with(kAB, {{"log.txt", kSixLines}}),
       .want_server = with(kAB, {{"log.txt", kSixLines}})},
      {.name = "a document open in Office waits for its owner file to go",
       .local = kAB,
       .change =
           [&] {
             // The owner file comes first so that no pass can find the document without it. It
             // must not be uploaded itself either: the server still has just kAB after two passes.
             write("~$report.docx", "owner");
             write("report.docx", "the report");
             for (int i = 0; i < 2; ++i) ASSERT_TRUE(sync_until([] { return true; }));
             EXPECT_EQ(server_files(), kAB);
             remove("~$report.docx");
           },
       .want_local = with(kAB, {{"report.docx", "the report"}}),
       .want_server = with(kAB, {{"report.docx", "the report"}})},
      {.name = "an ignore rule added keeps new matching files here",
       .local = kAB,
       .change =
           [&] {
             write(".zorvignore", "*.log\n");
             // Waiting for the rule file to reach the server shows that a pass has taken it in
             // before run.log appears. c.txt, written afterwards, proves that uploads go on and
             // that run.log is held back by the rule alone.
             ASSERT_TRUE(sync_until([&] { return server_files().contains(".zorvignore"); }));
             write("run.log", "log");
             write("c.txt", "charlie");
           },
       .want_local =
           with(kAB, {{".zorvignore", "*.log\n"}, {"run.log", "log"}, {"c.txt", "charlie"}}),
       .want_server = with(kAB, {{".zorvignore", "*.log\n"}, {"c.txt", "charlie"}})},
      {.name = "an ignore rule removed lets its files go up",
       .local = with(kAB, {{".zorvignore", "*.log\n"}, {"run.log", "log"}}),
       .change = [&] { write(".zorvignore", "# nothing ignored\n"); },
       .want_local = with(kAB, {{".zorvignore", "# nothing ignored\n"}, {"run.log", "log"}}),
       .want_server = with(kAB, {{".zorvignore", "# nothing ignored\n"}, {"run.log", "log"}}),
       .first_server = with(kAB, {{".zorvignore", "*.log\n"}})},
  });
}

// The two sides disagree about d/a.txt and each has one file of its own. The policy decides only
// the disputed file; the files found on one side are copied to the other under every first sync
// policy tried here.
TEST_F(ScenarioTest, ModesAndFirstSyncPolicies) {
  const Files here = {{"d/a.txt", "here"}, {"only-here.txt", "mine"}};
  const Files there = {{"d/a.txt", "there"}, {"only-there.txt", "theirs"}};
  const Files computer = {
      {"d/a.txt", "here"}, {"only-here.txt", "mine"}, {"only-there.txt", "theirs"}};
  const Files server_side = {
      {"d/a.txt", "there"}, {"only-here.txt", "mine"}, {"only-there.txt", "theirs"}};
  // run() builds its default first trees by inserting the local files into the server's, and
  // insert keeps what is there, so d/a.txt would be "there". That is wrong for "computer wins" and
  // for the merge, hence first_local and first_server. When the server wins, "here" goes to the
  // trash, as it was never synced and would otherwise be lost.
  run_all({
      {.name = "computer wins the first sync",
       .local = here,
       .server = there,
       .want_local = computer,
       .want_server = computer,
       .first_sync = FirstSync::ComputerWins,
       .first_local = computer,
       .first_server = computer},
      {.name = "the server wins the first sync",
       .local = here,
       .server = there,
       .want_local = server_side,
       .want_server = server_side,
       .want_trash = {"here"},
       .first_sync = FirstSync::ServerWins,
       .first_local = server_side,
       .first_server = server_side},
      {.name = "a merged first sync keeps both versions",
       .local = here,
       .server = there,
       .want_local = computer,
       .want_server = server_side,
       .want_conflicts = 1,
       .want_base = std::set<std::string>{"d/a.txt", "only-here.txt", "only-there.txt"},
       .first_local = computer,
       .first_server = server_side},
      {.name = "backup puts back what the server deleted and leaves its edits",
       .local = {{"d/a.txt", "kept"}, {"b.txt", "bravo"}},
       .server = {{"server-only.txt", "not for here"}},
       .change =
           [&] {
             // Backup restores d/a.txt from this side but doesn't overwrite the edit of b.txt.
             // That file keeps its base row although the contents now differ, so want_base lists
             // it, while server-only.txt never gets one.
             server().remove("/P/d");
             put("b.txt", "edited there");
           },
       .want_local = {{"d/a.txt", "kept"}, {"b.txt", "bravo"}},
       .want_server = {{"d/a.txt", "kept"},
                       {"b.txt", "edited there"},
                       {"server-only.txt", "not for here"}},
       .want_base = std::set<std::string>{"d/a.txt", "b.txt"},
       .mode = Mode::Backup},
  });
}

// numbered("g", 10) gives g0.txt to g9.txt, with contents "file g0" to "file g9". Prefix and
// number are part of the content, so no two files are alike and none can pass for a moved copy of
// another. A count of zero gives an empty tree.
Files numbered(const std::string& prefix, int n) {
  Files out;
  for (int i = 0; i < n; ++i)
    out[prefix + std::to_string(i) + ".txt"] = "file " + prefix + std::to_string(i);
  return out;
}

TEST_F(ScenarioTest, HoldsWaitForTheUserOrForTheFolder) {
  const Files many = with(numbered("d/f", 30), numbered("g", 10));
  auto delete_folder_and_wait = [&] {
    // Removing a folder deletes its files one after another. The pause keeps a pass from seeing it
    // half gone, which could give a count below 30 or let some deletions through before the hold.
    ASSERT_TRUE(send(engine::command::SetPaused{true}));
    ASSERT_TRUE(eventually([&] { return status().paused; }));
    remove("d");
    ASSERT_TRUE(send(engine::command::SetPaused{false}));
    ASSERT_TRUE(sync_until([&] {
      // The hold is copied once, so the test for its presence and the look at its kind concern the
      // same status.
      std::optional<engine::Hold> hold = status().pairs[0].hold;
      return hold && hold->kind == engine::Hold::Kind::Deletes;
    }));
    // A deleted folder counts the files in it.
    EXPECT_EQ(status().pairs[0].hold->count, 30u);
    EXPECT_EQ(server_files(), many);
    // The held pair waits whole: a new file stays here until the user answers.
    write("g-new.txt", "made while held");
    // Two passes with the new file waiting show that the hold lasts and that it blocks uploads as
    // well as deletions.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sync_until([] { return true; }));
    EXPECT_TRUE(status().pairs[0].hold);
    EXPECT_EQ(server_files(), many);
  };
  const Files held_new = {{"g-new.txt", "made while held"}};
  // Outside the pair folder but under the same temporary root, so the folder can be moved by a
  // plain rename, which does not work across file systems.
  const fs::path aside = dir_.path() / "aside";
  run_all({
      {.name = "a deleted folder of many files is restored from the server",
       .local = many,
       .change =
           [&] {
             // Restoring has to bring all 30 files back from the server and then let the waiting
             // g-new.txt go up. The confirmed case below differs only in that d goes from the
             // server too.
             delete_folder_and_wait();
             ASSERT_TRUE(send(engine::command::RestoreDeletes{kPair}));
           },
       .want_local = with(many, held_new),
       .want_server = with(many, held_new)},
      {.name = "a deleted folder of many files is deleted on the server once confirmed",
       .local = many,
       .change =
           [&] {
             delete_folder_and_wait();
             ASSERT_TRUE(send(engine::command::ConfirmDeletes{kPair}));
           },
       .want_local = with(numbered("g", 10), held_new),
       .want_server = with(numbered("g", 10), held_new)},
      {.name = "a pair folder taken away deletes nothing and syncs again once back",
       .local = kAB,
       .change =
           [&] {
             // A rename cannot replace a folder that has files in it, so anything left at this
             // path is cleared first; removing a path that doesn't exist is no error.
             fs::remove_all(aside);
             fs::rename(local(), aside);
             ASSERT_TRUE(sync_until([&] {
               std::optional<engine::Hold> hold = status().pairs[0].hold;
               return hold && hold->kind == engine::Hold::Kind::LocalMissing;
             }));
             EXPECT_EQ(server_files(), kAB);
             // The engine must not make an empty folder in place of the missing one, since a later
             // pass could take that for the deletion of every file.
             EXPECT_FALSE(fs::exists(local()));
             // Changed while the pair is held, so it can arrive only after the folder is back and
             // the hold has ended by itself, without a command from the user.
             put("c.txt", "made meanwhile");
             fs::rename(aside, local());
           },
       .want_local = with(kAB, {{"c.txt", "made meanwhile"}}),
       .want_server = with(kAB, {{"c.txt", "made meanwhile"}})},
  });
}

TEST_F(ScenarioTest, ALostChangeHistoryAndNamesThisPlatformCannotHold) {
  run_all({
      {.name = "the server forgot its change history: the tree is read again",
       .local = kAB,
       .change =
           [&] {
             // Done before the other changes, so that they must be found by comparing the whole
             // tree with the synced state. The deletion of b.txt then shows only as its absence,
             // and the old "alpha" still on the server must not overwrite the edit made here.
             server().reset_changes();
             put("c.txt", "charlie");
             server().remove("/P/b.txt");
             write("a.txt", "alpha 2");
           },
       .want_local = {{"a.txt", "alpha 2"}, {"c.txt", "charlie"}},
       .want_server = {{"a.txt", "alpha 2"}, {"c.txt", "charlie"}},
       .want_trash = {"bravo"}},
      {.name = "server names Windows cannot hold stay on the server as problems",
       .local = kAB,
       .change =
           [&] {
             // Each name breaks a different rule, and a reserved name counts even with an
             // extension. None of the three is downloaded, so none gets a base row, and the
             // reasons must match both in the status and in state.db.
             put("con.txt", "reserved");
             put("d/a:b.txt", "colon");
             put("trailing.", "dot");
           },
       .want_local = kAB,
       .want_server =
           with(kAB, {{"con.txt", "reserved"}, {"d/a:b.txt", "colon"}, {"trailing.", "dot"}}),
       .want_problems = {{"con.txt", "the name is a name Windows reserves"},
                         {"d/a:b.txt", "the name contains characters Windows doesn't allow"},
                         {"trailing.",
                          "the name ends with a space or a dot, which Windows doesn't allow"}}},
  });
}

}  // namespace
}  // namespace zorv::scenario_tests
