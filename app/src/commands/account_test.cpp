// sign_in and sign_out through dispatch_command, against the test server, with the real
// keyring (a D-Bus session with gnome-keyring, see app/src/secret/testing/session-bus.sh)
// and the real autostart entry in a temporary folder. Stand-in engines show which
// configuration and token each engine got; one test runs the real engine.
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "api/account.h"
#include "commands/account.h"
#include "commands/dispatch.h"
#include "platform/test_files.h"
#include "secret/keyring_store.h"
#include "shell/linux_plugins.h"
#include "supervisor/testing/harness.h"
#include "supervisor/testing/recording_updater.h"

namespace zorv::commands {
namespace {

using Json = nlohmann::json;
using supervisor::testing::Engines;
using supervisor::testing::eventually;
using supervisor::testing::RecordingUpdater;
using supervisor::testing::SupervisorHarness;
using supervisor::testing::test_config;
namespace fs = std::filesystem;
using zorv::testing::read_file;
using zorv::testing::write_file;

// Gives 0 when the file can't be read, which is why the caller first asserts a non-zero value. Two
// equal inode numbers mean the path still names the same file, not a new one written with the same
// name.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The keyring, refusing writes when told to: the one failure a test can't make it give.
class Keyring : public secret::SecretStore {
 public:
  Result<std::optional<std::string>> read() override { return real_.read(); }
  // A refusal comes before the real keyring is touched, so whatever was stored stays stored. Reads
  // and removals still go through while writes are refused.
  Result<void> write(std::string_view secret) override {
    if (refuse_writes) return fail("the keyring is locked");
    return real_.write(secret);
  }
  Result<bool> remove() override { return real_.remove(); }
  // A failed read and an empty keyring both come back as nothing, so comparing with a token also
  // proves that the read worked.
  std::optional<std::string> stored() { return real_.read().value_or(std::nullopt); }
  // Atomic because the test's thread sets it while adopt_account stores the token on the runtime's
  // blocking pool.
  std::atomic<bool> refuse_writes{false};

 private:
  secret::KeyringStore real_;
};

// Fills the AppHandle slots that neither sign_in nor sign_out uses. Each open answers with a
// failure, and pick_folder drops its callback without calling it.
class Unused : public shell::Opener, public shell::FolderDialog {
 public:
  Result<void> open_path(const fs::path&) override { return fail("not here"); }
  Result<void> open_link(std::string_view) override { return fail("not here"); }
  Result<void> reveal(const fs::path&) override { return fail("not here"); }
  void pick_folder(std::string, Done) override {}
};

// Gives the commands the two services a sign-in reaches through the app: start at login and the
// updater. The updater is never null here, so adopt_account takes its update-check branch and the
// recorder shows whether it got that far. The StartAtLogin is held by reference and must outlive
// this object.
class TestApp : public AppHandle {
 public:
  explicit TestApp(shell::StartAtLogin& start) : start_(start) {}
  void show_main_window() override {}
  shell::Opener& opener() override { return unused_; }
  shell::StartAtLogin& start_at_login() override { return start_; }
  shell::FolderDialog& folder_dialog() override { return unused_; }
  supervisor::Updater* updater() override { return &updater_; }
  RecordingUpdater updater_;

 private:
  shell::StartAtLogin& start_;
  Unused unused_;
};

class AccountTest : public ::testing::Test {
 protected:
  // The keyring is the session's real one and outlives a single test, so a token left by the test
  // before is removed first. Otherwise a start without a configuration of its own could still find
  // a token.
  explicit AccountTest(Engines engines = Engines::Fake) : h_(engines, &keyring_) {
    (void)keyring_.remove();
    // Both servers know the same names and passwords, so a test can change the server alone or the
    // user alone and see that either one makes another account.
    for (zorv::testing::TestServer* s : {&server_, &other_}) {
      s->call("POST", "/_test/users",
              Json{{"username", "alice"}, {"password", "alice-pw"}, {"accent", "green"}}.dump());
      s->call("POST", "/_test/users",
              Json{{"username", "bob"}, {"password", "bob-pw"}, {"accent", "pink"}}.dump());
    }
    // The blanks around carol's password are part of it: a sign-in that trimmed the password would
    // be refused. Her third value is the two-factor code that her login must carry.
    server_.add_user("carol", "  carol pw ", "123456");
    server_.set_avatar("alice", "a1", "alice's face");
  }

  // alice signed in on server_ with a pair, her engine running and her profile shown.
  void sign_in_alice() {
    // The configuration and the token are put in place before the supervisor starts, so no login
    // command runs. That leaves the updater's record empty and the autostart entry absent, and
    // later checks rely on both.
    PairConfig pair;
    pair.id = "00000000000000aa";
    pair.local_path = folders_.path() / "Work";
    pair.remote_path = "/Work";
    AgentConfig config = test_config(server_.url(), {pair});
    // Paused and Newest differ from what a new configuration gets (not paused, order Path), so a
    // later check can tell a cloned configuration from a fresh one.
    config.paused = true;
    config.order = TransferOrder::Newest;
    h_.write_config(config);
    alice_token_ = server_.issue_token("alice");
    ASSERT_TRUE(keyring_.write(alice_token_));
    h_.supervisor().start_supervisor();
    // The profile's snapshot is the last one the start publishes.
    ASSERT_TRUE(h_.shell().wait_for([](const auto& events) {
      // Waiting for the avatar lets the start finish publishing. A snapshot that came later would
      // change the event count that a test records right after this helper.
      for (const auto& e : events) {
        if (e.name == "snapshot" && Json::parse(e.payload)["avatar"].is_string()) return true;
      }
      return false;
    }));
  }

  // Runs a command as the window would and blocks until its answer. The promise is shared because
  // get() may return while set_value is still finishing on another thread; the callback's own
  // reference keeps it alive until then.
  CommandAnswer call(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    std::future<CommandAnswer> answer = promise->get_future();
    // Being dispatched says nothing about success: a sign_in without its password is also accepted
    // here and gets its failure through the callback.
    EXPECT_TRUE(dispatch_command(
        {&h_.supervisor(), &app_, &h_.rt(), &bodies_},
        {name, args, [promise](CommandAnswer a) { promise->set_value(std::move(a)); }}));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    return answer.get();
  }
  // A failed command answers with a JSON string, which is unwrapped to the bare text. An answer
  // that succeeded is reported and gives "", so no reply object is parsed as a string.
  static std::string failure_text(const CommandAnswer& a) {
    EXPECT_FALSE(a.ok) << a.json;
    return a.ok ? "" : Json::parse(a.json).get<std::string>();
  }
  // Leaves "code" out, as a first attempt does; the two-factor cases add it to a copy.
  static Json sign_in_args(const std::string& server, const std::string& user,
                           const std::string& password, const std::string& device = "Desk") {
    return {{"server", server}, {"username", user}, {"password", password}, {"deviceName", device}};
  }
  Json reply_of(const CommandAnswer& a) {
    EXPECT_TRUE(a.ok) << a.json;
    return a.ok ? Json::parse(a.json) : Json();
  }
  fs::path state(const std::string& name) { return h_.state_dir() / name; }
  void write_state_files() {
    // Each file holds its own name, so a file put back under another file's name is noticed, not
    // only one that is gone.
    for (const char* name : supervisor::kEngineStateFiles) write_file(state(name), name);
  }
  // The four state files still there, each with what write_state_files gave it.
  bool state_files_intact() {
    for (const char* name : supervisor::kEngineStateFiles) {
      if (read_file(state(name)) != name) return false;
    }
    return true;
  }
  // Sorted because a directory is listed in no fixed order. Comparing the whole list also catches
  // leftovers, such as a ".removing" or ".tmp" name.
  std::vector<std::string> names_in_state_dir() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(h_.state_dir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  zorv::testing::TestServer server_;
  zorv::testing::TestServer other_;
  zorv::testing::TempDir folders_;
  Keyring keyring_;
  // Declared after keyring_, whose address it takes, and after the servers and folders, so it is
  // destroyed before them. app_ follows start_ for the same reason, and start_ follows folders_,
  // whose path it uses.
  SupervisorHarness h_;
  // The configuration folder lies in the temporary folder, so turning start at login on writes
  // there and not into the real user's autostart folder.
  shell::XdgStartAtLogin start_{folders_.path() / "config", "/opt/zorv/zorv-sync"};
  fs::path autostart_ = folders_.path() / "config" / "autostart" / "io.travolix.zorv.sync.desktop";
  TestApp app_{start_};
  CommandBodies bodies_;
  std::string alice_token_;
};

TEST(ServerAddressTest, WhatTheUserTypedBecomesTheAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"files.example.com", "https://files.example.com"},
      {"  files.example.com//  ", "https://files.example.com"},
      {"http://files.example.com/", "http://files.example.com"},
      {"https://files.example.com:8443/zorv/", "https://files.example.com:8443/zorv"},
      {"HTTP://files.example.com", "https://HTTP://files.example.com"},
      {"\u3000files.example.com\u00a0", "https://files.example.com"},
  };
  for (const auto& [typed, address] : cases) {
    EXPECT_EQ(normalize_server_address(typed).value(), address) << typed;
  }
  for (const char* blank : {"", "   ", " // ", "/"}) {
    EXPECT_EQ(normalize_server_address(blank).error().message(), "Enter your Zorv server's address")
        << blank;
  }
}

// Each case ends before adopt_account, the first place where a sign-in stops the engine or writes
// anything, so the account on disk, in the keyring and in memory must be exactly what it was.
TEST_F(AccountTest, AFailedLoginChangesNothing) {
  sign_in_alice();
  const std::string config = read_file(state("config.json"));
  // Recorded because a stop followed by a restart would leave the same files and token behind;
  // only the generation number would show it.
  const uint64_t generation = h_.generation();
  const size_t events = h_.shell().event_count();
  struct Case {
    Json args;
    Json fault;  // null: none
    std::string failure;
  };
  const std::string url = server_.url();
  // Also the answer to a 200 whose body is "{}": that is no HTTP error, and sign_in_error_text
  // gives every failure of another kind this sentence.
  const std::string unreachable = "Can't reach " + url + ". Check the address and your connection.";
  const Json two_factor = sign_in_args(url, "carol", "  carol pw ");
  auto with_code = [&](const char* code) {
    Json args = two_factor;
    args["code"] = code;
    return args;
  };
  // A code of blanks is trimmed to nothing and not sent, so the server asks for one again. The 503
  // has neither a known code nor status 401, so the server's own message is shown. A token that is
  // absent and one that is null both count as none. The last case lacks an argument and fails
  // before the body of sign_in runs.
  const Case cases[] = {
      {sign_in_args(" // ", "alice", "alice-pw"), nullptr, "Enter your Zorv server's address"},
      {sign_in_args(url, "alice", "wrong"), nullptr, "Wrong username or password"},
      {sign_in_args(url, "alice", " alice-pw"), nullptr, "Wrong username or password"},
      {two_factor, nullptr, "two_factor_required: Enter the code from your authenticator app"},
      {with_code("  "), nullptr, "two_factor_required: Enter the code from your authenticator app"},
      {with_code("654321"), nullptr,
       "That code is wrong. Use the newest code from your app, or a recovery code."},
      {sign_in_args("http://127.0.0.1:1", "alice", "alice-pw"), nullptr,
       "Can't reach http://127.0.0.1:1. Check the address and your connection."},
      {sign_in_args(url, "alice", "alice-pw"),
       {{"path", "/api/v1/auth/login"},
        {"status", 503},
        {"body", R"({"error":{"code":"maintenance","message":"back in five minutes"}})"}},
       "back in five minutes"},
      {sign_in_args(url, "alice", "alice-pw"),
       {{"path", "/api/v1/auth/login"}, {"status", 200}, {"body", "{}"}},
       unreachable},
      {sign_in_args(url, "alice", "alice-pw"),
       {{"path", "/api/v1/auth/login"},
        {"status", 200},
        {"body", R"({"user":{"id":1,"username":"alice"}})"}},
       "the server didn't return a device token (is it up to date?)"},
      {sign_in_args(url, "alice", "alice-pw"),
       {{"path", "/api/v1/auth/login"},
        {"status", 200},
        {"body", R"({"user":{"id":1,"username":"alice"},"token":null})"}},
       "the server didn't return a device token (is it up to date?)"},
      {Json{{"server", url}, {"username", "alice"}, {"deviceName", "Desk"}}, nullptr,
       "command `sign_in` is missing its argument `password`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    if (!c.fault.is_null()) server_.add_fault(c.fault);
    EXPECT_EQ(failure_text(call("sign_in", c.args)), c.failure);
    // Cleared inside the loop, so that the fault of one case can't answer the login of the next.
    server_.clear_faults();
    EXPECT_EQ(read_file(state("config.json")), config);
    EXPECT_EQ(keyring_.stored(), alice_token_);
    EXPECT_EQ(h_.generation(), generation);
    EXPECT_TRUE(h_.engine_handle());
    // On this path a snapshot is published only after an account is adopted, so a single extra
    // event would mean the sign-in went too far.
    EXPECT_EQ(h_.shell().event_count(), events);
    // The supervisor keeps its own copy of the token apart from the keyring, so both are compared.
    EXPECT_EQ(h_.supervisor().session()->token, alice_token_);
  }
  // The update check is the last step of an adoption; an empty record means that no case reached
  // it.
  EXPECT_TRUE(app_.updater_.checks().empty());
}

// There is no configuration at the start, so adopt_account treats this as a first sign-in: a new
// configuration, start at login turned on, and the engine started for the first time.
TEST_F(AccountTest, AFirstSignInStoresTheTokenAndTheConfigurationAndStartsSyncing) {
  h_.supervisor().start_supervisor();
  const Json reply = reply_of(call("sign_in", {{"server", "  " + server_.url() + "//  "},
                                               {"username", "  carol\t"},
                                               {"password", "  carol pw "},
                                               {"deviceName", "  "},
                                               {"code", " 123456\n"}}));
  // Keys in byte order, the code trimmed, the password as typed, the default device name.
  const std::vector<zorv::testing::RecordedRequest> logins =
      server_.requests_to("/api/v1/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, R"({"client":"device","code":"123456","deviceName":"Build Box",)"
                            R"("password":"  carol pw ","username":"carol"})");
  // The client for the login is built without a token; only the answer brings one.
  EXPECT_EQ(logins[0].auth, "none");
  EXPECT_EQ(reply["signedIn"], true);
  EXPECT_EQ(reply["serverUrl"], server_.url());
  EXPECT_EQ(reply["username"], "carol");
  EXPECT_EQ(reply["deviceName"], "Build Box");

  const AgentConfig config = load_config(h_.state_dir()).value();
  EXPECT_EQ(config.server_url, server_.url());
  EXPECT_EQ(config.username, "carol");
  EXPECT_EQ(config.device_id.size(), 16u);
  EXPECT_TRUE(config.pairs.empty());
  EXPECT_EQ(config.order, TransferOrder::Path);
  // The keyring holds a token the server takes as carol's; config.json never holds it.
  const std::optional<std::string> token = keyring_.stored();
  // An assertion and not an expectation, because the lines below dereference the token.
  ASSERT_TRUE(token);
  EXPECT_EQ(read_file(state("config.json")).find(*token), std::string::npos);
  EXPECT_EQ(h_.log().text().find(*token), std::string::npos);
  const std::vector<supervisor::EngineStart> starts = h_.fakes().starts();
  // Exactly one start: the supervisor began with no account and started no engine, so this one
  // belongs to the sign-in.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].config.username, "carol");
  EXPECT_EQ(starts[0].token, *token);
  EXPECT_EQ(read_file(autostart_), start_.entry_text());
  EXPECT_TRUE(h_.shell().wait_for([](const auto& events) {
    for (const auto& e : events) {
      if (e.name == "snapshot" && Json::parse(e.payload)["signedIn"] == true) return true;
    }
    return false;
  }));
  // The single false is the argument adopt_account passes to check_for_update; a second entry
  // would mean the check ran twice.
  EXPECT_EQ(app_.updater_.checks(), std::vector<bool>{false});
  // The profile comes with the sign-in.
  EXPECT_TRUE(eventually([&] { return !server_.requests_to("/api/v1/me").empty(); }));
}

// Covers both sides of the "same" test in adopt_account, which compares the server address and the
// user name. Equal on both clones the old configuration and leaves the state files alone; a
// difference in either starts anew.
TEST_F(AccountTest, TheSameAccountKeepsItsStateAndAnotherStartsAfresh) {
  sign_in_alice();
  write_state_files();
  const AgentConfig before = load_config(h_.state_dir()).value();
  // The blanks around the name are trimmed before the comparison, so " alice " is still the
  // configured alice.
  const Json kept = reply_of(call("sign_in", sign_in_args(server_.url(), " alice ", "alice-pw")));
  AgentConfig after = load_config(h_.state_dir()).value();
  EXPECT_EQ(after.device_id, before.device_id);
  EXPECT_EQ(after.pairs, before.pairs);
  EXPECT_TRUE(after.paused);
  EXPECT_EQ(after.order, TransferOrder::Newest);
  // The device name is the one field taken from the sign-in even when the configuration is cloned.
  EXPECT_EQ(after.device_name, "Desk");
  EXPECT_EQ(kept["pairs"].size(), 1u);
  EXPECT_TRUE(state_files_intact());
  EXPECT_FALSE(fs::exists(autostart_));  // not a first sign-in
  EXPECT_EQ(h_.fakes().starts().back().config.device_id, before.device_id);

  // Another user: the state files go, the device id is new, there are no pairs, and the
  // profile shown is never alice's.
  const size_t events = h_.shell().event_count();
  const Json bob = reply_of(call("sign_in", sign_in_args(server_.url(), "bob", "bob-pw")));
  after = load_config(h_.state_dir()).value();
  EXPECT_EQ(after.username, "bob");
  EXPECT_NE(after.device_id, before.device_id);
  EXPECT_TRUE(after.pairs.empty());
  EXPECT_FALSE(after.paused);
  // The previous configuration was readable, so the moved state files were deleted and not kept
  // under ".old-" names. Nothing is left of them, nor of a temporary config.json.
  EXPECT_EQ(names_in_state_dir(), (std::vector<std::string>{"config.json"}));
  EXPECT_TRUE(bob["avatar"].is_null());
  // Not compared with null: the profile is fetched in the background after the adoption, so bob's
  // own accent may already be in the reply.
  EXPECT_NE(bob["accent"], "green");
  EXPECT_TRUE(eventually([&] { return h_.supervisor().build_snapshot().accent == "pink"; }));
  const std::vector<supervisor::testing::RecordedEvent> recorded = h_.shell().events();
  // Looks at each event since just before bob's sign-in, because a wrong picture shown for a
  // moment would be missing from the final snapshot. It holds because clear_profile runs before
  // the new account is first published.
  for (size_t i = events; i < recorded.size(); ++i) {
    const Json snap = Json::parse(recorded[i].payload);
    EXPECT_TRUE(snap["avatar"].is_null()) << recorded[i].payload;
    EXPECT_NE(snap["accent"], "green") << recorded[i].payload;
  }

  // Another server with the same user name counts as another account too.
  write_state_files();
  reply_of(call("sign_in", sign_in_args(other_.url(), "bob", "bob-pw")));
  EXPECT_EQ(names_in_state_dir(), (std::vector<std::string>{"config.json"}));
  EXPECT_EQ(h_.fakes().starts().back().config.server_url, other_.url());
}

// Signing out removes what lets the program act for the user (token, pending update, running
// engine, profile) but leaves config.json, so that a later sign-in to the same account finds its
// pairs again.
TEST_F(AccountTest, SignOutRevokesAndForgetsTheTokenAndKeepsTheConfiguration) {
  sign_in_alice();
  // An update found for this account: it carries the server's address and the token.
  h_.run([this] {
    return h_.supervisor().store_pending_update(supervisor::testing::update_of("0.12.0"));
  });
  const std::string config = read_file(state("config.json"));
  const Json reply = reply_of(call("sign_out", Json::object()));
  EXPECT_FALSE(h_.run([this] { return h_.supervisor().take_pending_update(); }));
  EXPECT_EQ(reply["signedIn"], false);
  EXPECT_TRUE(reply["status"].is_null());
  EXPECT_TRUE(reply["avatar"].is_null());
  EXPECT_TRUE(reply["accent"].is_null());
  // The name and pairs still come from the configuration in memory, which sign_out does not clear.
  EXPECT_EQ(reply["username"], "alice");
  EXPECT_EQ(reply["pairs"].size(), 1u);
  const std::vector<zorv::testing::RecordedRequest> logouts =
      server_.requests_to("/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  // The server recognised the bearer as alice, so the token was sent while it was still valid,
  // before it was deleted from the keyring.
  EXPECT_EQ(logouts[0].auth, "bearer:alice");
  EXPECT_EQ(logouts[0].query, "");
  // The server no longer takes the token.
  Result<api::ApiClient> client =
      api::new_api_client(server_.url(), alice_token_, h_.supervisor().api_options());
  ASSERT_TRUE(client);
  Result<api::UserInfo> me = h_.run([&] { return api::get_me(*client); });
  ASSERT_FALSE(me);
  EXPECT_TRUE(api::is_status(me.error(), 401));
  EXPECT_EQ(keyring_.stored(), std::nullopt);
  EXPECT_FALSE(h_.engine_handle());
  EXPECT_TRUE(h_.fakes().wait_for([&] { return h_.fakes().live() == 0; }));
  EXPECT_EQ(read_file(state("config.json")), config);
  EXPECT_FALSE(h_.supervisor().build_snapshot().signed_in);

  // Signed out already: nothing is sent, the answer is the snapshot.
  EXPECT_EQ(reply_of(call("sign_out", Json::object()))["signedIn"], false);
  // The first sign-out took the token out of the supervisor, so the second has no session to
  // revoke and the count stays at one.
  EXPECT_EQ(server_.requests_to("/api/v1/auth/logout").size(), 1u);

  // Signing in again keeps the pairs and does not turn start at login on; a server that
  // refuses the logout costs a warning only.
  EXPECT_EQ(
      reply_of(call("sign_in", sign_in_args(server_.url(), "alice", "alice-pw")))["pairs"].size(),
      1u);
  // A configuration was there, so this was no first sign-in and the user's choice about start at
  // login is left alone.
  EXPECT_FALSE(fs::exists(autostart_));
  server_.add_fault({{"path", "/api/v1/auth/logout"},
                     {"status", 500},
                     {"body", R"({"error":{"code":"oops","message":"the database is down"}})"}});
  EXPECT_EQ(reply_of(call("sign_out", Json::object()))["signedIn"], false);
  EXPECT_EQ(keyring_.stored(), std::nullopt);
  // The refusal is logged and goes no further: the keyring was emptied all the same, as the line
  // above shows.
  EXPECT_NE(
      h_.log().text().find(" WARN couldn't revoke the token on the server: the database is down"),
      std::string::npos)
      << h_.log().text();
}

// From the engine's stop on, every failure of a sign-in puts the previous account back:
// config.json, the keyring's token, the state files, and its engine running again.
TEST_F(AccountTest, ASignInThatFailsAfterTheLoginLeavesThePreviousAccount) {
  sign_in_alice();
  write_state_files();
  const std::string config = read_file(state("config.json"));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Json args;
    std::string failure_prefix;
  };
  // The faults strike one step later each time: saving config.json, storing the token, moving the
  // state files. Two of them plant a folder with a file in it where a plain file has to go, so the
  // write or rename fails. In the last case config.json and the keyring already hold bob's data
  // when it fails, so both must be restored along with the files moved so far.
  const Case cases[] = {
      {"config.json can't be written", [&] { write_file(state("config.json.tmp") / "x", ""); },
       sign_in_args(other_.url(), "bob", "bob-pw"), "Is a directory"},
      {"the keyring refuses the token", [&] { keyring_.refuse_writes = true; },
       sign_in_args(other_.url(), "bob", "bob-pw"),
       "can't store the sign-in token in the keyring: the keyring is locked"},
      {"a state file can't be moved away",
       [&] { write_file(state("status.json.removing") / "x", ""); },
       sign_in_args(server_.url(), "bob", "bob-pw"),
       "can't remove the previous account's sync state: status.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Taken after the fault is arranged and just before the call, so that a higher number
    // afterwards can come only from this sign-in's restart.
    const uint64_t generation = h_.generation();
    const std::string failure = failure_text(call("sign_in", c.args));
    // Searched for and not compared whole, since the system's own error text may stand around it.
    EXPECT_NE(failure.find(c.failure_prefix), std::string::npos) << failure;
    // Each fault is lifted before the next round; one left in place would make the later cases
    // fail at the earlier step.
    keyring_.refuse_writes = false;
    fs::remove_all(state("config.json.tmp"));
    fs::remove_all(state("status.json.removing"));
    EXPECT_EQ(read_file(state("config.json")), config);
    EXPECT_EQ(keyring_.stored(), alice_token_);
    EXPECT_TRUE(state_files_intact());
    // The previous account's engine runs again, with its own configuration and token.
    EXPECT_GT(h_.generation(), generation);
    ASSERT_TRUE(h_.engine_handle());
    const supervisor::EngineStart last = h_.fakes().starts().back();
    EXPECT_EQ(last.config.server_url, server_.url());
    EXPECT_EQ(last.config.username, "alice");
    EXPECT_EQ(last.token, alice_token_);
    EXPECT_EQ(h_.supervisor().build_snapshot().username, "alice");
    // The profile is cleared only once the new account is adopted, so a failure before that leaves
    // alice's colours in place.
    EXPECT_EQ(h_.supervisor().build_snapshot().accent, "green");
  }
  EXPECT_TRUE(app_.updater_.checks().empty());
}

// A token the server issued but the keyring would not keep could never be revoked
// later: it is logged out on the server before the sign-in fails.
TEST_F(AccountTest, ATokenThatCantBeStoredIsRevokedBeforeTheFailureIsShown) {
  sign_in_alice();
  keyring_.refuse_writes = true;
  const std::string failure =
      failure_text(call("sign_in", sign_in_args(other_.url(), "bob", "bob-pw")));
  keyring_.refuse_writes = false;
  EXPECT_NE(failure.find("can't store the sign-in token in the keyring"), std::string::npos)
      << failure;
  // Asked of the other server, since that one issued the token. It must be logged out there as
  // bob; using alice's token would end the account that is being restored.
  const std::vector<zorv::testing::RecordedRequest> logouts =
      other_.requests_to("/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].auth, "bearer:bob");
  EXPECT_EQ(keyring_.stored(), alice_token_);
}

// A config.json damaged from outside: moved aside whole, said in the log and on the
// sign-in screen; the sign-in that follows keeps the old state.db under a name of its own.
TEST_F(AccountTest, ADamagedConfigJsonIsKeptAndTheNextSignInKeepsTheOldState) {
  sign_in_alice();
  // The first supervisor's engine is stopped before a second supervisor opens the same state
  // folder.
  h_.run([&] { return h_.supervisor().shut_down_engine(); });
  write_state_files();
  const std::string whole = read_file(state("config.json"));
  // Half of a JSON object can't be parsed, so loading fails while the file still holds something
  // worth keeping.
  const std::string cut = whole.substr(0, whole.size() / 2);
  write_file(state("config.json"), cut);

  // Shares the folder and the keyring with the first harness, so alice's token is still there; it
  // is the lost configuration alone that makes her signed out.
  SupervisorHarness again(Engines::Fake, &keyring_, "",
                          [&](supervisor::SupervisorOptions& o) { o.state_dir = h_.state_dir(); });
  again.supervisor().start_supervisor();
  const supervisor::AppSnapshot snap = again.supervisor().build_snapshot();
  EXPECT_FALSE(snap.signed_in);
  EXPECT_FALSE(fs::exists(state("config.json")));
  std::string aside;
  for (const std::string& name : names_in_state_dir()) {
    if (name.starts_with("config.json.damaged-")) aside = name;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_file(state(aside)), cut);
  ASSERT_TRUE(snap.status);
  EXPECT_TRUE(snap.status->signed_out);
  EXPECT_NE(snap.status->detail.find(aside), std::string::npos) << snap.status->detail;
  EXPECT_NE(snap.status->detail.find("couldn't be read"), std::string::npos);
  const std::string log = again.log().text();
  EXPECT_NE(log.find("ERROR config.json can't be read ("), std::string::npos) << log;
  EXPECT_NE(log.find("damaged from outside"), std::string::npos) << log;
  EXPECT_NE(log.find(aside), std::string::npos) << log;

  // Dispatched by hand because call() is tied to h_, and this sign-in has to go to the second
  // supervisor.
  CommandBodies bodies;
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  std::future<CommandAnswer> answer = promise->get_future();
  ASSERT_TRUE(dispatch_command({&again.supervisor(), &app_, &again.rt(), &bodies},
                               {"sign_in", sign_in_args(server_.url(), "alice", "alice-pw"),
                                [promise](CommandAnswer a) { promise->set_value(std::move(a)); }}));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const CommandAnswer signed_in = answer.get();
  ASSERT_TRUE(signed_in.ok) << signed_in.json;
  // Nothing that was there is gone: each state file is kept beside the fresh start.
  for (const char* name : supervisor::kEngineStateFiles) {
    // With no previous configuration even alice counts as a first sign-in, so the files are kept.
    // "state.db" goes to "state.db.removing", then gets an ".old-" ending, and at last loses the
    // ".removing" part.
    std::string kept;
    for (const std::string& n : names_in_state_dir()) {
      if (n.starts_with(std::string(name) + ".old-")) kept = n;
    }
    ASSERT_FALSE(kept.empty()) << name;
    EXPECT_EQ(read_file(state(kept)), name);
  }
  EXPECT_TRUE(load_config(h_.state_dir()).value().pairs.empty());
  // The notice about the damaged file was the stopped status, which an adoption resets.
  EXPECT_FALSE(again.supervisor().build_snapshot().status.has_value());
  again.run([&] { return again.supervisor().shut_down_engine(); });
}

// Quitting cancels a sign-in whose login is slow: the stop is bounded, the request aborted.
TEST_F(AccountTest, QuitCancelsASignInWaitingForItsLogin) {
  sign_in_alice();
  // An answer that would take minutes to arrive, a byte at a time.
  server_.add_fault({{"path", "/api/v1/auth/login"},
                     {"status", 200},
                     {"body", R"({"user":{"id":2,"username":"bob"},"token":"never-kept"})" +
                                  std::string(400, ' ')},
                     {"slowChunk", 1},
                     {"slowIntervalMs", 500}});
  // Not call(), which would block until the answer; the test has to quit while the command is
  // still waiting.
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  std::future<CommandAnswer> answer = promise->get_future();
  ASSERT_TRUE(dispatch_command({&h_.supervisor(), &app_, &h_.rt(), &bodies_},
                               {"sign_in", sign_in_args(server_.url(), "bob", "bob-pw"),
                                [promise](CommandAnswer a) { promise->set_value(std::move(a)); }}));
  // Quitting has to hit a login the server is already answering. Sooner, the request might never
  // have been sent and there would be nothing to abort.
  ASSERT_TRUE(eventually([&] {
    const auto logins = server_.requests_to("/api/v1/auth/login");
    return !logins.empty() && logins.back().ended == "open";
  }));
  // The shut-down finishes while the server still holds the login.
  h_.run([&] { return h_.supervisor().shut_down_engine(); });
  // The padding alone takes 400 × 0.5 s = 200 s to arrive, so an answer within 20 s can't come
  // from the finished login.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(failure_text(answer.get()), "Zorv Sync is quitting");
  EXPECT_FALSE(h_.engine_handle());
  EXPECT_EQ(server_.wait_until_ended("/api/v1/auth/login").ended, "aborted");
  // The login never completed, so adopt_account was not reached and the keyring was not written.
  EXPECT_EQ(keyring_.stored(), alice_token_);
}

class RealEngineAccountTest : public AccountTest {
 protected:
  RealEngineAccountTest() : AccountTest(Engines::Real) {}
};

// The real engine: after a failed config.json write and then a failed token store on a
// new server, the previous engine runs again, online, over the same state.db.
TEST_F(RealEngineAccountTest, TheOldEngineRunsAgainOverItsStateDb) {
  sign_in_alice();
  // Waits until the engine is online before any fault, so that the same state can be looked for
  // after each restart.
  ASSERT_TRUE(eventually([&] {
    std::optional<engine::EngineHandle> e = h_.engine_handle();
    return e && e->status_rx.get().online;
  }));
  const ino_t db = inode_of(state("state.db"));
  ASSERT_NE(db, 0u);
  // The faults run in order and build on each other: the second removes the first one's folder, so
  // that config.json is saved this time and the token store is what fails.
  const std::function<void()> faults[] = {
      [&] { write_file(state("config.json.tmp") / "x", ""); },
      [&] {
        fs::remove_all(state("config.json.tmp"));
        keyring_.refuse_writes = true;
      },
  };
  for (const auto& arrange : faults) {
    arrange();
    const uint64_t generation = h_.generation();
    EXPECT_FALSE(call("sign_in", sign_in_args(other_.url(), "bob", "bob-pw")).ok);
    EXPECT_GT(h_.generation(), generation);
    EXPECT_TRUE(eventually([&] {
      std::optional<engine::EngineHandle> e = h_.engine_handle();
      return e && e->status_rx.get().online;
    }));
    // Both failures come before the state files are moved, so the restarted engine must have the
    // very same state.db and not one it created anew.
    EXPECT_EQ(inode_of(state("state.db")), db);
    // In the second round config.json already named the other server when the token was refused,
    // so this shows that it was written back.
    EXPECT_EQ(load_config(h_.state_dir()).value().server_url, server_.url());
  }
  EXPECT_EQ(keyring_.stored(), alice_token_);
  h_.run([&] { return h_.supervisor().shut_down_engine(); });
}

}  // namespace
}  // namespace zorv::commands
