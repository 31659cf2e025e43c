/*
 * Checks the planner from outside: a test builds a scene of synced, local and server rows, turns
 * it into a PlanInput and compares the list that plan_pair returns, order included, with the
 * expected actions. Table tests feed rows of cases through one loop, while a few tests build
 * larger scenes by hand to reach the limit on deletions. The input only borrows the scene's lists,
 * so a scene has to stay alive until plan_pair has returned. The tests touch no disk or network,
 * because the planner is a pure function of its input.
 */
#include "planner/planner.h"

#include <gtest/gtest.h>

#include "planner/test_rows.h"

namespace zorv {
namespace {

using namespace testing_rows;

const std::string kKindChanged = "changed between a file and a folder";

// The cases fill this struct by position, so moving or inserting a field shifts the meaning of the
// values in the tables below. `expected` is the complete result in execution order: an extra
// action or a swapped pair fails the case.
struct PlanCase {
  std::string name;
  Scene scene;
  Mode mode = Mode::TwoWay;
  FirstSync first_sync = FirstSync::Merge;
  bool restore = false;
  Actions expected;
};

// Uses EXPECT rather than ASSERT, so that one failing case doesn't hide the ones after it. The
// case name is the only thing that tells them apart in the output. The scenes stay in the caller's
// vector, which keeps the borrowed lists valid during the call.
void expect_plans(const std::vector<PlanCase>& cases) {
  for (const PlanCase& c : cases) {
    PlanInput in = c.scene.input(c.mode);
    in.first_sync = c.first_sync;
    in.restore = c.restore;
    EXPECT_EQ(plan_pair(in), c.expected) << c.name;
  }
}

// Several rows would match more than one rule, and so pin down which rule is asked first. With the
// same id and etag, h1 against h2 is still Unchanged, because the hashes are reached only after
// that test fails. Two folders with ids D and other are Unchanged because folders return before
// ids are looked at. An unknown hash on either side never counts as equal, so a new etag is then
// Changed.
TEST(CompareWithServer, DecidesInOrder) {
  const BaseRow file = base_file("f", "id", "e1", "h1");
  struct Case {
    const char* name;
    BaseRow base;
    std::optional<RemoteRow> remote;
    SideChange expected;
  };
  const Case cases[] = {
      {"no remote row", file, std::nullopt, SideChange::Gone},
      {"kinds differ", file, remote_dir("f", "id"), SideChange::KindChanged},
      {"both folders, any id", base_dir("d", "D"), remote_dir("d", "other"), SideChange::Unchanged},
      {"same id and etag, hash unknown", file, remote_file("f", "id", "e1", std::nullopt),
       SideChange::Unchanged},
      {"same id and etag, other hash", file, remote_file("f", "id", "e1", "h2"),
       SideChange::Unchanged},
      {"new etag, same hash", file, remote_file("f", "id", "e2", "h1"), SideChange::SameContent},
      {"other id, same hash", file, remote_file("f", "new", "e1", "h1"), SideChange::SameContent},
      {"new etag, other hash", file, remote_file("f", "id", "e2", "h2"), SideChange::Changed},
      {"new etag, hash unknown", file, remote_file("f", "id", "e2", std::nullopt),
       SideChange::Changed},
      {"base hash unknown", base_file("f", "id", "e1", std::nullopt),
       remote_file("f", "id", "e2", "h1"), SideChange::Changed},
  };
  for (const Case& c : cases) {
    // compare_with_server takes a pointer and reads null as Gone, so the empty optional has to
    // become null and not the address of a row.
    EXPECT_EQ(compare_with_server(c.base, c.remote ? &*c.remote : nullptr), c.expected) << c.name;
  }
}

// The pair folder itself has the empty rel. It sorts before other paths, and plan_pair drops it
// from the front of the path list, so it plans nothing even when it appears in all three views.
TEST(PlanPair, EmptyInputsPlanNothing) {
  expect_plans({
      {"empty", {}, Mode::TwoWay, FirstSync::Merge, false, {}},
      {"only the pair folder",
       {{base_dir("", "root")}, {local_dir("")}, {remote_dir("", "root")}},
       Mode::TwoWay,
       FirstSync::Merge,
       false,
       {}},
  });
}

// Table B: a synced file f (size 10, mtime 1000, hash h1, local_only set) against every
// local and server side.
enum class L { Unchanged, Meta, Changed, ChangedNoHash, Gone, Folder };
// SameContent keeps the base hash h1 under a new etag. ChangedLikeLocal carries hL, the hash that
// L::Changed gives the local file, so that pair stands for the same edit having reached both sides
// and should be adopted instead of merged.
enum class S { Gone, Unchanged, SameContent, Changed, ChangedNoHash, ChangedLikeLocal, Folder };

// Builds one cell of the table: the base row stays the same, and the two switches pick the local
// and server rows independently. Gone adds no row, since an absent entry is how the planner sees a
// missing item.
Scene file_scene(L local, S server) {
  BaseRow b = base_file("f", "id", "e1", "h1");
  // Set so that the last field of a Download shows where it came from. Replacing an existing local
  // file copies the flag from the base row and gives true; bringing back a missing file passes
  // false.
  b.local_only = true;
  Scene s{{b}, {}, {}};
  switch (local) {
    case L::Unchanged:
      s.local = {local_file("f", "not-h1")};
      break;  // hashes aren't consulted
    case L::Meta:
      // The time differs from the base row's 1000, so the file isn't Unchanged, but the equal hash
      // makes it a metadata-only change. In most cells that leads to an adoption instead of an
      // upload.
      s.local = {local_file("f", "h1", kSize, 2'000)};
      break;
    case L::Changed:
      // The time must be later than the base row's 1000. An earlier one would make this an older
      // copy put back, and the two-way cells with an unchanged server would expect a merge instead
      // of an upload.
      s.local = {local_file("f", "hL", 20, 2'000)};
      break;
    case L::ChangedNoHash:
      // Size is as synced and only the time moved, so just the hash could show that the content is
      // the same. With no hash the planner has to assume an edit, which is why these cells expect
      // the same kinds of action as a changed file.
      s.local = {local_file("f", std::nullopt, kSize, 2'000)};
      break;
    case L::Gone:
      break;
    case L::Folder:
      s.local = {local_dir("f")};
      break;
  }
  switch (server) {
    case S::Gone:
      break;
    case S::Unchanged:
      // The hash is left unknown on purpose: the matching id and etag alone have to be enough for
      // Unchanged.
      s.remote = {remote_file("f", "id", "e1", std::nullopt)};
      break;
    case S::SameContent:
      s.remote = {remote_file("f", "id", "e2", "h1")};
      break;
    case S::Changed:
      s.remote = {remote_file("f", "id", "e2", "hS")};
      break;
    case S::ChangedNoHash:
      s.remote = {remote_file("f", "id", "e2", std::nullopt)};
      break;
    case S::ChangedLikeLocal:
      s.remote = {remote_file("f", "id", "e2", "hL")};
      break;
    case S::Folder:
      s.remote = {remote_dir("f", "id")};
      break;
  }
  return s;
}

// An empty `expected` stands for an empty plan. `restore` comes last with a default so that only
// the rows that need it name it.
struct FileCase {
  Mode mode;
  L local;
  S server;
  std::optional<A> expected;
  bool restore = false;
};

// The cells worth care are those where the modes part. With the local file unchanged and the
// server's gone, backup uploads it anew while two-way deletes it here. With the local file
// unchanged and the server's changed, backup plans nothing while two-way downloads. When both have
// changed, backup replaces the server's content unless the hashes match, and two-way merges, or
// compares first if the server's hash is unknown.
TEST(PlanPair, SyncedFileTable) {
  const A kNew = upload_new("f"), kAdopt = A::Adopt{"f", "id"};
  // A backup upload names the item but carries no etag, whereas the two-way uploads in the table
  // do. They take it from the current server row and not from the base row: with SameContent the
  // expected etag is e2, although e1 was synced.
  const A kReplace = A::Upload{"id", std::nullopt, "f"};
  const A kDelServer = A::DeleteOnServer{"f", "id"}, kDelHere = A::DeleteHere{"f"};
  const A kForget = A::ForgetBase{"f"}, kProblem = A::Problem{"f", kKindChanged};
  const A kRestore = A::Download{"f", "id", false}, kKeepLocalOnly = A::Download{"f", "id", true};
  const std::optional<A> none;
  const Mode B = Mode::Backup, T = Mode::TwoWay;
  const FileCase cases[] = {
      // Backup.
      {B, L::Unchanged, S::Gone, kNew},
      {B, L::Unchanged, S::Unchanged, none},
      {B, L::Unchanged, S::SameContent, kAdopt},
      {B, L::Unchanged, S::Changed, none},
      {B, L::Meta, S::Gone, kNew},
      {B, L::Meta, S::Unchanged, kAdopt},
      {B, L::Meta, S::SameContent, kAdopt},
      {B, L::Meta, S::Changed, kAdopt},
      {B, L::Changed, S::Gone, kNew},
      {B, L::Changed, S::Unchanged, kReplace},
      {B, L::Changed, S::SameContent, kReplace},
      {B, L::Changed, S::Changed, kReplace},
      {B, L::Changed, S::ChangedLikeLocal, kAdopt},
      {B, L::ChangedNoHash, S::Changed, kReplace},
      {B, L::Gone, S::Gone, kForget},
      {B, L::Gone, S::Unchanged, kDelServer},
      {B, L::Gone, S::SameContent, kDelServer},
      {B, L::Gone, S::Changed, kDelServer},
      {B, L::Gone, S::Unchanged, kRestore, true},
      {B, L::Gone, S::Changed, kRestore, true},
      {B, L::Folder, S::Unchanged, kProblem},
      {B, L::Gone, S::Folder, kProblem},
      // Two-way.
      {T, L::Unchanged, S::Gone, kDelHere},
      {T, L::Unchanged, S::Unchanged, none},
      {T, L::Unchanged, S::SameContent, kAdopt},
      {T, L::Unchanged, S::Changed, kKeepLocalOnly},
      {T, L::Meta, S::Gone, kDelHere},
      {T, L::Meta, S::Unchanged, kAdopt},
      {T, L::Meta, S::SameContent, kAdopt},
      {T, L::Meta, S::Changed, kKeepLocalOnly},
      {T, L::Changed, S::Gone, kNew},
      {T, L::Changed, S::Unchanged, A::Upload{"id", "e1", "f"}},
      {T, L::Changed, S::SameContent, A::Upload{"id", "e2", "f"}},
      {T, L::Changed, S::Changed, A::Merge{"f", "id"}},
      {T, L::Changed, S::ChangedNoHash, A::CompareFirst{"f", "id"}},
      {T, L::Changed, S::ChangedLikeLocal, kAdopt},
      {T, L::ChangedNoHash, S::Changed, A::Merge{"f", "id"}},
      {T, L::ChangedNoHash, S::Gone, kNew},
      {T, L::Gone, S::Gone, kForget},
      {T, L::Gone, S::Unchanged, kDelServer},
      {T, L::Gone, S::SameContent, kDelServer},
      {T, L::Gone, S::Changed, kRestore},  // local_only is not copied here
      {T, L::Gone, S::SameContent, kRestore, true},
      {T, L::Folder, S::Gone, kProblem},
      {T, L::Folder, S::Changed, kProblem},
      {T, L::Unchanged, S::Folder, kProblem},
      {T, L::Gone, S::Folder, kProblem},
  };
  for (const FileCase& c : cases) {
    const Scene scene = file_scene(c.local, c.server);
    PlanInput in = scene.input(c.mode);
    in.restore = c.restore;
    Actions expected;
    if (c.expected) expected.push_back(*c.expected);
    // The enums are printed as their positions, counted from 0 in the declarations above: "local 4
    // server 0" means gone on both sides. Inserting a value in L or S renumbers these messages.
    EXPECT_EQ(plan_pair(in), expected)
        << "mode " << static_cast<int>(c.mode) << " local " << static_cast<int>(c.local)
        << " server " << static_cast<int>(c.server) << " restore " << c.restore;
  }
}

TEST(PlanPair, ServerEntryIsFoundByItemIdOnlyAtThisPath) {
  // The synced item moved away on the server and another item took its place: that
  // one is the server entry, and its id is the one planned.
  Scene s{{base_file("f", "old", "e1", "h1")},
          {local_file("f", "h1")},
          {remote_file("g", "old", "e1", "h1"), remote_file("f", "new", "e9", "h2")}};
  // Looking up the id "old" finds the row at g, whose rel isn't f, so the planner falls back to
  // the row at f. That row has another id, etag and hash, hence a download under the id "new". The
  // row at g has no base row of its own and is planned as a new server file.
  EXPECT_EQ(plan_pair(s.input()),
            (Actions{A::Download{"f", "new", false}, A::Download{"g", "old", false}}));
}

// The folder's fate depends on its contents, which are decided first. In "a file changed here",
// d/y becomes a deletion and d/x an upload, so d is created on the server again and both child
// actions stay. In "contents unchanged", d/x and d are both deletions, and the one for d/x is
// dropped because deleting d covers it. In "gone on both sides" the child's entry stays, since
// forgetting a folder's row does not remove the rows below it.
TEST(PlanPair, SyncedFolderTable) {
  const BaseRow d = base_dir("d", "D");
  const BaseRow x = base_file("d/x", "X");
  const Mode B = Mode::Backup, T = Mode::TwoWay;
  const FirstSync M = FirstSync::Merge;
  BaseRow conflicted = x;
  // An item with an open conflict plans nothing, and a path that plans nothing counts as a reason
  // to keep its folder. Without that, a folder gone from the server would be deleted here together
  // with the unresolved version.
  conflicted.conflict_id = "c1";
  std::vector<PlanCase> cases = {
      {"a file here",
       {{d}, {local_file("d")}, {remote_dir("d", "D")}},
       T,
       M,
       false,
       {A::Problem{"d", kKindChanged}}},
      {"a file on the server",
       {{d}, {local_dir("d")}, {remote_file("d", "D")}},
       T,
       M,
       false,
       {A::Problem{"d", kKindChanged}}},
      {"gone here, a file on the server",
       {{d}, {}, {remote_file("d", "D")}},
       B,
       M,
       false,
       {A::Problem{"d", kKindChanged}}},
      {"present on both sides",
       {{d, x},
        {local_dir("d"), local_file("d/x")},
        {remote_dir("d", "D"), remote_file("d/x", "X")}},
       T,
       M,
       false,
       {}},
      {"deleted on the server, backup",
       {{d}, {local_dir("d")}, {}},
       B,
       M,
       false,
       {A::CreateFolderOnServer{"d"}}},
      {"deleted on the server, contents unchanged",
       {{d, x}, {local_dir("d"), local_file("d/x")}, {}},
       T,
       M,
       false,
       {A::DeleteHere{"d"}}},
      {"deleted on the server, a file changed here",
       {{d, x, base_file("d/y", "Y")},
        {local_dir("d"), local_file("d/x", "h2", 20, 2'000), local_file("d/y")},
        {}},
       T,
       M,
       false,
       {A::CreateFolderOnServer{"d"}, A::DeleteHere{"d/y"}, upload_new("d/x")}},
      {"deleted on the server, holding a conflict",
       {{d, conflicted}, {local_dir("d"), local_file("d/x", "h2", 20, 2'000)}, {}},
       T,
       M,
       false,
       {A::CreateFolderOnServer{"d"}}},
      {"deleted here, restore",
       {{d, x}, {}, {remote_dir("d", "D"), remote_file("d/x", "X")}},
       T,
       M,
       true,
       {A::CreateFolderHere{"d", "D"}, A::Download{"d/x", "X", false}}},
      {"deleted here, restore in backup",
       {{d, x}, {}, {remote_dir("d", "D"), remote_file("d/x", "X")}},
       B,
       M,
       true,
       {A::CreateFolderHere{"d", "D"}, A::Download{"d/x", "X", false}}},
      {"deleted here, backup",
       {{d, x}, {}, {remote_dir("d", "D"), remote_file("d/x", "X")}},
       B,
       M,
       false,
       {A::DeleteOnServer{"d", "D"}}},
      {"deleted here, contents unchanged on the server",
       {{d, x}, {}, {remote_dir("d", "D"), remote_file("d/x", "X")}},
       T,
       M,
       false,
       {A::DeleteOnServer{"d", "D"}}},
      {"deleted here, a new server file inside",
       {{d, x}, {}, {remote_dir("d", "D"), remote_file("d/x", "X"), remote_file("d/n", "N")}},
       T,
       M,
       false,
       {A::CreateFolderHere{"d", "D"}, A::DeleteOnServer{"d/x", "X"},
        A::Download{"d/n", "N", false}}},
      {"deleted here, a file changed on the server",
       {{d, x}, {}, {remote_dir("d", "D"), remote_file("d/x", "X", "e2", "h2")}},
       T,
       M,
       false,
       {A::CreateFolderHere{"d", "D"}, A::Download{"d/x", "X", false}}},
      {"gone on both sides",
       {{d, x}, {}, {}},
       T,
       M,
       false,
       {A::ForgetBase{"d"}, A::ForgetBase{"d/x"}}},
  };
  expect_plans(cases);
}

// Some cases set a policy that must have no effect. Equal hashes are adopted before the first-sync
// policy is read, even with ServerWins, and backup uploads although ServerWins is set. In a merge
// only the server's unknown hash asks for a comparison first; an unknown local hash goes straight
// to Merge. Names are checked only for items about to be created here, so the reserved name in
// backup mode gives no problem, and con/inside.txt is refused because of its folder.
TEST(PlanPair, NewItemTableAndFirstSyncPolicies) {
  const Mode B = Mode::Backup, T = Mode::TwoWay;
  const FirstSync M = FirstSync::Merge, CW = FirstSync::ComputerWins, SW = FirstSync::ServerWins;
  const Scene differ{{}, {local_file("n", "hL")}, {remote_file("n", "S", "e", "hS")}};
  const Scene server_hash_unknown{
      {}, {local_file("n", "hL")}, {remote_file("n", "S", "e", std::nullopt)}};
  const Scene same{{}, {local_file("n", "h")}, {remote_file("n", "S", "e", "h")}};
  const std::string clash = "a file and a folder have the same name here and on the server";
  std::vector<PlanCase> cases = {
      {"new local folder", {{}, {local_dir("n")}, {}}, T, M, false, {A::CreateFolderOnServer{"n"}}},
      {"new local file", {{}, {local_file("n")}, {}}, B, M, false, {upload_new("n")}},
      {"folder on both sides",
       {{}, {local_dir("n")}, {remote_dir("n", "S")}},
       T,
       M,
       false,
       {A::Adopt{"n", "S"}}},
      {"same file, backup", same, B, M, false, {A::Adopt{"n", "S"}}},
      {"same file, server wins", same, T, SW, false, {A::Adopt{"n", "S"}}},
      {"other content, backup", differ, B, SW, false, {A::Upload{"S", std::nullopt, "n"}}},
      {"other content, computer wins", differ, T, CW, false, {A::Upload{"S", "e", "n"}}},
      {"other content, server wins", differ, T, SW, false, {A::Download{"n", "S", true}}},
      {"other content, merge", differ, T, M, false, {A::Merge{"n", "S"}}},
      {"server hash unknown, merge", server_hash_unknown, T, M, false, {A::CompareFirst{"n", "S"}}},
      {"local hash unknown, merge",
       {{}, {local_file("n", std::nullopt)}, {remote_file("n", "S")}},
       T,
       M,
       false,
       {A::Merge{"n", "S"}}},
      {"folder here, file there",
       {{}, {local_dir("n")}, {remote_file("n", "S")}},
       T,
       M,
       false,
       {A::Problem{"n", clash}}},
      {"file here, folder there",
       {{}, {local_file("n")}, {remote_dir("n", "S")}},
       B,
       M,
       false,
       {A::Problem{"n", clash}}},
      {"server only, backup",
       {{}, {}, {remote_file("n", "S"), remote_dir("m", "M")}},
       B,
       M,
       false,
       {}},
      {"server only, two-way",
       {{}, {}, {remote_file("n", "S"), remote_dir("m", "M")}},
       T,
       M,
       false,
       {A::CreateFolderHere{"m", "M"}, A::Download{"n", "S", false}}},
      {"reserved name",
       {{}, {}, {remote_file("dir/aux.txt", "S"), remote_dir("dir", "D")}},
       T,
       M,
       false,
       {A::CreateFolderHere{"dir", "D"},
        A::Problem{"dir/aux.txt", "the name is a name Windows reserves"}}},
      {"inside a folder with a name Windows can't hold",
       {{}, {}, {remote_dir("con", "D"), remote_file("con/inside.txt", "S")}},
       T,
       M,
       false,
       {A::Problem{"con", "the name is a name Windows reserves"},
        A::Problem{"con/inside.txt", "the name is a name Windows reserves"}}},
      {"reserved name, backup", {{}, {}, {remote_file("aux.txt", "S")}}, B, M, false, {}},
  };
  expect_plans(cases);
}

TEST(PlanPair, NameRuleIsTheCallersChoice) {
  Scene s{{}, {}, {remote_file("aux.txt", "S"), remote_file("a:b", "T")}};
  PlanInput in = s.input();
  in.name_problem = nullptr;  // every name can exist here
  EXPECT_EQ(plan_pair(in),
            (Actions{A::Download{"a:b", "T", false}, A::Download{"aux.txt", "S", false}}));
  // NameProblemFn is a plain function pointer, so the lambda must not capture anything. The rule
  // takes the place of the Windows one instead of adding to it: aux.txt is still downloaded, and
  // the planner puts "the name " in front of the returned reason.
  in.name_problem = [](std::string_view name) -> std::optional<std::string> {
    if (name.find(':') != name.npos) return "has a colon";
    return std::nullopt;
  };
  EXPECT_EQ(plan_pair(in), (Actions{A::Download{"aux.txt", "S", false},
                                    A::Problem{"a:b", "the name has a colon"}}));
}

// The path is tested before the base row or either side is considered. x/../../y shows this: it
// has a base row, is missing here and changed on the server, which would otherwise plan a
// download. The one ordinary path, ok, is still planned, so a bad name doesn't stop the rest of
// the pair.
TEST(PlanPair, UnusableServerPathsBecomeProblems) {
  const std::string reason = "the server's path for it can't be used here";
  Scene s{{base_file("x/../../y", "B")},
          {},
          {remote_file("../evil.txt", "E"), remote_dir("a/..", "F"), remote_file("a//b", "G"),
           remote_file("x/../../y", "B", "e2", "h2"), remote_file("ok", "O")}};
  EXPECT_EQ(plan_pair(s.input()),
            (Actions{A::Download{"ok", "O", false}, A::Problem{"../evil.txt", reason},
                     A::Problem{"a/..", reason}, A::Problem{"a//b", reason},
                     A::Problem{"x/../../y", reason}}));
}

TEST(PlanPair, CaseClashes) {
  // Builds the expected reason from the keeper's last component, because the planner passes the
  // keeper's rel through name_of_rel: for a/X.md the text names only X.md.
  const auto differs = [](std::string_view keeper) {
    return "differs only in upper/lower case from \"" + std::string(keeper) + "\"";
  };
  const Mode T = Mode::TwoWay;
  const FirstSync M = FirstSync::Merge;
  // The keeper is the first path in byte order that has a base row, else the first with a local
  // entry, else simply the first. For B.TXT, B.txt and b.txt the keeper is B.TXT; b.txt has a base
  // row too and so isn't flagged, which leaves B.txt. The last case uses the UTF-8 bytes of
  // capital and small a-umlaut, which lowering only ASCII letters would treat as two unrelated
  // names.
  std::vector<PlanCase> cases = {
      {"the local path is kept",
       {{}, {local_file("Notes.txt")}, {remote_file("NOTES.txt", "S")}},
       T,
       M,
       false,
       {upload_new("Notes.txt"), A::Problem{"NOTES.txt", differs("Notes.txt")}}},
      {"the synced path is kept, and never flagged",
       {{base_file("b.txt", "B"), base_file("B.TXT", "C")},
        {local_file("b.txt"), local_file("B.TXT"), local_file("B.txt")},
        {remote_file("b.txt", "B"), remote_file("B.TXT", "C")}},
       T,
       M,
       false,
       {A::Problem{"B.txt", differs("B.TXT")}}},
      {"server-only paths: the first in byte order is kept, folders included",
       {{}, {}, {remote_dir("Docs", "D1"), remote_dir("docs", "D2"), remote_file("docs/a", "F")}},
       T,
       M,
       false,
       {A::CreateFolderHere{"Docs", "D1"}, A::Download{"docs/a", "F", false},
        A::Problem{"docs", differs("Docs")}}},
      {"whole rels are compared, the keeper named by its last component",
       {{},
        {local_dir("a"), local_file("a/X.md")},
        {remote_dir("a", "A"), remote_file("a/x.md", "S")}},
       T,
       M,
       false,
       {upload_new("a/X.md"), A::Adopt{"a", "A"}, A::Problem{"a/x.md", differs("X.md")}}},
      {"full Unicode lower case",
       {{}, {local_file("\xc3\x84rger")}, {remote_file("\xc3\xa4rger", "S")}},
       T,
       M,
       false,
       {upload_new("\xc3\x84rger"), A::Problem{"\xc3\xa4rger", differs("\xc3\x84rger")}}},
  };
  expect_plans(cases);

  Scene s{{}, {local_file("Notes.txt")}, {remote_file("NOTES.txt", "S")}};
  PlanInput in = s.input();
  in.case_insensitive = false;
  EXPECT_EQ(plan_pair(in),
            (Actions{A::Download{"NOTES.txt", "S", false}, upload_new("Notes.txt")}));
}

// Without the conflict id these scenes would plan something in two-way mode: forgetting the row,
// merging two edits, and reporting a changed kind. The conflict is tested before the folder and
// file tables are entered, so the mode makes no difference.
TEST(PlanPair, OpenConflictPlansNothing) {
  BaseRow b = base_file("f", "id");
  b.conflict_id = "c";
  for (const Scene& s :
       {Scene{{b}, {}, {}},
        Scene{{b}, {local_file("f", "h2", 20, 2)}, {remote_file("f", "id", "e2", "h3")}},
        Scene{{b}, {local_dir("f")}, {remote_file("f", "id")}}}) {
    EXPECT_EQ(plan_pair(s.input()), Actions{});
    EXPECT_EQ(plan_pair(s.input(Mode::Backup)), Actions{});
  }
}

// A synced folder d with `files` synced files, deleted here, unchanged on the server.
Scene deleted_folder(int files) {
  Scene s{{base_dir("d", "D")}, {}, {remote_dir("d", "D")}};
  for (int i = 0; i < files; ++i) {
    std::string rel = "d/f" + std::to_string(i);
    // The base and server rows need the same id to compare as unchanged. With no local rows, the
    // files and the folder then become server deletions.
    s.base.push_back(base_file(rel, "F" + std::to_string(i)));
    s.remote.push_back(remote_file(rel, "F" + std::to_string(i)));
  }
  return s;
}

// The limit counts files and not actions. The plan has just two deletions, d and "lone", but d
// stands for its 30 synced files, so the count is 31. Limits 20 and 30 are exceeded and 31 is not,
// because the planner holds only above the limit. Under a hold the deletions leave the plan and
// the other transfers stay.
TEST(PlanPair, DeletesHold) {
  Scene s = deleted_folder(30);
  // Beside the folder: one more file deleted here, a new local file and a server change.
  s.base.push_back(base_file("lone", "L"));
  s.remote.push_back(remote_file("lone", "L"));
  s.base.push_back(base_file("z", "Z"));
  s.local.push_back(local_file("z"));
  s.remote.push_back(remote_file("z", "Z", "e2", "h2"));
  s.local.push_back(local_file("new"));
  const Actions others = {upload_new("new"), A::Download{"z", "Z", false}};
  struct Case {
    uint64_t limit;
    bool hold;
  };
  for (Case c : {Case{20, true}, Case{30, true}, Case{31, false}, Case{kNoDeletesLimit, false}}) {
    PlanInput in = s.input();
    in.deletes_limit = c.limit;
    Actions expected;
    if (c.hold) {
      expected = others;
      expected.push_back(A::DeletesHold{31});  // the folder's 30 files and "lone"
    } else {
      expected = {A::DeleteOnServer{"lone", "L"}, A::DeleteOnServer{"d", "D"}};
      expected.insert(expected.end(), others.begin(), others.end());
    }
    EXPECT_EQ(plan_pair(in), expected) << "limit " << c.limit;
  }

  PlanInput in = s.input();
  // A limit of 0 would hold even a single deletion, so an unheld plan shows that restore plans
  // none. The folder has to come first in the result, as the downloads go into it.
  in.deletes_limit = 0;
  in.restore = true;
  Actions restored = plan_pair(in);
  // Has to be ASSERT: calling front() on an empty vector is undefined, so the test must stop here
  // if nothing was planned.
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(restored.front(), A(A::CreateFolderHere{"d", "D"}));
  EXPECT_EQ(std::count_if(restored.begin(), restored.end(),
                          [](const A& a) { return a.tag() == ActionTag::Download; }),
            32);  // 30 inside, "lone" and "z"
  EXPECT_TRUE(std::none_of(restored.begin(), restored.end(), [](const A& a) {
    return a.tag() == ActionTag::DeleteOnServer || a.tag() == ActionTag::DeletesHold;
  }));
}

// Pins the boundary on both sides: 30 > 30 is false, so the deletion goes through, while 30 > 29
// replaces it with a hold that reports 30.
TEST(PlanPair, DeletesHoldAtExactlyTheLimit) {
  Scene s = deleted_folder(30);
  PlanInput in = s.input();
  in.deletes_limit = 30;
  EXPECT_EQ(plan_pair(in), (Actions{A::DeleteOnServer{"d", "D"}}));
  in.deletes_limit = 29;
  EXPECT_EQ(plan_pair(in), Actions{A::DeletesHold{30}});
}

// Deletions spread over passes count together: those already sent count toward the
// limit and into the hold's count, and a pass that deletes nothing holds nothing.
TEST(PlanPair, DeletesHoldCountsDeletionsAlreadySent) {
  Scene s = deleted_folder(10);
  struct Case {
    uint64_t sent;
    Actions expected;
  };
  // With a limit of 20 and 10 files in this pass, 10 sent earlier make exactly 20 and pass, and 11
  // make 21 and hold. The hold reports the sum, 21, not the 10 of this pass.
  const Case cases[] = {
      {0, {A::DeleteOnServer{"d", "D"}}},
      {10, {A::DeleteOnServer{"d", "D"}}},
      {11, {A::DeletesHold{21}}},
  };
  for (const Case& c : cases) {
    PlanInput in = s.input();
    in.deletes_limit = 20;
    in.deletes_sent = c.sent;
    EXPECT_EQ(plan_pair(in), c.expected) << "sent " << c.sent;
  }
  const Scene unchanged{{base_file("f", "F")}, {local_file("f")}, {remote_file("f", "F")}};
  PlanInput quiet = unchanged.input();
  quiet.deletes_limit = 20;
  // Far above the limit by itself, yet no hold may appear: the planner first asks whether this
  // pass deletes anything, and the file here is unchanged on both sides.
  quiet.deletes_sent = 500;
  EXPECT_EQ(plan_pair(quiet), Actions{});
}

// Many synced files gone from the server's view at once (a listing that lies, a server
// put back from an old backup) are not deleted here without the user: the pair is held,
// server deletions wait with it, and "restore" uploads the files again.
TEST(PlanPair, DeletesHoldCoversDeletionsHere) {
  Scene s;
  s.base.push_back(base_dir("d", "D"));
  s.local.push_back(local_dir("d"));
  for (int i = 0; i < 30; ++i) {
    const std::string rel = "d/f" + std::to_string(i);
    s.base.push_back(base_file(rel, "F" + std::to_string(i)));
    s.local.push_back(local_file(rel));
  }
  s.base.push_back(base_file("lone", "L"));  // deleted here, still on the server
  s.remote.push_back(remote_file("lone", "L"));
  PlanInput in = s.input();
  in.deletes_limit = 20;
  // The flag marks a hold for deletions on this side. The one server deletion, "lone", is far
  // below the limit by its own count but is removed as well, because a hold for local deletions
  // takes out both kinds.
  EXPECT_EQ(plan_pair(in), (Actions{A::DeletesHold{30, true}}));
  in.deletes_limit = 30;
  EXPECT_EQ(plan_pair(in), (Actions{A::DeleteOnServer{"lone", "L"}, A::DeleteHere{"d"}}));
  // Deletions made here a little earlier count with these.
  in.deletes_made_here = 1;
  EXPECT_EQ(plan_pair(in), (Actions{A::DeletesHold{31, true}}));
  in.deletes_made_here = 0;

  in.deletes_limit = 0;
  in.restore = true;
  Actions restored = plan_pair(in);
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(restored.front(), A(A::CreateFolderOnServer{"d"}));
  // Comparing an action with a fresh upload of its own path proves more than its tag would: it
  // carries neither an item id nor an etag, as the server no longer has the items. The 30 are the
  // files in d; "lone" is still on the server and isn't among them.
  EXPECT_EQ(
      std::count_if(restored.begin(), restored.end(),
                    [](const A& a) { return a == A(upload_new(std::string(action_path(a)))); }),
      30);
  EXPECT_TRUE(std::none_of(restored.begin(), restored.end(), [](const A& a) {
    return a.tag() == ActionTag::DeleteHere || a.tag() == ActionTag::DeletesHold;
  }));
}

// An older copy of a synced file put back here (a computer restored from a backup) is
// a change on both sides, never an upload over the server's newer version; an edit
// with a newer time uploads as before, and backup mode keeps the local side's word.
TEST(PlanPair, OlderContentPutBackIsAConflict) {
  // The server row keeps the synced id and etag, so the server side is Unchanged whatever its
  // hash. What decides is the local time against the base row's 1000: 500 with other content goes
  // to Merge, or to CompareFirst without a server hash, and 2000 is uploaded with etag e1. Backup
  // mode never makes that time check.
  auto scene = [](int64_t local_mtime, std::optional<std::string> server_hash) {
    return Scene{{base_file("f", "id", "e1", "h1")},
                 {local_file("f", "hOld", 20, local_mtime)},
                 {remote_file("f", "id", "e1", std::move(server_hash))}};
  };
  expect_plans({
      {"older, server hash known",
       scene(500, "h1"),
       Mode::TwoWay,
       FirstSync::Merge,
       false,
       {A::Merge{"f", "id"}}},
      {"older, server hash unknown",
       scene(500, std::nullopt),
       Mode::TwoWay,
       FirstSync::Merge,
       false,
       {A::CompareFirst{"f", "id"}}},
      {"newer edit",
       scene(2'000, "h1"),
       Mode::TwoWay,
       FirstSync::Merge,
       false,
       {A::Upload{"id", "e1", "f"}}},
      {"older, backup mode",
       scene(500, "h1"),
       Mode::Backup,
       FirstSync::Merge,
       false,
       {A::Upload{"id", std::nullopt, "f"}}},
  });
}

// A folder the server deleted is moved to the trash here only when all it holds is
// synced content.
TEST(PlanPair, FolderDeletedOnServerKeepsWhatWasNeverSynced) {
  const Mode T = Mode::TwoWay;
  const FirstSync M = FirstSync::Merge;
  const BaseRow d = base_dir("d", "D"), x = base_file("d/x", "X");
  Scene held{
      {d, x, base_dir("d/sub", "S")}, {local_dir("d"), local_file("d/x"), local_dir("d/sub")}, {}};
  // The held-back file appears in none of the three views, as PlanInput requires. The planner
  // stores it as a path that plans nothing, which keeps d/sub and, through it, d. Both are created
  // on the server again while the synced d/x is still deleted here.
  held.held_back = {"d/sub/busy.docx"};
  std::vector<PlanCase> cases = {
      {"a new file inside",
       {{d, x}, {local_dir("d"), local_file("d/x"), local_file("d/new.txt")}, {}},
       T,
       M,
       false,
       {A::CreateFolderOnServer{"d"}, A::DeleteHere{"d/x"}, upload_new("d/new.txt")}},
      {"a new folder deep inside",
       {{d, x}, {local_dir("d"), local_file("d/x"), local_dir("d/n"), local_dir("d/n/m")}, {}},
       T,
       M,
       false,
       {A::CreateFolderOnServer{"d"}, A::CreateFolderOnServer{"d/n"},
        A::CreateFolderOnServer{"d/n/m"}, A::DeleteHere{"d/x"}}},
      {"a file still being written, in a synced subfolder",
       held,
       T,
       M,
       false,
       {A::CreateFolderOnServer{"d"}, A::CreateFolderOnServer{"d/sub"}, A::DeleteHere{"d/x"}}},
  };
  expect_plans(cases);

  // The counterpart to the last case: with the held-back file taken away, the same scene ends in a
  // single deletion of d, so it was that file alone that kept the folders.
  Scene no_held = held;
  no_held.held_back.clear();
  EXPECT_EQ(plan_pair(no_held.input()), (Actions{A::DeleteHere{"d"}}));
}

// The rows describe an edit on both sides, which would plan a merge if the path weren't held back.
// The planner skips a held-back path even when the views do contain it.
TEST(PlanPair, HeldBackItemsPlanNothingOfTheirOwn) {
  Scene s{{base_file("busy", "B")},
          {local_file("busy", "h2", 20, 5)},
          {remote_file("busy", "B", "e2", "h3")}};
  s.held_back = {"busy"};
  EXPECT_EQ(plan_pair(s.input()), Actions{});
}

// Folder creation comes first, and uploads and downloads are then mixed by path (a/b, down, old,
// up) instead of being grouped by direction. The hold follows them and problems come last. The
// hold's count is 1 because the deleted folder "gone" holds one synced file.
TEST(PlanPair, OutputOrder) {
  Scene s{{base_dir("gone", "G"), base_file("gone/f", "GF"), base_file("old", "O")},
          {local_dir("a"), local_file("a/b"), local_file("up"), local_file("old")},
          {remote_file("down", "D"), remote_file("old", "O", "e2", "h2"), remote_dir("gone", "G"),
           remote_file("gone/f", "GF"), remote_file("bad|name", "P")}};
  PlanInput in = s.input();
  in.deletes_limit = 0;
  EXPECT_EQ(
      plan_pair(in),
      (Actions{A::CreateFolderOnServer{"a"}, upload_new("a/b"), A::Download{"down", "D", false},
               A::Download{"old", "O", false}, upload_new("up"), A::DeletesHold{1},
               A::Problem{"bad|name", "the name contains characters Windows doesn't allow"}}));
  in.deletes_limit = kNoDeletesLimit;
  // Without a hold the deletion takes the second place, after the new folder and before the
  // transfers, whereas the hold stood behind them.
  EXPECT_EQ(plan_pair(in)[1], A(A::DeleteOnServer{"gone", "G"}));
}

}  // namespace
}  // namespace zorv
