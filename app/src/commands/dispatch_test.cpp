// The dispatcher and the page's call routing, with no display: argument reading for
// every kind, which bodies run and on which thread, the answers' JSON, the shell's path
// operations and the access list.
#include <future>
#include <mutex>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "commands/page_calls.h"
#include "supervisor/testing/harness.h"

namespace zorv::commands {
namespace {

using Json = nlohmann::json;
using supervisor::testing::SupervisorHarness;
using supervisor::testing::test_config;

// Bodies that record what reached them, and the thread they ran on.
class RecordingBodies : public CommandBodies {
 public:
  struct Ran {
    std::string what;
    std::thread::id thread;
  };
  // Returns a copy made under the lock, since task bodies add records from a runtime thread while
  // the test thread reads.
  std::vector<Ran> ran() {
    std::lock_guard l(mu_);
    return ran_;
  }

  // Records the call and then runs the real body, so tests can check the actual snapshot JSON.
  Reply snapshot(Supervisor& s) override {
    note("snapshot");
    return CommandBodies::snapshot(s);
  }
  // Echoes the argument instead of asking the start-at-login plugin, which would fail the test.
  // The flag is recorded as a digit: true gives "set_autostart 1".
  Reply set_autostart(AppHandle&, bool enabled) override {
    note("set_autostart " + std::to_string(enabled));
    return Json(enabled);
  }
  // Joins the fields with single spaces, so text that arrives untrimmed shows: a server of " s "
  // is recorded as "sign_in  s  u p d" with doubled spaces. A missing code is written as "none".
  Task<Reply> sign_in(AppHandle&, Supervisor&, SignInArgs a) override {
    note("sign_in " + a.server + " " + a.username + " " + a.password + " " + a.device_name +
         " code=" + a.code.value_or("none"));
    co_return Json(nullptr);
  }
  // The enums are turned back into their words, so a record shows which value the argument reader
  // chose.
  Task<Reply> add_pair(AppHandle&, Supervisor&, AddPairArgs a) override {
    note("add_pair " + a.local + " " + a.remote + " " + std::string(word_of(a.mode)) + " " +
         std::string(word_of(a.first_sync)));
    co_return Json(nullptr);
  }
  // Writes "none" for a value that was not sent, which keeps a missing paused apart from false,
  // recorded as "paused=0".
  Task<Reply> update_pair(AppHandle&, Supervisor&, UpdatePairArgs a) override {
    note("update_pair " + a.id + " mode=" + (a.mode ? std::string(word_of(*a.mode)) : "none") +
         " paused=" + (a.paused ? std::to_string(*a.paused) : "none"));
    co_return Json(nullptr);
  }
  Task<Reply> set_paused(AppHandle&, Supervisor&, bool paused) override {
    note("set_paused " + std::to_string(paused));
    co_return Json(nullptr);
  }
  Task<Reply> set_order(AppHandle&, Supervisor&, TransferOrder order) override {
    note("set_order " + std::string(word_of(order)));
    co_return Json(nullptr);
  }
  Task<Reply> sync_now(Supervisor&) override {
    note("sync_now");
    co_return Json(nullptr);
  }

 private:
  // Called from inside the bodies, so the thread id is that of the thread running the body, not of
  // the one that made the call.
  void note(std::string what) {
    std::lock_guard l(mu_);
    ran_.push_back({std::move(what), std::this_thread::get_id()});
  }
  // Guards ran_, which the test thread and runtime threads both use.
  std::mutex mu_;
  std::vector<Ran> ran_;
};

// The plugins are never reached here: the bodies that use them are overridden.
class NoPlugins : public shell::Opener, public shell::StartAtLogin, public shell::FolderDialog {
 public:
  Result<void> open_path(const std::filesystem::path&) override { return unused(); }
  Result<void> open_link(std::string_view) override { return unused(); }
  Result<void> reveal(const std::filesystem::path&) override { return unused(); }
  Result<bool> is_enabled() override { return unused(); }
  Result<void> enable() override { return unused(); }
  Result<void> disable() override { return unused(); }
  // Drops the callback without calling it; the recorded test failure is the signal.
  void pick_folder(std::string, Done) override { ADD_FAILURE() << "the picker was shown"; }

 private:
  // Returns the bare error wrapper because it converts to both Result<void> and Result<bool>, so
  // one helper serves all six operations.
  static tl::unexpected<Error> unused() {
    ADD_FAILURE() << "a plugin was used";
    return fail("unused");
  }
};

// The least an AppHandle can be: one NoPlugins object stands in for all three plugin interfaces,
// and showing the window does nothing.
class NoApp : public AppHandle {
 public:
  void show_main_window() override {}
  shell::Opener& opener() override { return plugins_; }
  shell::StartAtLogin& start_at_login() override { return plugins_; }
  shell::FolderDialog& folder_dialog() override { return plugins_; }

 private:
  NoPlugins plugins_;
};

// Each test gets its own supervisor, runtime and recording bodies, so records never carry over
// from one test to another. Within a test they add up over all calls.
class DispatchTest : public ::testing::Test {
 protected:
  // Routes one call the way the page's invoke does and waits for its answer.
  CommandAnswer call(const std::string& name, std::optional<Json> args) {
    // A promise cannot be copied, so the callback shares it through a pointer, which also keeps it
    // alive for as long as the callback exists. A second answer to the same call would make
    // set_value throw.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    std::future<CommandAnswer> answer = promise->get_future();
    // Goes through route_call and not dispatch_command, because unknown names and the path
    // operations need an answer too and the dispatcher gives them none.
    route_call(context(), {name, std::move(args),
                           [promise](CommandAnswer a) { promise->set_value(std::move(a)); }});
    // For an inline command the future is already ready here; for a task this waits until the
    // runtime has answered.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return answer.get();
  }
  // The text must be valid JSON, as parse throws otherwise. Arguments that are not JSON go through
  // the other overload as an empty optional.
  CommandAnswer call(const std::string& name, const char* args_json) {
    return call(name, Json::parse(args_json));
  }
  CommandContext context() { return {&h_.supervisor(), &app_, &h_.rt(), &bodies_}; }

  SupervisorHarness h_;
  NoApp app_;
  RecordingBodies bodies_;
};

// A failure's text is itself sent as a JSON string, so it is parsed to remove the quotes and
// escapes before it is compared.
std::string failure_text(const CommandAnswer& a) {
  EXPECT_FALSE(a.ok) << a.json;
  return Json::parse(a.json).get<std::string>();
}

// Each row makes one call and checks both sides of it: what the page is told and whether a body
// ran. The rows share one fixture and run in order, so the number of records grows from row to
// row.
TEST_F(DispatchTest, ArgumentsAreReadByTheirKinds) {
  struct Case {
    const char* name;
    const char* args;
    const char* ran;      // what reached the body, or "" for none
    const char* failure;  // the failure's text, or "" for a reply
  };
  // The first row has three good arguments and lacks only the last, which shows that the body
  // waits for all of them to be read.
  const Case cases[] = {
      {"add_pair", R"({"local":"/l","remote":"/r","mode":"backup"})", "",
       "command `add_pair` is missing its argument `firstSync`"},
      {"add_pair", R"({"local":"/l","remote":"/r","mode":"backup","firstSync":"server-wins"})",
       "add_pair /l /r backup server-wins", ""},
      // The first failing argument ends the call.
      {"add_pair", R"({"local":5,"mode":"bad"})", "",
       "invalid argument `local` of command `add_pair`: expected a string, got a number"},
      {"add_pair", R"({"local":"/l","remote":"/r","mode":"Backup","firstSync":1})", "",
       "invalid argument `mode` of command `add_pair`: unknown variant `Backup`, expected "
       "`two-way` or `backup`"},
      {"remove_pair", R"({"id":null})", "",
       "invalid argument `id` of command `remove_pair`: expected a value, got null"},
      {"set_paused", R"({"paused":"true"})", "",
       "invalid argument `paused` of command `set_paused`: expected true or false, got a string"},
      {"set_paused", R"({"paused":true})", "set_paused 1", ""},
      {"set_paused", R"({"Paused":true})", "",
       "command `set_paused` is missing its argument `paused`"},
      {"set_order", R"({"order":"Newest"})", "",
       "invalid argument `order` of command `set_order`: unknown variant `Newest`, expected one "
       "of `path`, `newest`, `smallest`"},
      {"set_order", R"({"order":"newest"})", "set_order newest", ""},
      {"sync_now", R"({"id":"extra keys are ignored"})", "sync_now", ""},
      {"update_pair", R"({"id":"p1"})", "update_pair p1 mode=none paused=none", ""},
      {"update_pair", R"({"id":"p1","mode":null,"paused":null})",
       "update_pair p1 mode=none paused=none", ""},
      {"update_pair", R"({"id":"p1","mode":"backup","paused":false})",
       "update_pair p1 mode=backup paused=0", ""},
      {"update_pair", R"({"id":"p1","paused":"no"})", "",
       "invalid argument `paused` of command `update_pair`: expected true or false, got a string"},
      {"sign_in", R"({"server":"s","username":"u","password":"p","deviceName":"d"})",
       "sign_in s u p d code=none", ""},
      {"sign_in", R"({"server":"s","username":"u","password":"p","deviceName":"d","code":null})",
       "sign_in s u p d code=none", ""},
      {"sign_in", R"({"server":" s ","username":"u","password":"p","deviceName":"d","code":"123"})",
       "sign_in  s  u p d code=123", ""},
      {"sign_in", R"({"server":"s","username":"u","password":"p","deviceName":"d","code":7})", "",
       "invalid argument `code` of command `sign_in`: expected a string, got a number"},
      // A value that is not an object reads as no keys.
      {"set_paused", "[true]", "", "command `set_paused` is missing its argument `paused`"},
      {"set_paused", R"("paused")", "", "command `set_paused` is missing its argument `paused`"},
      {"snapshot", "[1,2]", "snapshot", ""},
      {"set_autostart", R"({"enabled":false})", "set_autostart 0", ""},
      // Names are exact.
      {"Snapshot", "{}", "", "Command Snapshot not found"},
      {"sync-now", "{}", "", "Command sync-now not found"},
      // A body that is not built yet answers with its failure text.
      {"install_update", "{}", "", "install_update isn't available yet"},
  };
  // Records are never cleared, so this counts the rows so far whose body should have been
  // recorded. It is 0 after the first row, 1 after the complete add_pair, and stays 1 until
  // set_paused with true makes it 2.
  size_t expected_runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const CommandAnswer a = call(c.name, c.args);
    if (*c.failure != '\0') {
      EXPECT_EQ(failure_text(a), c.failure);
    } else {
      EXPECT_TRUE(a.ok) << a.json;
    }
    // Complete at this point: a body makes its record before it returns, and the answer is given
    // only after that.
    const std::vector<RecordingBodies::Ran> ran = bodies_.ran();
    if (*c.ran != '\0') {
      ++expected_runs;
      // Stops the test on a mismatch, since back() below needs a record and must be looking at
      // this row's own.
      ASSERT_EQ(ran.size(), expected_runs);
      EXPECT_EQ(ran.back().what, c.ran);
    } else {
      // The message is built only when the check fails, which means an extra record exists, so
      // back() is not called on the empty list of the first row.
      EXPECT_EQ(ran.size(), expected_runs) << "the body ran: " << ran.back().what;
    }
  }
}

// An empty optional stands for a call whose arguments are raw bytes. A command that reads an
// argument fails at the first one, while sync_now reads none and so runs as usual.
TEST_F(DispatchTest, RawBytesFailAtTheFirstJsonArgumentOnly) {
  EXPECT_EQ(failure_text(call("set_paused", std::nullopt)),
            "invalid argument `paused` of command `set_paused`: the arguments are raw bytes, not "
            "a JSON object");
  EXPECT_TRUE(call("sync_now", std::nullopt).ok);
  // One record for two calls: the set_paused body was not reached. The size is asserted first
  // because the next line indexes the list.
  ASSERT_EQ(bodies_.ran().size(), 1u);
  EXPECT_EQ(bodies_.ran()[0].what, "sync_now");
}

TEST_F(DispatchTest, SevenCommandsRunInlineAndFifteenAsTasks) {
  const std::set<std::string> inline_names{"snapshot",     "open_local",    "open_web",
                                           "open_logs",    "open_external", "get_autostart",
                                           "set_autostart"};
  // Written out by hand, so it checks the table instead of repeating it: 7 inline names and 15
  // task names. A command added to the table is covered only once it is listed here too.
  const char* all[] = {"snapshot",     "sign_in",           "sign_out",       "add_pair",
                       "remove_pair",  "update_pair",       "reconnect_pair", "set_paused",
                       "sync_now",     "resolve_deletes",   "set_order",      "set_accent",
                       "list_remote",  "pick_local_folder", "open_local",     "open_web",
                       "open_logs",    "open_external",     "get_autostart",  "set_autostart",
                       "check_update", "install_update"};
  for (const char* name : all) {
    // The result is an optional, and an empty one equals neither true nor false, so a name missing
    // from the table fails here whichever kind is expected.
    EXPECT_EQ(runs_inline(name), inline_names.contains(name)) << name;
  }
  EXPECT_EQ(runs_inline("Snapshot"), std::nullopt);

  // An inline body answers before dispatch returns, on the caller's thread; a task on the
  // runtime.
  bool answered = false;
  // Calls the dispatcher directly to observe the moment of its return. Capturing a local by
  // reference is fine only because an inline command answers before that.
  EXPECT_TRUE(dispatch_command(
      context(), {"set_autostart", Json::parse(R"({"enabled":true})"), [&](CommandAnswer a) {
                    // The body's boolean as JSON text, without quotes.
                    EXPECT_EQ(a.json, "true");
                    answered = true;
                  }}));
  // Checked without waiting: if the command became a task, the answer might not have come yet.
  EXPECT_TRUE(answered);
  EXPECT_TRUE(call("set_paused", R"({"paused":false})").ok);
  const std::vector<RecordingBodies::Ran> ran = bodies_.ran();
  ASSERT_EQ(ran.size(), 2u);
  // The first record is the inline set_autostart and the second the set_paused task. Their order
  // is fixed because the second call starts only after the first has returned.
  EXPECT_EQ(ran[0].thread, std::this_thread::get_id());
  EXPECT_NE(ran[1].thread, std::this_thread::get_id());
  // An unknown name is left unanswered by the dispatcher.
  EXPECT_FALSE(dispatch_command(context(), {"snapshots", Json::object(),
                                            [](CommandAnswer) { ADD_FAILURE() << "answered"; }}));
}

TEST_F(DispatchTest, SnapshotRepliesWithTheSupervisorsSnapshotInItsKeyOrder) {
  // Gives the snapshot a configured server, so that signedIn and serverUrl have values to check
  // below.
  h_.sign_in(test_config("http://127.0.0.1:1"));
  const CommandAnswer a = call("snapshot", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  // The ordered type keeps the keys as they stand in the text; the plain Json type would sort them
  // by name and hide their order.
  const nlohmann::ordered_json reply = nlohmann::ordered_json::parse(a.json);
  // Writing the parsed value without indentation gives back the same text only if the answer held
  // no extra spaces or line breaks.
  EXPECT_EQ(reply.dump(), a.json) << "compact";
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // Compares the whole list, so a key that is added, removed or moved in the snapshot needs the
  // same change here.
  EXPECT_EQ(keys, (std::vector<std::string>{"signedIn", "serverUrl", "username", "deviceName",
                                            "computerName", "pairs", "paused", "order", "status",
                                            "progress", "version", "stateDir", "update", "avatar",
                                            "accent"}));
  EXPECT_EQ(reply["signedIn"], true);
  EXPECT_EQ(reply["serverUrl"], "http://127.0.0.1:1");
  // Builds the snapshot a second time and compares the texts, which relies on the supervisor's
  // state staying the same since the call.
  EXPECT_EQ(a.json,
            supervisor::compact_text(*supervisor::snapshot_json(h_.supervisor().build_snapshot()))
                .value());
}

// Covers the names that contain a colon, which the command table does not hold. Two are answered
// by the routing itself, and the others are refused with a text that differs from the "not found"
// of an unknown command.
TEST_F(DispatchTest, ShellOperationsAreTheTwoPathOperationsAlone) {
  // The string belongs to GLib and must not be freed.
  const char* home = g_get_home_dir();
  struct Case {
    const char* name;
    const char* args;
    // A std::string and not a char pointer, because the home folder's expected text is built at
    // run time.
    std::string reply;  // JSON text, or "" for a failure
    std::string failure;
  };
  // An absolute part starts the joined path anew, so "a", "/abs", "b" gives "/abs/b". A single
  // part that is not a string fails the whole list.
  const Case cases[] = {
      {"path:resolve", R"({"kind":"home"})", Json(home).dump(), ""},
      {"path:resolve", R"({"kind":"Home"})", "",
       "invalid argument `kind` of command `path:resolve`: unknown variant `Home`, expected one "
       "of `desktop`, `documents`, `downloads`, `pictures`, `music`, `videos`, `home`"},
      {"path:resolve", "{}", "", "command `path:resolve` is missing its argument `kind`"},
      {"path:join", R"({"parts":["/home/u","Documents","Work"]})", R"("/home/u/Documents/Work")",
       ""},
      {"path:join", R"({"parts":["a","/abs","b"]})", R"("/abs/b")", ""},
      {"path:join", R"({"parts":["a",1]})", "",
       "invalid argument `parts` of command `path:join`: expected an array of strings"},
      {"opener:open", R"({"path":"/etc"})", "", "Command opener:open not allowed by ACL"},
      {"path:normalize", R"({"path":"/a/../b"})", "", "Command path:normalize not allowed by ACL"},
      {"event:emit", R"({"event":"snapshot"})", "", "Command event:emit not allowed by ACL"},
      {"shell:open", "{}", "", "Command shell:open not allowed by ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const CommandAnswer a = call(c.name, c.args);
    if (c.failure.empty()) {
      EXPECT_TRUE(a.ok);
      // Compares the raw JSON text, so the quotes around a path belong to the expected value.
      EXPECT_EQ(a.json, c.reply);
    } else {
      EXPECT_EQ(failure_text(a), c.failure);
    }
  }
  // Checked once after all rows: neither the path operations nor the refused names reached a
  // recording body.
  EXPECT_TRUE(bodies_.ran().empty());
}

TEST_F(DispatchTest, UserFoldersComeFromTheXdgUserFolders) {
  // Every kind but home answers its folder or says that there is none.
  for (const char* kind : {"desktop", "documents", "downloads", "pictures", "music", "videos"}) {
    // Passes a built JSON object, since the kind changes with each turn of the loop.
    const CommandAnswer a = call("path:resolve", Json{{"kind", kind}});
    // Both outcomes are accepted because the machine's user settings decide which folders exist. A
    // folder that is given must be an absolute path, and a missing one must be named by its kind,
    // as in "there is no music folder".
    if (a.ok) {
      EXPECT_TRUE(std::filesystem::path(Json::parse(a.json).get<std::string>()).is_absolute());
    } else {
      EXPECT_EQ(failure_text(a), std::string("there is no ") + kind + " folder");
    }
  }
}

}  // namespace
}  // namespace zorv::commands
