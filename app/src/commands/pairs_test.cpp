// The folder-pair commands through dispatch_command, with stand-in engines, real
// folders and links in temporary folders, and list_remote against the test server.
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "commands/pairs.h"
#include "commands/testing/command_calls.h"
#include "platform/test_files.h"

namespace zorv::commands {
namespace {

using Json = nlohmann::json;
using supervisor::testing::Engines;
using supervisor::testing::SupervisorHarness;
using supervisor::testing::test_config;
using testing::failure_text;
using testing::reply_of;
using testing::Untouched;
namespace fs = std::filesystem;

// Sets only id and paths, so mode, first sync and pause keep the PairConfig defaults.
// ChangingAndRemovingPairs relies on that default being an unpaused two-way pair.
PairConfig pair_of(std::string id, fs::path local, std::string remote) {
  PairConfig p;
  p.id = std::move(id);
  p.local_path = std::move(local);
  p.remote_path = std::move(remote);
  return p;
}

// Local and remote are std::string rather than C strings, so a test can pass a path with a NUL
// inside it. The defaults are the choices most cases don't care about, so a case spells out only
// what it tests.
Json add_args(const std::string& local, const std::string& remote,
              const std::string& mode = "two-way", const std::string& first = "merge") {
  return {{"local", local}, {"remote", remote}, {"mode", mode}, {"firstSync", first}};
}

// Keeps the snapshot's order, so comparing the result with a list checks the place of each pair as
// well as its presence.
std::vector<std::string> pair_ids(const Json& snapshot) {
  std::vector<std::string> ids;
  for (const Json& p : snapshot.at("pairs")) ids.push_back(p.at("id").get<std::string>());
  return ids;
}

TEST(PairPathRulesTest, ServerPathsAndOverlaps) {
  struct Norm {
    std::string in, out;  // out: the path, or the failure text
  };
  const std::string empty = "Choose a folder in Computer, e.g. /Documents";
  const std::string dots = "A server folder can't contain \"..\"";
  // " Docs\\Work/ " splits into " Docs", "Work" and " "; trimming and dropping the empty last
  // piece gives "/Docs/Work". " / . /\t. " leaves only empty and "." pieces, so it fails like an
  // empty text. Dots are special only as a whole piece: "..." and "..x" are ordinary names.
  const Norm norms[] = {
      {" Docs\\Work/ ", "/Docs/Work"},
      {"./a//b/.", "/a/b"},
      {"/", empty},
      {"", empty},
      {" / . /\t. ", empty},
      {"a/../b", dots},
      {"/..", dots},
      {"a/.../b", "/a/.../b"},
      {"a/..x/b", "/a/..x/b"},
      {"\u3000Caf\u00e9 /x", "/Caf\u00e9/x"},
  };
  for (const Norm& n : norms) {
    Result<std::string> r = normalize_remote_path(n.in);
    // One column serves both outcomes: each expected path begins with "/" and neither message
    // does, so a match also shows whether the call succeeded.
    EXPECT_EQ(r ? *r : r.error().message(), n.out) << n.in;
  }

  struct Overlap {
    std::string a, b;
    bool local, remote;
  };
  const Overlap overlaps[] = {
      // Local paths as this platform compares them: byte for byte, "/" alone a separator.
      {"/Data", "/data/Sub", false, true},
      {"/Data", "/DATA/", false, true},
      {"/Data", "/Data/", true, true},
      {"/Data", "/Data//Sub/.", true, true},
      {"/Data", "/Data2", false, false},
      {"/", "/anything/below", true, false},
      {"/Photos", "/photos/2024", false, true},
      {"/Photos", "/Photos/2024", true, true},
      {"/\u03a3\u039f\u03a3", "/\u03c3\u03bf\u03c2", false, true},  // final sigma
      {"/Data\\Sub", "/data/sub", false, false},
      {"/Work", "/Work\\sub", false, false},  // a sibling whose name holds a backslash
  };
  for (const Overlap& o : overlaps) {
    SCOPED_TRACE(o.a + " " + o.b);
    EXPECT_EQ(local_paths_overlap(o.a, o.b), o.local);
    // Each pair is asked in both orders, because add_pair must refuse a new folder inside a synced
    // one as well as one around it.
    EXPECT_EQ(local_paths_overlap(o.b, o.a), o.local);
    EXPECT_EQ(remote_paths_overlap(o.a, o.b), o.remote);
    EXPECT_EQ(remote_paths_overlap(o.b, o.a), o.remote);
  }
  EXPECT_EQ(local_path_key("/Users/Me/Docs"), "/Users/Me/Docs");
  EXPECT_EQ(local_path_key("/Users//Me/./Docs/"), "/Users/Me/Docs");
  // The root has no pieces, yet its key is "/" and not an empty string.
  EXPECT_EQ(local_path_key("/"), "/");
}

// Two separate temporary folders: one holds the real folders, the other holds links into it. A
// link's path therefore shares no pieces below the temporary folders with its target, and only
// resolving the link can reveal an overlap.
class PairsTest : public ::testing::Test {
 protected:
  PairsTest() {
    // Creating Docs/Sub makes Docs as well. Photos is reached both by its own path and by the link
    // below, which is the path sign_in stores for the second pair.
    fs::create_directories(docs_ / "Sub");
    fs::create_directories(photos_);
    std::ofstream(folders_.path() / "file.txt") << "x";
    fs::create_directories(elsewhere_.path());
    fs::create_directory_symlink(photos_, elsewhere_.path() / "photos-link");
  }

  CommandAnswer call(const std::string& name, const Json& args) {
    return testing::call(h_, app_, bodies_, name, args);
  }
  // Signed in with a running engine: Docs on /Docs, and a pair whose stored path is a
  // link to Photos on /Photos.
  void sign_in() {
    h_.sign_in(
        test_config("http://127.0.0.1:1",
                    {pair_of("00000000000000aa", docs_, "/Docs"),
                     pair_of("00000000000000bb", elsewhere_.path() / "photos-link", "/Photos")}));
    // Waits until the engine is live, because Untouched::check returns before its engine part when
    // none is running. Without the wait a refusal that still sent a command could go unnoticed.
    ASSERT_TRUE(h_.fakes().wait_for([&] { return h_.fakes().live() == 1; }));
  }
  std::string p(const fs::path& path) const { return path.string(); }

  // The order of these members matters: docs_ and photos_ are computed from folders_, which must
  // be constructed first. Destruction runs backwards, so the harness is gone before the temporary
  // folders are.
  zorv::testing::TempDir folders_;
  zorv::testing::TempDir elsewhere_;
  fs::path docs_ = folders_.path() / "Docs";
  fs::path photos_ = folders_.path() / "Photos";
  SupervisorHarness h_{Engines::Fake, nullptr, "state"};
  testing::NoDesktop app_;
  CommandBodies bodies_;
};

TEST_F(PairsTest, AddPairRefusalsChangeNothing) {
  sign_in();
  const fs::path state = h_.state_dir();
  const fs::path out = elsewhere_.path();
  // Three links for the cases below: one to the settings folder, one to the folder that contains
  // Docs, and one to Docs itself.
  fs::create_directory_symlink(state, out / "state-link");
  fs::create_directory_symlink(folders_.path(), out / "around");
  fs::create_directory_symlink(docs_, out / "docs-link");
  const std::string synced = " is already synced, or is inside or around ";
  const std::string settings = "That folder holds Zorv Sync's own settings, so it can't be synced";
  struct Case {
    Json args;
    std::string failure;
  };
  // The rows also fix how a refusal names folders. For ".../Missing/New" it names the parent,
  // since only the last folder may be new. Docs/Sub/.. is folded as text to "Docs/", hence the
  // slash in its message. Equal keys give the short "is already synced"; a link to the same folder
  // has another key and gets the long form naming both paths. "photos\\2024" becomes
  // "/photos/2024", which lies inside "/Photos" once both are lower-cased.
  const Case cases[] = {
      {add_args(" \t\u3000", "/New"), "cannot make an empty path absolute"},
      {add_args(p(folders_.path() / "file.txt"), "/New"),
       p(folders_.path() / "file.txt") + " isn't a folder"},
      {add_args(p(folders_.path() / "Missing" / "New"), "/New"),
       p(folders_.path() / "Missing") + " doesn't exist"},
      {add_args(p(folders_.path() / "file.txt" / "New"), "/New"),
       p(folders_.path() / "file.txt") + " doesn't exist"},
      {add_args(std::string("/tmp/a\0b", 8), "/New"), "Invalid argument (os error 22)"},
      {add_args(p(folders_.path() / "Fresh"), std::string("/New\0/x", 7)),
       "Invalid argument (os error 22)"},
      {add_args(p(state), "/New"), settings},
      {add_args(p(state / "logs"), "/New"), settings},
      {add_args(p(state.parent_path()), "/New"), settings},
      {add_args(p(state) + "//./", "/New"), settings},
      {add_args(p(out / "state-link"), "/New"), settings},
      {add_args(p(out / "state-link" / "inside"), "/New"), settings},
      {add_args(p(folders_.path() / "Fresh"), ""), "Choose a folder in Computer, e.g. /Documents"},
      {add_args(p(folders_.path() / "Fresh"), "a/../b"), "A server folder can't contain \"..\""},
      // Lexical overlaps: inside, and the same folder (named once) with a trailing
      // separator.
      {add_args(p(docs_ / "Sub"), "/New"), p(docs_ / "Sub") + synced + p(docs_)},
      {add_args(p(docs_), "/New"), p(docs_) + " is already synced"},
      {add_args(p(docs_) + "/", "/New"), p(docs_) + "/ is already synced"},
      {add_args(p(docs_ / "Sub" / ".."), "/New"), p(docs_) + "/ is already synced"},
      {add_args(p(folders_.path()), "/New"), p(folders_.path()) + synced + p(docs_)},
      // Links to, into and around a synced folder, and a synced folder stored as a link.
      {add_args(p(out / "docs-link"), "/New"), p(out / "docs-link") + synced + p(docs_)},
      {add_args(p(out / "docs-link" / "Sub"), "/New"),
       p(out / "docs-link" / "Sub") + synced + p(docs_)},
      {add_args(p(out / "docs-link" / "Fresh"), "/New"),
       p(out / "docs-link" / "Fresh") + synced + p(docs_)},
      {add_args(p(out / "around"), "/New"), p(out / "around") + synced + p(docs_)},
      {add_args(p(photos_), "/New"), p(photos_) + synced + p(out / "photos-link")},
      // The server side, once the local side is clear.
      {add_args(p(folders_.path() / "Fresh"), "photos\\2024"),
       "/photos/2024 overlaps /Photos on the server, which " + p(out / "photos-link") +
           " already syncs to"},
      {add_args(p(folders_.path() / "Fresh"), " / "),
       "Choose a folder in Computer, e.g. /Documents"},
      // The bridge refuses before the body runs.
      {{{"local", p(folders_.path() / "Fresh")}, {"remote", "/New"}, {"mode", "two-way"}},
       "command `add_pair` is missing its argument `firstSync`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // A new record for each case: check sends SyncNow itself, so a record kept from the previous
    // case would count that marker as an unexpected command.
    const Untouched before(h_);
    EXPECT_EQ(failure_text(call("add_pair", c.args)), c.failure);
    before.check(app_, bodies_);
  }
  // A missing folder is created only after every check has passed. These three were named,
  // directly or through a link, in refused calls and must not have appeared on disk.
  EXPECT_FALSE(fs::exists(folders_.path() / "Fresh"));
  EXPECT_FALSE(fs::exists(docs_ / "Fresh"));
  EXPECT_FALSE(fs::exists(state / "logs"));
  // Untouched looks at the file, the events and the engine; this looks at the configuration the
  // supervisor holds in memory.
  EXPECT_EQ(h_.supervisor().lock_state()->config->pairs.size(), 2u);
}

// Folders whose names differ from a synced one only in case, or hold a backslash, are
// other folders here.
TEST_F(PairsTest, FoldersThatDifferByCaseOrABackslashAreOtherFolders) {
  sign_in();
  struct Case {
    fs::path local;
    std::string remote;
  };
  // Each case has its own server folder, so a refusal could come only from the local comparison.
  // "Docs\\Sub" is a single name beside Docs; with the backslash read as a separator it would be
  // the synced folder's own Sub.
  for (const Case& c : {Case{folders_.path() / "DOCS", "/Upper"},
                        Case{folders_.path() / "Docs\\Sub", "/Backslash"}}) {
    const fs::path& other = c.local;
    SCOPED_TRACE(other.string());
    const Json snap = reply_of(call("add_pair", add_args(p(other), c.remote)));
    EXPECT_EQ(snap.at("pairs").back().at("localPath"), p(other));
    EXPECT_TRUE(fs::is_directory(other));
  }
}

// A two-way pair writes into its folder: one that takes no new file is refused with the
// folder and the system's reason; a backup pair only reads its folder.
TEST_F(PairsTest, AFolderThatTakesNoFileIsRefusedForTwoWaySync) {
  sign_in();
  const fs::path locked = folders_.path() / "Locked";
  fs::create_directories(locked);
  zorv::testing::UnwritableFolder unwritable(locked);
  if (!unwritable.made()) GTEST_SKIP() << "this file system can't make a folder unwritable";
  const std::string reason =
      geteuid() == 0 ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)";
  {
    const Untouched before(h_);
    EXPECT_EQ(failure_text(call("add_pair", add_args(p(locked), "/Locked"))),
              "Zorv Sync can't write in " + p(locked) + ": " + reason);
    before.check(app_, bodies_);
  }
  // The same folder and server path as in the refused call, with only the mode changed, so the
  // acceptance is due to the mode alone. It also shows that the refusal left no pair behind.
  const Json snap = reply_of(call("add_pair", add_args(p(locked), "/Locked", "backup")));
  EXPECT_EQ(snap.at("pairs").back().at("localPath"), p(locked));
  EXPECT_EQ(snap.at("pairs").back().at("mode"), "backup");
  EXPECT_TRUE(fs::is_empty(locked));  // the check leaves nothing behind
}

TEST_F(PairsTest, AddPairAppendsTheNewPairAndTellsTheEngine) {
  sign_in();
  // Both values are taken before the call: the event count is compared with exactly one more, and
  // the file with its old inode and content.
  const size_t events = h_.shell().event_count();
  const auto before = testing::config_file(h_.state_dir());
  // Beside a synced folder (a name that begins alike) and missing, so it is created.
  const fs::path added = folders_.path() / "Docs2";
  // The padding and the backslash test the clean-up of both arguments: the local path loses its
  // outer spaces, and " Work\\Docs2 " is stored as "/Work/Docs2".
  const Json snap = reply_of(
      call("add_pair", add_args("  " + p(added) + " ", " Work\\Docs2 ", "backup", "server-wins")));
  ASSERT_TRUE(snap.is_object());
  ASSERT_EQ(snap.at("pairs").size(), 3u);
  const Json& pair = snap.at("pairs").back();
  const std::string id = pair.at("id").get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  // The whole object is compared, so an additional or missing field in the snapshot fails too. The
  // id is random and is therefore checked by its form alone, 16 lower-case hex digits.
  EXPECT_EQ(pair, (Json{{"id", id},
                        {"localPath", p(added)},
                        {"remotePath", "/Work/Docs2"},
                        {"mode", "backup"},
                        {"firstSync", "server-wins"},
                        {"paused", false}}));
  EXPECT_EQ(pair_ids(snap), (std::vector<std::string>{"00000000000000aa", "00000000000000bb", id}));
  EXPECT_TRUE(fs::is_directory(added));
  EXPECT_NE(testing::config_file(h_.state_dir()), before);
  Result<AgentConfig> saved = load_config(h_.state_dir());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->pairs.back().local_path, added);
  // The engine gets the whole new configuration; one snapshot was published.
  ASSERT_TRUE(h_.fakes().wait_for([&] { return !h_.fakes().received().empty(); }));
  // A named copy, because configure points into it and must stay valid for the comparison below.
  const auto received = h_.fakes().received();
  const auto* configure = std::get_if<engine::command::Configure>(&received.back());
  ASSERT_NE(configure, nullptr);
  EXPECT_EQ(configure->config, *saved);
  // Exactly one more event: the snapshot in the reply is an answer, not a second publication.
  EXPECT_EQ(h_.shell().event_count(), events + 1);
  EXPECT_EQ(h_.shell().snapshots().back().at("pairs").size(), 3u);
}

TEST_F(PairsTest, RelativeLocalPathsStartInTheCurrentFolder) {
  sign_in();
  const fs::path was = fs::current_path();
  // The current folder belongs to the whole process, so both calls run before it is put back, and
  // the comparisons come after that. The helpers report failures without ending the test, so a
  // wrong answer doesn't skip the restore.
  fs::current_path(folders_.path());
  const std::string overlap = failure_text(call("add_pair", add_args("Docs/Sub", "/New")));
  const Json snap = reply_of(call("add_pair", add_args("./Docs/../Other", "/Other")));
  fs::current_path(was);
  EXPECT_EQ(overlap, p(docs_ / "Sub") + " is already synced, or is inside or around " + p(docs_));
  EXPECT_EQ(snap.at("pairs").back().at("localPath"), p(folders_.path() / "Other"));
}

TEST_F(PairsTest, AddPairWithoutAConfigurationChecksThePathsFirst) {
  const fs::path fresh = folders_.path() / "Fresh";
  // Each call gets one step further: a bad local path, then a bad server path, then two good paths
  // that only lack a configuration. The last one also shows that the folder is not created before
  // "not signed in" is known.
  EXPECT_EQ(failure_text(call("add_pair", add_args(p(folders_.path() / "file.txt"), "/x"))),
            p(folders_.path() / "file.txt") + " isn't a folder");
  EXPECT_EQ(failure_text(call("add_pair", add_args(p(fresh), ".."))),
            "A server folder can't contain \"..\"");
  EXPECT_EQ(failure_text(call("add_pair", add_args(p(fresh), "/x"))), "not signed in");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(h_.shell().event_count(), 0u);
  EXPECT_FALSE(fs::exists(h_.state_dir() / "config.json"));
}

TEST_F(PairsTest, WithNoEngineThePairIsSavedAndShown) {
  h_.write_config(test_config("http://127.0.0.1:1"));
  h_.supervisor().start_supervisor();  // a configuration without a token: signed out
  // The change is complete without an engine: it is saved and answered, and handing over Configure
  // is simply left out. No engine is opened for it either.
  const Json snap = reply_of(call("add_pair", add_args(p(docs_), "/Docs")));
  EXPECT_EQ(snap.at("signedIn"), false);
  EXPECT_EQ(snap.at("pairs").size(), 1u);
  EXPECT_EQ(load_config(h_.state_dir()).value().pairs.size(), 1u);
  EXPECT_EQ(h_.fakes().opened(), 0);
}

// config.json can't be replaced: the failure is the write's, the supervisor keeps its
// configuration, and the folder made for the pair stays.
TEST_F(PairsTest, AFailedWriteKeepsTheConfiguration) {
  sign_in();
  // A file can't be renamed over a directory, so putting a directory in the place of config.json
  // makes the save fail, even for root. The file must go first, because create_directories can't
  // build below a regular file.
  fs::remove(h_.state_dir() / "config.json");
  fs::create_directories(h_.state_dir() / "config.json" / "blocker");
  // Taken after the swap, so the record holds the directory's inode and an empty content;
  // config_file reads only regular files.
  const Untouched before(h_);
  const fs::path fresh = folders_.path() / "Fresh";
  const std::string add = failure_text(call("add_pair", add_args(p(fresh), "/Fresh")));
  // The reason depends on the system, so only its form is checked here. The other three commands
  // must then give the identical text, as all of them save through change_config.
  EXPECT_NE(add.find("os error"), std::string::npos) << add;
  EXPECT_TRUE(fs::is_directory(fresh));
  for (const char* name : {"update_pair", "remove_pair", "reconnect_pair"}) {
    EXPECT_EQ(failure_text(call(name, {{"id", "00000000000000aa"}})), add) << name;
  }
  before.check(app_, bodies_);
  // Copied in one statement, so the state is not held while the checks run.
  const AgentConfig kept = *h_.supervisor().lock_state()->config;
  EXPECT_EQ(kept.pairs.size(), 2u);
  EXPECT_EQ(kept.pairs[0].id, "00000000000000aa");
}

// Two adds of one folder at once: op_lock lets the second see the first one's pair.
TEST_F(PairsTest, ConcurrentAddsOfOneFolderAddItOnce) {
  sign_in();
  const fs::path fresh = folders_.path() / "Fresh";
  // The server folders differ, so the loser can be refused only for its local path. Both calls may
  // find the folder free before either has saved; the overlap check has to run on the
  // configuration seen under op_lock, or both would be added.
  auto first =
      std::async(std::launch::async, [&] { return call("add_pair", add_args(p(fresh), "/A")); });
  auto second =
      std::async(std::launch::async, [&] { return call("add_pair", add_args(p(fresh), "/B")); });
  const CommandAnswer a = first.get(), b = second.get();
  // Exactly one call succeeds. Which one is up to the scheduler, so the refused answer is picked
  // afterwards.
  EXPECT_NE(a.ok, b.ok);
  const CommandAnswer& refused = a.ok ? b : a;
  EXPECT_EQ(failure_text(refused), p(fresh) + " is already synced");
  EXPECT_EQ(load_config(h_.state_dir()).value().pairs.size(), 3u);
}

TEST_F(PairsTest, ChangingAndRemovingPairs) {
  // Without a configuration, before the id is looked at.
  for (const char* name : {"update_pair", "remove_pair", "reconnect_pair"}) {
    EXPECT_EQ(failure_text(call(name, {{"id", "00000000000000aa"}})), "not signed in") << name;
  }
  h_.sign_in(test_config(
      "http://127.0.0.1:1",
      {pair_of("00000000000000aa", docs_, "/Docs"), pair_of("00000000000000bb", photos_, "/Photos"),
       pair_of("00000000000000cc", folders_.path() / "C", "/C")}));
  ASSERT_TRUE(h_.fakes().wait_for([&] { return h_.fakes().live() == 1; }));
  struct Refusal {
    const char* name;
    Json args;
    std::string failure;
  };
  const std::string gone = "that folder isn't synced any more";
  // Ids match exactly: "...AA" differs from "...aa" by case, and "00000000000000a" is one digit
  // short. The last row has a known id, so its refusal comes from the argument and not from the
  // lookup.
  const Refusal refusals[] = {
      {"update_pair", {{"id", "00000000000000dd"}}, gone},
      {"update_pair", {{"id", "00000000000000AA"}, {"paused", true}}, gone},
      {"remove_pair", {{"id", ""}}, gone},
      {"reconnect_pair", {{"id", "00000000000000a"}}, gone},
      {"update_pair",
       {{"id", "00000000000000aa"}, {"mode", "Backup"}},
       "invalid argument `mode` of command `update_pair`: unknown variant `Backup`, expected "
       "`two-way` or `backup`"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.name) + " " + r.args.dump());
    const Untouched before(h_);
    EXPECT_EQ(failure_text(call(r.name, r.args)), r.failure);
    before.check(app_, bodies_);
  }

  // Returns a copy, so start below keeps the old pairs while later commands change the
  // configuration.
  auto pairs_now = [&] { return h_.supervisor().lock_state()->config->pairs; };
  auto last_configure = [&]() -> AgentConfig {
    const auto got = h_.fakes().received();
    const auto* c = std::get_if<engine::command::Configure>(&got.back());
    // If the last command isn't a Configure, an empty configuration is returned, and the
    // comparison in changed fails instead of a null pointer being read.
    return c ? c->config : AgentConfig{};
  };
  // Runs a command that must succeed and checks its full effect: a newly written file, a further
  // engine command, and a Configure equal to what was saved. The counts are taken before the call,
  // since the engine may receive the command before or after the reply.
  auto changed = [&](const char* name, const Json& args) {
    const size_t commands = h_.fakes().received().size();
    const auto file = testing::config_file(h_.state_dir());
    const Json snap = reply_of(call(name, args));
    EXPECT_NE(testing::config_file(h_.state_dir()), file) << name << " wrote nothing";
    EXPECT_TRUE(h_.fakes().wait_for([&] { return h_.fakes().received().size() > commands; }));
    EXPECT_EQ(last_configure(), load_config(h_.state_dir()).value());
    return snap;
  };
  const std::vector<PairConfig> start = pairs_now();
  // Only the id, and null values: rewritten and sent, nothing changed.
  EXPECT_EQ(changed("update_pair", {{"id", "00000000000000aa"}}).at("pairs").size(), 3u);
  // A null argument means the same as an absent one: keep the value. The file is still replaced,
  // which shows as a new inode even when the content is the same.
  changed("update_pair", {{"id", "00000000000000aa"}, {"mode", nullptr}, {"paused", nullptr}});
  EXPECT_EQ(pairs_now(), start);
  changed("update_pair", {{"id", "00000000000000aa"}, {"paused", true}});
  EXPECT_TRUE(pairs_now()[0].paused);
  EXPECT_EQ(pairs_now()[0].mode, Mode::TwoWay);
  // Only the mode is given, and the pause set by the previous call must survive: each argument
  // changes its own field alone.
  changed("update_pair", {{"id", "00000000000000aa"}, {"mode", "backup"}});
  EXPECT_TRUE(pairs_now()[0].paused);
  EXPECT_EQ(pairs_now()[0].mode, Mode::Backup);

  // A restart keeps the place, mode and pause, with a new id each time.
  const Json again = changed("reconnect_pair", {{"id", "00000000000000aa"}});
  const std::string id1 = pair_ids(again)[0];
  EXPECT_TRUE(std::regex_match(id1, std::regex("[0-9a-f]{16}"))) << id1;
  EXPECT_EQ(again.at("pairs")[0].at("firstSync"), "computer-wins");
  EXPECT_EQ(again.at("pairs")[0].at("mode"), "backup");
  EXPECT_EQ(again.at("pairs")[0].at("paused"), true);
  // The second restart has to use id1, because the first one retired the original id. Afterwards
  // both old ids are unknown to all three commands, so a window that still shows an old id can't
  // change the new pair.
  const std::string id2 = pair_ids(changed("reconnect_pair", {{"id", id1}}))[0];
  EXPECT_NE(id2, id1);
  for (const char* name : {"update_pair", "remove_pair", "reconnect_pair"}) {
    EXPECT_EQ(failure_text(call(name, {{"id", "00000000000000aa"}})), gone) << name;
    EXPECT_EQ(failure_text(call(name, {{"id", id1}})), gone) << name;
  }
  // Removing the first leaves the others in their order.
  const Json removed = changed("remove_pair", {{"id", id2}});
  EXPECT_EQ(pair_ids(removed), (std::vector<std::string>{"00000000000000bb", "00000000000000cc"}));
}

TEST_F(PairsTest, AfterSignOutThePairCommandsStillWorkAndSendNothing) {
  h_.write_config(
      test_config("http://127.0.0.1:1", {pair_of("00000000000000aa", docs_, "/Docs"),
                                         pair_of("00000000000000bb", photos_, "/Photos")}));
  h_.supervisor().start_supervisor();
  // The calls build on each other: a pause, a restart that keeps both pairs, then a removal that
  // leaves one. The final count read from the file shows that the changes reached the disk, though
  // no engine was ever opened.
  EXPECT_EQ(reply_of(call("update_pair", {{"id", "00000000000000aa"}, {"paused", true}}))
                .at("pairs")[0]
                .at("paused"),
            true);
  EXPECT_EQ(pair_ids(reply_of(call("reconnect_pair", {{"id", "00000000000000bb"}}))).size(), 2u);
  EXPECT_EQ(pair_ids(reply_of(call("remove_pair", {{"id", "00000000000000aa"}}))).size(), 1u);
  EXPECT_EQ(load_config(h_.state_dir()).value().pairs.size(), 1u);
  EXPECT_EQ(h_.fakes().opened(), 0);
}

// Here the supervisor talks to a real test server over HTTP. The server is declared before the
// harness, so it is destroyed after it and is still there while the supervisor shuts down.
class ListRemoteTest : public ::testing::Test {
 protected:
  ListRemoteTest() { server_.add_user("alice", "secret"); }

  CommandAnswer call(const std::string& name, const Json& args) {
    return testing::call(h_, app_, bodies_, name, args);
  }
  // An empty address stands for the test server's own.
  void sign_in(const std::string& token, std::string address = "") {
    h_.sign_in(test_config(address.empty() ? server_.url() : address), token);
  }
  Json list(const std::string& path) { return reply_of(call("list_remote", {{"path", path}})); }

  zorv::testing::TestServer server_;
  SupervisorHarness h_;
  testing::NoDesktop app_;
  CommandBodies bodies_;
};

TEST_F(ListRemoteTest, FoldersSortedWithTheOtherComputersThatSyncThem) {
  sign_in(server_.issue_token("alice"));
  server_.mkdir("/Shared");
  // The server lists these, in this order, as the children of /Shared.
  Json extra = Json::array();
  for (const char* name : {"beta", "Alpha", "alpha", ".hidden", "documents", "\xc3\x89t\xc3\xa9"}) {
    // The entries are made at the root and then added to the listing of /Shared, so each keeps a
    // path such as "/beta". The expected result shows that a folder's path is taken from its entry
    // and not built from the listed folder and the name.
    extra.push_back(server_.mkdir(std::string("/") + name));
  }
  Json nameless = server_.mkdir("/nameless");
  nameless["name"] = "";  // a folder without a name passes the dot test
  extra.push_back(nameless);
  // Files are left out of the result whether or not their names begin with a dot; among the
  // folders, .hidden is left out.
  extra.push_back(server_.put_file("/.notes.txt", "x"));
  extra.push_back(server_.put_file("/notes.txt", "x"));
  server_.add_fault({{"method", "GET"}, {"path", "/api/v1/files"}, {"extraEntries", extra}});
  auto device = [&](std::string id, std::string name, std::vector<std::string> paths) {
    Json pairs = Json::array();
    for (std::string& p : paths) pairs.push_back({{"remotePath", p}});
    server_.add_device({{"id", id}, {"name", name}, {"pairs", pairs}});
  };
  device("0123456789abcdef", "Build Box", {"/beta", "/documents"});  // this computer
  // For /beta the matching names run Zed, Zed, Zed, zed, Zed, because dev-a matches twice and case
  // is ignored. Only equal neighbours are folded, which gives "Zed", "zed", "Zed".
  device("dev-a", "Zed", {"/beta", "/Beta"});
  device("dev-b", "Zed", {"/BETA"});
  device("dev-c", "zed", {"/beta"});
  device("dev-d", "Zed", {"/beta"});
  device("dev-e", "Amy", {"/Documents", "/\xc3\xa9t\xc3\xa9", "/alpha/"});
  const Json want = Json::parse(R"([
    {"name":"","path":"/nameless","computers":[]},
    {"name":"Alpha","path":"/Alpha","computers":[]},
    {"name":"alpha","path":"/alpha","computers":[]},
    {"name":"beta","path":"/beta","computers":["Zed","zed","Zed"]},
    {"name":"documents","path":"/documents","computers":["Amy"]},
    {"name":"\u00c9t\u00e9","path":"/\u00c9t\u00e9","computers":[]}])");
  EXPECT_EQ(list(" Shared/ "), want);
}

TEST_F(ListRemoteTest, PathsTheRuleRefusesListTheRoot) {
  sign_in(server_.issue_token("alice"));
  server_.mkdir("/b");
  server_.mkdir("/A");
  server_.mkdir("/A/inner");
  server_.mkdir("/A/inner/deep");
  const Json root = Json::parse(R"([{"name":"A","path":"/A","computers":[]},
                                    {"name":"b","path":"/b","computers":[]}])");
  // Unlike add_pair, a listing doesn't report these paths as errors, so a folder chooser can start
  // from an empty or half-typed text. "A/../b" gives the root too, not /b.
  for (const char* path : {"", "/", " / . ", "A/../b", ".."}) EXPECT_EQ(list(path), root) << path;
  EXPECT_EQ(list("A\\inner").at(0).at("path"), "/A/inner/deep");
  EXPECT_EQ(list("a\\inner"), Json::array());  // letters keep their case: 404
  EXPECT_EQ(list("/Nope"), Json::array());     // 404: no such folder
  // The devices can't be had: the folders come without computers.
  server_.add_device({{"id", "dev-a"}, {"name", "Zed"}, {"pairs", {{{"remotePath", "/A"}}}}});
  // The fault serves one request. The first listing meets it and still succeeds without computers;
  // the second gets the devices and shows "Zed" on /A.
  server_.add_fault({{"method", "GET"}, {"path", "/api/v1/sync/devices"}, {"status", 500}});
  EXPECT_EQ(list("/"), root);
  EXPECT_EQ(list("/")[0]["computers"], Json::array({"Zed"}));
}

// A NUL would cut the path short on the server: another folder than the one named.
TEST_F(ListRemoteTest, APathWithANulIsRefusedBeforeAnyRequest) {
  sign_in(server_.issue_token("alice"));
  server_.mkdir("/A");
  // The explicit length of 7 keeps the NUL and what follows it. Cut at the NUL the path would be
  // "/A", which exists, so the call would succeed with the wrong folder's content.
  EXPECT_EQ(failure_text(call("list_remote", {{"path", std::string("/A\0/etc", 7)}})),
            "Invalid argument (os error 22)");
  EXPECT_TRUE(server_.requests_to("/api/v1/files").empty());
  EXPECT_TRUE(server_.requests_to("/api/v1/sync/devices").empty());
}

TEST_F(ListRemoteTest, FailuresOfTheListing) {
  EXPECT_EQ(failure_text(call("list_remote", {{"path", "/"}})), "not signed in");
  // A configuration alone is not enough: without a token the answer is the same as before, and no
  // request goes out.
  h_.write_config(test_config(server_.url()));
  h_.supervisor().start_supervisor();  // a configuration without a token
  EXPECT_EQ(failure_text(call("list_remote", {{"path", "/"}})), "not signed in");
  EXPECT_TRUE(server_.requests_to("/api/v1/files").empty());

  // A token the server doesn't know: signed out, not a wrong password.
  SupervisorHarness refused;
  refused.sign_in(test_config(server_.url()), "not-a-token");
  EXPECT_EQ(failure_text(testing::call(refused, app_, bodies_, "list_remote", {{"path", "/"}})),
            "Zorv Sync was signed out. Sign in again.");

  SupervisorHarness dead;
  dead.sign_in(test_config("http://127.0.0.1:1"), "tok");
  EXPECT_EQ(failure_text(testing::call(dead, app_, bodies_, "list_remote", {{"path", "/"}})),
            "Can't reach http://127.0.0.1:1. Check the address and your connection.");

  sign_in(server_.issue_token("alice"));
  struct Case {
    Json rule;
    std::string failure;
  };
  // A status without an error body is shown as the HTTP status; with one, the server's message is
  // shown. Two rows override that message "x": a 401 means signed out whatever its code says, and
  // invalid_code has a text of its own. A 200 whose body isn't JSON counts as not reaching the
  // server.
  const Case cases[] = {
      {{{"status", 500}}, "HTTP 500 Internal Server Error"},
      {{{"status", 503}, {"body", R"({"error":{"code":"busy","message":"Try again soon"}})"}},
       "Try again soon"},
      {{{"status", 401}, {"body", R"({"error":{"code":"two_factor_required","message":"x"}})"}},
       "Zorv Sync was signed out. Sign in again."},
      {{{"status", 400}, {"body", R"({"error":{"code":"invalid_code","message":"x"}})"}},
       "That code is wrong. Use the newest code from your app, or a recovery code."},
      {{{"status", 200}, {"body", "not json"}},
       "Can't reach " + server_.url() + ". Check the address and your connection."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    // The table is const, so the method and path shared by all cases are added to a copy.
    Json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = "/api/v1/files";
    server_.add_fault(rule);
    const size_t events = h_.shell().event_count();
    EXPECT_EQ(failure_text(call("list_remote", {{"path", "/"}})), c.failure);
    // A failed listing is told only to its caller; even the 401 publishes no snapshot.
    EXPECT_EQ(h_.shell().event_count(), events);
  }
}

// A listing that hangs holds up neither the pair commands nor another listing.
TEST_F(ListRemoteTest, ASlowServerDelaysOnlyItsOwnCommand) {
  sign_in(server_.issue_token("alice"));
  zorv::testing::TempDir folders;
  server_.add_fault({{"method", "GET"}, {"path", "/api/v1/files"}, {"hold", "slow"}});
  auto slow = std::async(std::launch::async, [&] { return call("list_remote", {{"path", "/"}}); });
  // The held request must have reached the server before anything else is sent. Otherwise the
  // later listing of /Work could meet the fault and hang in its place.
  ASSERT_TRUE(supervisor::testing::eventually(
      [&] { return !server_.requests_to("/api/v1/files").empty(); }));
  EXPECT_EQ(
      reply_of(call("add_pair", add_args(folders.path().string(), "/Work"))).at("pairs").size(),
      1u);
  EXPECT_EQ(reply_of(call("set_order", {{"order", "smallest"}})).at("order"), "smallest");
  // The server has no /Work, so this is the 404 answer, an empty list. Its arrival shows that a
  // second listing doesn't queue behind the held one.
  EXPECT_EQ(list("/Work"), Json::array());
  // A zero wait only looks: the first listing must still be pending here, or the calls above would
  // not have run beside it.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Released before get, which would otherwise wait until call gives up after 20 seconds.
  server_.release("slow");
  EXPECT_EQ(reply_of(slow.get()), Json::array());
}

}  // namespace
}  // namespace zorv::commands
