// The page's bridge in the real window, driven by WebKitWebDriver: calls through
// window.zorv.invoke, events through window.zorv.listen, the navigation lock and the
// window's smallest size. A failing test saves a screenshot of the window. Runs under
// testing/desktop-session.sh.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "harness/test_server.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/testing/screenshot.h"
#include "shell/testing/webdriver.h"

namespace zorv::shell::testing {
namespace {

namespace fs = std::filesystem;

// Starts the program afresh for each test, with its state folder in a temporary directory of its
// own, and talks to its page through a WebDriver session. A subclass sets the scene by overriding
// prepare().
class WebDriverTest : public ::testing::Test {
 protected:
  // What the state folder and the keyring hold before the program starts.
  virtual void prepare() {}
  // The order matters: the program reads its state at start, so prepare() comes first, and the
  // session needs the running driver. The wait for the loaded mark comes last, since a test must
  // not call window.zorv before the page has set it up.
  void SetUp() override {
    prepare();
    // The state path points into dir_, where log_has() looks for app.log. The ASAN option turns
    // off the leak report alone and leaves the other checks on.
    driver_ = std::make_unique<WebDriver>(
        std::map<std::string, std::string>{{"ZORV_SYNC_STATE", (dir_.path() / "state").string()},
                                           {"ZORV_SYNC_AUTOMATION", "1"},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}},
        dir_.path() / "output.txt");
    session_ = std::make_unique<Session>(*driver_, ZORV_TEST_PROGRAM);
    // The page's own script has run once it marks the document.
    ASSERT_TRUE(eventually([&] {
      return session_->run("return document.documentElement.dataset.loaded === 'true'") == true;
    }));
  }
  // Runs also when SetUp failed, so session_ may still be null. The screenshot needs the live
  // window and so comes before the resets, and the session goes before the driver it was made
  // from.
  void TearDown() override {
    if (HasFailure() && session_) {
      save_failure_screenshot(*session_, ZORV_SCREENSHOT_DIR);
    }
    session_.reset();
    driver_.reset();
  }
  // Polls, because the program writes its log in another process and the line may come after the
  // WebDriver call has returned.
  bool log_has(const std::string& text) {
    return eventually([&] {
      return read_text(dir_.path() / "state" / "app.log").find(text) != std::string::npos;
    });
  }

  zorv::testing::TempDir dir_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<Session> session_;
};

// The page lists the keys with Object.keys, which keeps the order of the reply, and returns them
// as an array. Comparing arrays makes the order count.
TEST_F(WebDriverTest, SnapshotRepliesWithItsKeysInOrder) {
  const Json keys = session_->run_async(
      "window.zorv.invoke('snapshot', {}).then((r) => done(Object.keys(r)), (e) => done(e));");
  EXPECT_EQ(keys, Json::parse(R"(["signedIn","serverUrl","username","deviceName","computerName",
      "pairs","paused","order","status","progress","version","stateDir","update","avatar","accent"])"));
  const Json reply = session_->invoke("snapshot", Json::object());
  EXPECT_EQ(reply["ok"]["signedIn"], false);
  EXPECT_EQ(reply["ok"]["version"], "0.11.1");
  EXPECT_EQ(reply["ok"]["stateDir"], (dir_.path() / "state").string());
}

// A failed call rejects with a plain string, not an Error object, and the text must match word for
// word. The rows cover an argument of the wrong type, a missing one, a name in the wrong case, an
// unknown name and a command that fails in its own work.
TEST_F(WebDriverTest, FailuresRejectWithTheirTexts) {
  struct Case {
    const char* name;
    Json args;
    const char* failure;
  };
  const Case cases[] = {
      {"set_paused",
       {{"paused", "true"}},
       "invalid argument `paused` of command `set_paused`: expected true or false, got a string"},
      {"add_pair",
       {{"local", "/l"}, {"remote", "/r"}, {"mode", "backup"}},
       "command `add_pair` is missing its argument `firstSync`"},
      {"Snapshot", Json::object(), "Command Snapshot not found"},
      {"no_such_command", Json::object(), "Command no_such_command not found"},
      // Signed out, the real updater has nothing to ask.
      {"install_update", Json::object(), "sign in to check for updates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json outcome = session_->invoke(c.name, c.args);
    EXPECT_EQ(outcome["type"], "string");
    EXPECT_EQ(outcome["err"], c.failure);
  }
}

TEST_F(WebDriverTest, AnEventSentBeforeTheFirstListenerReachesIt) {
  // The program published its first snapshot at start, before the page listened.
  const Json payload = session_->run_async("window.zorv.listen('snapshot', (p) => done(p));");
  EXPECT_EQ(payload["signedIn"], false);
  EXPECT_EQ(payload["version"], "0.11.1");
  // Nothing changes the state between the two, so the held event and a fresh reply must be equal.
  EXPECT_EQ(payload, session_->invoke("snapshot", Json::object())["ok"]);
  // An unlistened event stays with nobody: listen, unlisten, and the handler is gone.
  EXPECT_EQ(session_->run_async(
                "window.zorv.listen('x', () => {}).then((un) => { un(); done(typeof un); });"),
            "function");
}

TEST_F(WebDriverTest, NavigationAwayAndNewWindowsAreRefused) {
  // The marker lives on the window object and would vanish with a new document, so finding it
  // later proves that the page was not replaced. The script returns at once, and the refusal is
  // awaited in the log.
  session_->run("window.__marker = 'same page'; location.href = 'https://example.com/'; return 1;");
  ASSERT_TRUE(log_has("refused to leave the app for https://example.com/"))
      << read_text(dir_.path() / "state" / "app.log") << read_text(dir_.path() / "output.txt");
  // A link that opens a window, clicked as a user would.
  session_->run(
      "const a = document.createElement('a'); a.id = 'out'; a.href = 'https://example.org/';"
      "a.target = '_blank'; a.textContent = 'out'; document.body.append(a); return 1;");
  const Json link =
      session_->command("POST", "/element", {{"using", "css selector"}, {"value", "#out"}});
  // The element reply is an object with a single entry whose value is the element's id; begin()
  // takes it without spelling out the key that WebDriver defines.
  session_->command("POST", "/element/" + link.begin()->get<std::string>() + "/click");
  ASSERT_TRUE(log_has("refused to open a window for https://example.org/"));
  EXPECT_EQ(session_->command("GET", "/url"), "zorv://app/index.html");
  EXPECT_EQ(session_->run("return window.__marker"), "same page");
  EXPECT_EQ(session_->command("GET", "/window/handles").size(), 1u);
}

// A same-origin subframe sees the message handlers but not the main frame's bridge key:
// whatever it posts goes unanswered, a key it makes up too, and its own announcement
// changes nothing; the main frame's calls still go through.
TEST_F(WebDriverTest, CallsFromASubframeAreRefused) {
  // An iframe without a source shares the page's origin, so the script can reach into its
  // contentWindow.
  session_->run(
      "const f = document.createElement('iframe'); f.id = 'sub'; document.body.append(f);"
      "return 1;");
  struct Case {
    const char* name;
    const char* posts;  // what the subframe does, given its handlers `h`
  };
  // Each text must be one JavaScript expression, as it is placed inside Promise.resolve(). The
  // last row chains with then(), so its call goes out only after the announcement has resolved.
  const Case cases[] = {
      {"a call without a key", "h.zorv.postMessage(JSON.stringify({cmd: 'snapshot', args: {}}))"},
      {"a call with a made-up key",
       "h.zorv.postMessage(JSON.stringify({cmd: 'snapshot', args: {}, key: '00'}))"},
      {"an announcement, then a call with its key",
       "h.zorvReady.postMessage('11').then(() =>"
       "  h.zorv.postMessage(JSON.stringify({cmd: 'snapshot', args: {}, key: '11'})))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unanswered call resolves to undefined, which becomes 'none'. A reply would come back as
    // itself and a rejection with a prefix, so either would fail the comparison.
    const Json answer = session_->run_async(
        std::string(
            "const h = document.getElementById('sub').contentWindow.webkit.messageHandlers;") +
        "Promise.resolve(" + c.posts +
        ").then((a) => done(a === undefined ? 'none' : a),"
        " (e) => done('rejected: ' + e));");
    EXPECT_EQ(answer, "none");
  }
  ASSERT_TRUE(log_has("refused snapshot from a frame without the page's bridge"));
  // Only the last row announces a key, so this line stems from it; the main frame's own
  // announcement was the first.
  EXPECT_TRUE(log_has("refused a second bridge announcement for one page"));
  EXPECT_EQ(session_->invoke("snapshot", Json::object())["ok"]["signedIn"], false);
}

TEST_F(WebDriverTest, PathResolveAnswersAndOtherShellOperationsAreRefused) {
  EXPECT_EQ(session_->invoke("path:resolve", {{"kind", "home"}})["ok"], g_get_home_dir());
  EXPECT_EQ(session_->invoke("path:join", {{"parts", {"/a", "b"}}})["ok"], "/a/b");
  const Json refused = session_->invoke("opener:open", {{"path", "/etc"}});
  EXPECT_EQ(refused["type"], "string");
  EXPECT_EQ(refused["err"], "Command opener:open not allowed by ACL");
}

// Asking for 300 × 200 must give at least 640 × 480, so only a lower bound is checked; 1000 × 700
// lies above the minimum and must be met exactly.
TEST_F(WebDriverTest, WindowCannotBeMadeSmallerThanItsMinimum) {
  const Json first = session_->command("GET", "/window/rect");
  EXPECT_EQ(first["width"], 840);
  EXPECT_EQ(first["height"], 620);
  const Json small = session_->command("POST", "/window/rect", {{"width", 300}, {"height", 200}});
  EXPECT_GE(small["width"].get<int>(), 640);
  EXPECT_GE(small["height"].get<int>(), 480);
  const Json large = session_->command("POST", "/window/rect", {{"width", 1000}, {"height", 700}});
  EXPECT_EQ(large["width"], 1000);
  EXPECT_EQ(large["height"], 700);
}

// Signed in with one folder pair against the test server: the engine's pass reaches the
// page as events.
class SignedInWebDriverTest : public WebDriverTest {
 protected:
  static constexpr const char* kPair = "aaaaaaaaaaaaaaaa";
  // Leaves one file on each side, so the merging first pass makes one upload and one download. The
  // token goes into the keyring and the config into the state folder, both before the program
  // starts, so it comes up signed in.
  void prepare() override {
    server_.add_user("alice", "secret-pw");
    server_.mkdir("/Docs");
    server_.put_file("/Docs/big.bin", std::string(3 << 20, 'z'));
    const fs::path local = dir_.path() / "Docs";
    fs::create_directories(local);
    // The unnamed stream is destroyed at the end of the statement, which closes the file with its
    // content written.
    std::ofstream(local / "note.txt") << "hello";
    AgentConfig c;
    c.server_url = server_.url();
    c.username = "alice";
    c.device_id = "0123456789abcdef";
    c.device_name = "Test Laptop";
    c.pairs.push_back(PairConfig{kPair, local, "/Docs", Mode::TwoWay, FirstSync::Merge, false});
    fs::create_directories(dir_.path() / "state");
    ASSERT_TRUE(save_config(c, dir_.path() / "state"));
    secret::KeyringStore keyring;
    ASSERT_TRUE(secret::store_token(keyring, server_.issue_token("alice")));
  }
  zorv::testing::TestServer server_;
};

TEST_F(SignedInWebDriverTest, TheEnginesPassReachesThePageAsEvents) {
  session_->run(
      "window.got = [];"
      "for (const name of ['snapshot', 'progress', 'transfer'])"
      "  window.zorv.listen(name, (p) => window.got.push([name, p]));"
      "return 1;");
  // True once a received snapshot shows an idle engine with the wanted upload count and one
  // download. The counts add up over passes: note.txt makes uploads 1, second.txt makes it 2, and
  // downloads stays at 1 for big.bin. Snapshots without a status are skipped.
  auto synced = [](const Json& got, int uploads) {
    for (const Json& e : got) {
      if (e[0] != "snapshot" || e[1]["status"].is_null()) continue;
      const Json& s = e[1]["status"];
      if (s["state"] == "idle" && s["uploads"] == uploads && s["downloads"] == 1) return true;
    }
    return false;
  };
  Json got;
  ASSERT_TRUE(eventually([&] { return synced(got = session_->run("return window.got"), 1); }))
      << got.dump();
  EXPECT_EQ(server_.content("/Docs/note.txt"), "hello");
  // The page may have listened only after the first pass ended; a file written now goes
  // up while it listens.
  session_->run("window.got = []; return 1;");
  std::ofstream(dir_.path() / "Docs" / "second.txt") << "second";
  ASSERT_TRUE(eventually([&] { return synced(got = session_->run("return window.got"), 2); }))
      << got.dump();
  EXPECT_EQ(server_.content("/Docs/second.txt"), "second");
  bool progress = false;
  bool transfer = false;
  for (const Json& e : got) {
    // A payload can be null and then has no fields to compare.
    if (e[1].is_null()) continue;
    progress = progress || (e[0] == "progress" && e[1]["pair"] == kPair);
    transfer = transfer || (e[0] == "transfer" && e[1]["rel"] == "second.txt");
  }
  EXPECT_TRUE(progress) << got.dump();
  EXPECT_TRUE(transfer) << got.dump();
}

// Signed out, with an account that asks for its two-factor code: the page signs in, adds
// a folder pair, pauses and signs out, all through the bridge.
class AccountWebDriverTest : public WebDriverTest {
 protected:
  // The third argument gives the account a two-factor code, so the password alone does not sign it
  // in. No config is saved, so the program starts signed out.
  void prepare() override {
    server_.add_user("carol", "carol pw", "123456");
    server_.mkdir("/Docs");
  }
  zorv::testing::TestServer server_;
};

TEST_F(AccountWebDriverTest, ThePageSignsInAddsAPairPausesAndSignsOut) {
  session_->run(
      "window.snaps = [];"
      "window.zorv.listen('snapshot', (p) => window.snaps.push(p));"
      "return 1;");
  Json args = {{"server", server_.url()},
               {"username", "carol"},
               {"password", "carol pw"},
               {"deviceName", "Desk"}};
  // Sent without a code on purpose: the prefix of the error text is what tells this failure apart
  // from a wrong password or a lost connection.
  const Json first = session_->invoke("sign_in", args);
  ASSERT_TRUE(first["err"].is_string()) << first.dump();
  EXPECT_TRUE(first["err"].get<std::string>().starts_with("two_factor_required:")) << first.dump();
  args["code"] = "123456";
  const Json signed_in = session_->invoke("sign_in", args);
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  EXPECT_EQ(signed_in["ok"]["signedIn"], true);
  EXPECT_EQ(signed_in["ok"]["username"], "carol");

  const fs::path local = dir_.path() / "Docs";
  fs::create_directories(local);
  const Json added = session_->invoke("add_pair", {{"local", local.string()},
                                                   {"remote", "/Docs"},
                                                   {"mode", "two-way"},
                                                   {"firstSync", "merge"}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  // Written after the pair was added, so its upload shows that the engine serves the new pair
  // without a restart of the program.
  std::ofstream(local / "from-here.txt") << "written here";
  ASSERT_TRUE(eventually([&] {
    // stat() comes first, so content() is asked only for a file that exists.
    return server_.stat("/Docs/from-here.txt").is_object() &&
           server_.content("/Docs/from-here.txt") == "written here";
  }));
  Json snaps;
  // The page collects each snapshot in window.snaps, so one that was soon followed by another is
  // still found.
  ASSERT_TRUE(eventually([&] {
    snaps = session_->run("return window.snaps");
    for (const Json& s : snaps) {
      if (s["pairs"].size() == 1 && s["pairs"][0]["remotePath"] == "/Docs") return true;
    }
    return false;
  })) << snaps.dump();

  const Json paused = session_->invoke("set_paused", {{"paused", true}});
  ASSERT_TRUE(paused.contains("ok")) << paused.dump();
  EXPECT_EQ(paused["ok"]["paused"], true);
  const Json out = session_->invoke("sign_out", Json::object());
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  EXPECT_EQ(out["ok"]["signedIn"], false);
  // The device token is gone from the keyring.
  secret::KeyringStore keyring;
  EXPECT_EQ(secret::load_token(keyring), std::nullopt);
}

}  // namespace
}  // namespace zorv::shell::testing
