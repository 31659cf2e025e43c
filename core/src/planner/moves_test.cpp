/*
 * Feeds detect_moves small scenes of base rows, local entries and remote rows and compares the
 * whole list of moves it returns. A base row is tied to its server item by item id and to its
 * local item by file identity, so the ids in a scene decide what counts as the same item. The
 * table takes one or two items at a time, mostly where no move may be planned; the later tests
 * cover letter case, folders with contents and the order of the results.
 */
#include "planner/moves.h"

#include <gtest/gtest.h>

#include "planner/test_rows.h"

namespace zorv {
namespace {

using namespace testing_rows;

// The id links the row to a remote row with the same id, the identity to a local entry made by
// here().
BaseRow synced(std::string rel, std::string id, std::string identity) {
  return with_identity(base_file(std::move(rel), std::move(id)), std::move(identity));
}

// Size and time are left at the helper's defaults, which match the base row's; with others, a
// renamed file would count as a new one.
LocalEntry here(std::string rel, std::string identity) {
  return with_identity(local_file(std::move(rel)), std::move(identity));
}

struct MoveCase {
  std::string name;
  Scene scene;
  Actions expected;
};

TEST(DetectMoves, SingleItems) {
  // detect_moves drops a row with a conflict id before it looks for moves. Without the id, this
  // row's case below would give a move from b.txt to c.txt.
  BaseRow conflicted = synced("a.txt", "A", "w1");
  conflicted.conflict_id = "c";
  // An empty expected list means that no move at all is planned. In the case-only renames the name
  // found at the destination is the item itself, told by its id on the server and by its rel here,
  // so it blocks nothing. Where both sides moved the file, the move starts from where it is now,
  // b.txt, and not from the base rel a.txt.
  const std::vector<MoveCase> cases = {
      {"renamed here",
       {{synced("a.txt", "A", "w1")}, {here("b.txt", "w1")}, {remote_file("a.txt", "A")}},
       {A::MoveOnServer{"A", "a.txt", "b.txt"}}},
      {"renamed here onto a name the server has in another case",
       {{synced("a.txt", "A", "w1")},
        {here("b.txt", "w1")},
        {remote_file("a.txt", "A"), remote_file("B.TXT", "other")}},
       {}},
      {"case-only rename here",
       {{synced("a.txt", "A", "w1")}, {here("A.txt", "w1")}, {remote_file("a.txt", "A")}},
       {A::MoveOnServer{"A", "a.txt", "A.txt"}}},
      {"case-only rename on the server",
       {{synced("a.txt", "A", "w1")}, {here("a.txt", "w1")}, {remote_file("A.txt", "A")}},
       {A::MoveHere{"a.txt", "A.txt"}}},
      {"moved on the server",
       {{synced("x/a.txt", "A", "w1")}, {here("x/a.txt", "w1")}, {remote_file("y/a.txt", "A")}},
       {A::MoveHere{"x/a.txt", "y/a.txt"}}},
      {"moved on the server onto another local file",
       {{synced("x/a.txt", "A", "w1")},
        {here("x/a.txt", "w1"), here("y/A.txt", "w2")},
        {remote_file("y/a.txt", "A")}},
       {}},
      {"both sides made the same move",
       {{synced("a.txt", "A", "w1")}, {here("b.txt", "w1")}, {remote_file("b.txt", "A")}},
       {}},
      {"both sides moved it elsewhere: the server wins",
       {{synced("a.txt", "A", "w1")}, {here("b.txt", "w1")}, {remote_file("c.txt", "A")}},
       {A::MoveHere{"b.txt", "c.txt"}}},
      {"deleted here, moved on the server",
       {{synced("a.txt", "A", "w1")}, {}, {remote_file("c.txt", "A")}},
       {}},
      {"the identity now belongs to another synced item's place",
       {{synced("a.txt", "A", "w1"), synced("b.txt", "B", "w2")},
        {here("b.txt", "w1")},
        {remote_file("a.txt", "A"), remote_file("b.txt", "B")}},
       {}},
      {"a deleted file's identity taken by a new file with another time",
       {{synced("a.txt", "A", "w1")},
        {with_identity(local_file("new/n.txt", "h2", kSize, kTime + 5), "w1")},
        {remote_file("a.txt", "A")}},
       {}},
      {"a deleted file's identity taken by a new file with another size",
       {{synced("a.txt", "A", "w1")},
        {with_identity(local_file("new/n.txt", "h2", kSize + 1, kTime), "w1")},
        {remote_file("a.txt", "A")}},
       {}},
      {"a local item of the other kind carries the identity",
       {{synced("a.txt", "A", "w1")},
        {with_identity(local_dir("b"), "w1")},
        {remote_file("a.txt", "A")}},
       {}},
      {"the server item changed kind",
       {{synced("a.txt", "A", "w1")}, {here("a.txt", "w1")}, {remote_dir("b", "A")}},
       {}},
      {"an open conflict", {{conflicted}, {here("b.txt", "w1")}, {remote_file("c.txt", "A")}}, {}},
      {"the pair folder itself",
       {{with_identity(base_dir("", "root"), "w0")},
        {with_identity(local_dir("x"), "w0")},
        {remote_dir("elsewhere", "root")}},
       {}},
      {"no remote rows", {{synced("a.txt", "A", "w1")}, {here("b.txt", "w1")}, {}}, {}},
      {"empty input", {}, {}},
      {"a server path outside the pair folder",
       {{synced("a.txt", "A", "w1")}, {here("a.txt", "w1")}, {remote_file("../a.txt", "A")}},
       {}},
      {"a server item at the pair folder's own rel",
       {{synced("a.txt", "A", "w1")}, {here("a.txt", "w1")}, {remote_file("", "A")}},
       {}},
      {"moved on the server to a name Windows reads as a path",
       {{synced("a.txt", "A", "w1")}, {here("a.txt", "w1")}, {remote_file("..\\a.txt", "A")}},
       {}},
      {"moved on the server into a folder Windows can't hold",
       {{synced("a.txt", "A", "w1")}, {here("a.txt", "w1")}, {remote_file("con/a.txt", "A")}},
       {}},
      {"moved on the server to a name Windows reserves",
       {{synced("a.txt", "A", "w1")}, {here("b.txt", "w1")}, {remote_file("x/aux", "A")}},
       {}},
  };
  for (const MoveCase& c : cases) EXPECT_EQ(detect_moves(c.scene.input()), c.expected) << c.name;
}

TEST(DetectMoves, LocalNamesFollowCaseSensitivity) {
  // A different local file at the destination in another case blocks a server move
  // only when names clash in letter case.
  Scene s{{synced("x/a.txt", "A", "w1")},
          {here("x/a.txt", "w1"), here("y/A.txt", "w2")},
          {remote_file("y/a.txt", "A")}};
  PlanInput in = s.input();
  // With the flag on, y/A.txt is filed under the key y/a.txt and blocks the move, as in the table
  // above. With it off the keys are the rels as they stand, so nothing is found at y/a.txt.
  in.case_insensitive = false;
  EXPECT_EQ(detect_moves(in), (Actions{A::MoveHere{"x/a.txt", "y/a.txt"}}));
}

TEST(DetectMoves, FolderMoveCarriesItsContents) {
  // No base row carries the identity "wa", so archive is just a new local folder and only docs
  // counts as moved.
  Scene here_moved{
      {with_identity(base_dir("docs", "D"), "wd")},
      {with_identity(local_dir("archive"), "wa"), with_identity(local_dir("archive/docs"), "wd")},
      {remote_dir("docs", "D")}};
  // Copied before the loop adds the files, so that each scene gets its own local and remote rows
  // for them.
  Scene server_moved = here_moved;
  server_moved.local = {with_identity(local_dir("docs"), "wd")};
  server_moved.remote = {remote_dir("archive/docs", "D")};
  // Each file has moved too, such as docs/f0 to archive/docs/f0, and gives a move of its own at
  // first. Its base rel lies under the folder's old rel docs, so that move is dropped and the
  // folder's alone is left.
  for (int i = 0; i < 100; ++i) {
    std::string name = "/f" + std::to_string(i), id = "F" + std::to_string(i),
                w = "w" + std::to_string(i);
    here_moved.base.push_back(synced("docs" + name, id, w));
    here_moved.local.push_back(here("archive/docs" + name, w));
    here_moved.remote.push_back(remote_file("docs" + name, id));
    server_moved.base.push_back(synced("docs" + name, id, w));
    server_moved.local.push_back(here("docs" + name, w));
    server_moved.remote.push_back(remote_file("archive/docs" + name, id));
  }
  // A file moved on its own beside the folder is still planned.
  here_moved.base.push_back(synced("z.txt", "Z", "wz"));
  // Neither z.txt nor y.txt lies under docs or archive/docs, so the folder's move does not cover
  // this one.
  here_moved.local.push_back(here("y.txt", "wz"));
  here_moved.remote.push_back(remote_file("z.txt", "Z"));

  EXPECT_EQ(detect_moves(here_moved.input()), (Actions{A::MoveOnServer{"D", "docs", "archive/docs"},
                                                       A::MoveOnServer{"Z", "z.txt", "y.txt"}}));
  EXPECT_EQ(detect_moves(server_moved.input()), (Actions{A::MoveHere{"docs", "archive/docs"}}));
}

TEST(DetectMoves, ResultsComeInBaseRelOrder) {
  // The base rows are given as m, b. They are sorted by rel before moves are looked for, so the
  // move of b comes first.
  Scene s{{synced("m", "M", "w2"), synced("b", "B", "w1")},
          {here("c", "w1"), here("n", "w2")},
          {remote_file("m", "M"), remote_file("b", "B")}};
  EXPECT_EQ(detect_moves(s.input()),
            (Actions{A::MoveOnServer{"B", "b", "c"}, A::MoveOnServer{"M", "m", "n"}}));
}

}  // namespace
}  // namespace zorv
