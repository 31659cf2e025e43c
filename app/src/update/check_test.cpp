// Update checks against the test server with the real supervisor and stand-in engines:
// the check's request, its outcomes in the update state and the pending slot, the
// announcements, the periodic rounds on a manual clock, and the check command's body.
#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "commands/bodies.h"
#include "update/updater_test_support.h"

namespace zorv::update::testing {
namespace {

using supervisor::testing::eventually;
using supervisor::testing::Shown;

const std::string kEndpoint = "/api/v1/sync/app/update";

// The periodic task, cancelled when this goes: it never ends by itself.
class PeriodicRun {
 public:
  // Starts the loop at once. The updater is held by reference, so it must be declared before this
  // object and thereby destroyed after it. The strand is shared by the coroutine and the
  // cancellation, because a cancellation signal may not be used from two threads at a time.
  PeriodicRun(runtime::Runtime& rt, ShellUpdater& updater) : strand_(rt.make_strand()) {
    done_ = runtime::asio::co_spawn(
        strand_, [&updater] { return updater.run_update_checks(); },
        runtime::asio::bind_cancellation_slot(signal_.slot(), runtime::asio::use_future));
  }
  // Posts the cancellation to the coroutine's own strand, then blocks until the coroutine has
  // ended, so that neither the signal nor the updater goes away under it.
  ~PeriodicRun() {
    runtime::asio::post(strand_,
                        [this] { signal_.emit(runtime::asio::cancellation_type::terminal); });
    // A cancelled wait comes out of get() as an exception. It has to be caught here, since one
    // leaving a destructor would end the program.
    try {
      done_.get();
    } catch (const std::exception&) {  // the cancellation
    }
  }

 private:
  runtime::Executor strand_;
  runtime::asio::cancellation_signal signal_;
  std::future<void> done_;
};

// An application that has only its updater.
class UpdaterApp final : public commands::AppHandle,
                         shell::Opener,
                         shell::StartAtLogin,
                         shell::FolderDialog {
 public:
  explicit UpdaterApp(supervisor::Updater* u) : u_(u) {}
  void show_main_window() override {}
  shell::Opener& opener() override { return *this; }
  shell::StartAtLogin& start_at_login() override { return *this; }
  shell::FolderDialog& folder_dialog() override { return *this; }
  supervisor::Updater* updater() override { return u_; }

 private:
  // The check command needs none of these services. They answer with an error, so a body that
  // called one would show it in its reply instead of touching the desktop.
  Result<void> open_path(const std::filesystem::path&) override { return fail("no"); }
  Result<void> open_link(std::string_view) override { return fail("no"); }
  Result<void> reveal(const std::filesystem::path&) override { return fail("no"); }
  Result<bool> is_enabled() override { return fail("no"); }
  Result<void> enable() override { return fail("no"); }
  Result<void> disable() override { return fail("no"); }
  // Drops the callback without calling it; code that waits for a chosen folder would wait for
  // ever.
  void pick_folder(std::string, Done) override {}
  supervisor::Updater* u_;
};

class CheckTest : public UpdaterFixture {
 protected:
  // With a session in place, build_updater gets past its first test and has a server address and a
  // token to work with.
  void SetUp() override { sign_in(); }
  // A release whose download is never fetched by a check.
  void offer_version(const std::string& version, std::optional<std::string> notes = "Notes.") {
    // The download sits under the platform's name, as fetch_update passes the platform to
    // read_release. The extra pqSignature lets a test see that the raw answer is kept whole.
    Json r{{"version", version},
           {"platforms",
            {{"linux-x86_64", {{"url", server_.url() + "/downloads/x"}, {"signature", "c2ln"}}}}},
           {"pqSignature", "cHE="}};
    // Without notes the key is left out altogether, not set to null.
    if (notes) r["notes"] = *notes;
    server_.set_update(r.dump());
  }
};

TEST_F(CheckTest, AsksTheSignedInServerForThisPlatformWithTheToken) {
  check(false);
  std::vector<zorv::testing::RecordedRequest> reqs = server_.requests_to(kEndpoint);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The whole query is compared, so the order of the parameters is fixed as well as their values.
  EXPECT_EQ(reqs[0].query, "platform=linux-x86_64&version=0.11.1&updateKey=2");
  EXPECT_EQ(reqs[0].auth, "bearer:alice");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "zorv-sync-updater/0.11.1");
  // The time can be compared exactly because the harness runs on a manual clock, which moves only
  // when a test advances it.
  EXPECT_EQ(state(), UpdateState(us::UpToDate{h_.clock().wall_ms()}));
}

TEST_F(CheckTest, OnlyAHigherVersionIsOfferedAndKeptForTheInstall) {
  struct Case {
    const char* version;
    bool offered;
  };
  // The running version is 0.11.1. A pre-release sorts below its own release, so 0.11.1-rc.1 is
  // older than what runs, while 0.11.2-rc.1 is newer because its number 0.11.2 already decides.
  const Case cases[] = {{"0.11.1", false},     {"0.11.0", false}, {"0.11.1-rc.1", false},
                        {"0.11.2-rc.1", true}, {"0.11.2", true},  {"1.0.0", true}};
  for (const Case& c : cases) {
    offer_version(c.version);
    check(true);
    // Taken out in each round, so what one case stored can't pass for the result of the next.
    std::optional<supervisor::PendingUpdate> pending = take_pending();
    if (c.offered) {
      EXPECT_EQ(state(), UpdateState(us::Available{c.version, "Notes."})) << c.version;
      ASSERT_TRUE(pending) << c.version;
      EXPECT_EQ(pending->version, c.version);
      EXPECT_EQ(pending->download_url, server_.url() + "/downloads/x");
      EXPECT_EQ(pending->signature, "c2ln");
      EXPECT_EQ(pending->server_url, server_.url());
      EXPECT_EQ(Json::parse(pending->raw_json)["pqSignature"], "cHE=");
      EXPECT_EQ(pending->headers, (std::vector<std::pair<std::string, std::string>>{
                                      {"Authorization", "Bearer " + token_}}));
    } else {
      EXPECT_TRUE(std::holds_alternative<us::UpToDate>(state())) << c.version;
      EXPECT_FALSE(pending) << c.version;
    }
  }
  // A release without notes is still offered, with empty text in the state.
  offer_version("0.12.0", std::nullopt);
  check(false);
  EXPECT_EQ(state(), UpdateState(us::Available{"0.12.0", ""}));
}

TEST_F(CheckTest, ManualChecksShowCheckingAndFailuresBackgroundOnesStayQuiet) {
  offer_version("0.12.0");
  check(true);
  const auto states = update_states(h_.shell());
  // Stops the test here if there are too few states, as the next line indexes the last but one.
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2], UpdateState(us::Checking{}));
  EXPECT_EQ(states.back(), UpdateState(us::Available{"0.12.0", "Notes."}));

  // A failed background check keeps the state and the slot.
  server_.set_update("{}", 500);
  // The same server error is met twice, first in the background and then by hand: both times it is
  // logged, but only the second time may it replace the offered version in the state.
  check(false);
  EXPECT_EQ(state(), UpdateState(us::Available{"0.12.0", "Notes."}));
  const std::string text =
      "Could not fetch a valid release JSON from the remote: the server answered 500 Internal "
      "Server Error";
  EXPECT_EQ(h_.log().lines().back(), " WARN update check failed: " + text);
  // A manual one shows it, and leaves the slot too.
  check(true);
  EXPECT_EQ(state(), UpdateState(us::Failed{text, us::UpdateStep::Check}));
  // The slot still holds the update of the first check after two failed ones. Taking it also
  // empties the slot, which is why it is filled again below.
  EXPECT_TRUE(take_pending());

  // 204 after "available" empties the slot.
  h_.run([this] {
    // Without an update in the slot, the empty slot expected at the end would prove nothing about
    // the 204.
    return h_.supervisor().store_pending_update(supervisor::testing::update_of("0.12.0"));
  });
  server_.clear_update();
  check(false);
  EXPECT_TRUE(std::holds_alternative<us::UpToDate>(state()));
  EXPECT_FALSE(take_pending());
}

TEST_F(CheckTest, BadRecordsFailWithTheirReason) {
  const std::string p = "the update server's answer isn't a release record: ";
  struct Case {
    std::string body;
    std::string text;
  };
  // The positions can be counted in the bodies: the missing version is noticed at the closing
  // brace, column 13, and the wrong type of url at the bracket that ends the array, column 30. The
  // version "1.0" lacks its third number, and the fourth record offers a download for another
  // platform only.
  const Case cases[] = {
      {"not json",
       p + "syntax error while parsing value - invalid literal; last read: 'no' at line 1 "
           "column 2"},
      {R"({"notes":"n"})", p + "missing field `version` at line 1 column 13"},
      {R"({"version":"1.0","url":"u","signature":"s"})",
       p + "the version \"1.0\" isn't a semantic version"},
      {R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       p + "the release has no download for linux-x86_64"},
      {R"({"version":"1.0.0","url":["u"],"signature":"s"})",
       p + "invalid type: sequence, expected a string at line 1 column 30"},
  };
  for (const Case& c : cases) {
    server_.set_update(c.body);
    // Started by hand, since a background failure would go to the log alone and leave nothing to
    // compare in the state.
    check(true);
    EXPECT_EQ(state(), UpdateState(us::Failed{c.text, us::UpdateStep::Check})) << c.body;
  }
  EXPECT_FALSE(take_pending());
}

TEST_F(CheckTest, AnnouncesEachVersionOnceAndOnlyFromBackgroundChecks) {
  offer_version("0.12.0");
  check(true);  // never announces, and isn't counted as an announcement
  EXPECT_TRUE(notifier_.shown().empty());
  check(false);
  // The second round finds the same version, stores it again and stays silent, because
  // mark_update_notified refuses a version it has already seen.
  check(false);
  const Shown first{"Zorv Sync 0.12.0 is available",
                    "Choose Update in Zorv Sync (or its tray menu) to install it."};
  EXPECT_EQ(notifier_.shown(), std::vector<Shown>{first});
  // The mark belongs to a version, not to the program's run, so a newer release is announced
  // again.
  offer_version("0.12.1");
  check(false);
  ASSERT_EQ(notifier_.shown().size(), 2u);
  EXPECT_EQ(notifier_.shown()[1].title, "Zorv Sync 0.12.1 is available");
}

TEST_F(CheckTest, BusyStatesAndInstallClaimsAreLeftAlone) {
  offer_version("0.12.0");
  // Each of these states belongs to work under way. begin_update_check has to turn away both kinds
  // of check, or the outcome of a check would overwrite the progress of that work.
  for (const UpdateState& busy :
       {UpdateState(us::Checking{}), UpdateState(us::Downloading{"0.12.0", 5, std::nullopt}),
        UpdateState(us::Installing{"0.12.0"})}) {
    h_.supervisor().set_update_state(busy);
    check(true);
    check(false);
    EXPECT_EQ(state(), busy);
  }
  // The refusal comes before any network traffic, not merely before the result is written.
  EXPECT_TRUE(server_.requests_to(kEndpoint).empty());
  h_.supervisor().set_update_state(us::Idle{});
  // Here the state is Idle and only the claim is held, which shows that the claim alone is enough
  // to stop a check.
  ASSERT_TRUE(h_.supervisor().claim_install());
  check(true);
  EXPECT_EQ(state(), UpdateState(us::Idle{}));
  // The claim isn't tied to a scope; it has to be given back by hand.
  h_.supervisor().release_install_claim();
}

// A build without keys would refuse every install: no check of it offers one, and each
// says why, in the background too.
TEST_F(CheckTest, ABuildWithoutKeysAnnouncesNothing) {
  offer_version("0.12.0");
  // Sends check_for_update down its first branch, which ends before a client is built.
  options_.keys.reset();
  const UpdateState no_keys = us::Failed{"this build has no update keys", us::UpdateStep::Check};
  // The background check goes first on purpose: after a manual one the failed state would already
  // be there, and a silent background check would pass unnoticed.
  for (const bool user_started : {false, true}) {
    check(user_started);
    EXPECT_EQ(state(), no_keys) << user_started;
    EXPECT_EQ(h_.log().lines().back(), " WARN update check failed: this build has no update keys");
  }
  // Looks at every state that was shown, so an offer that was replaced a moment later would be
  // found too.
  for (const UpdateState& s : update_states(h_.shell())) {
    EXPECT_FALSE(std::holds_alternative<us::Available>(s)) << state_text(s);
  }
  EXPECT_TRUE(notifier_.shown().empty());
  EXPECT_FALSE(take_pending());
}

// A check that ends while an install downloads writes neither the state nor the slot.
TEST_F(CheckTest, ACheckEndingDuringADownloadLeavesIt) {
  offer_version("0.12.0");
  // The server keeps its answer back until release("check"), which leaves the check hanging while
  // the test starts an install.
  server_.add_fault({{"path", kEndpoint}, {"hold", "check"}});
  ShellUpdater updater(h_.supervisor(), options_);
  auto checked = h_.spawn([&updater] { return updater.check_for_update(false); });
  // Once the request has arrived, the check is past begin_update_check. If the claim were made
  // earlier, the check would be refused at the start and the late write would never be tried.
  ASSERT_TRUE(eventually([&] { return server_.requests_to(kEndpoint).size() == 1; }));
  ASSERT_TRUE(h_.supervisor().claim_install());
  h_.supervisor().set_update_state(us::Downloading{"0.12.0", 0, std::nullopt});
  server_.release("check");
  // Waits for the check to end; only then does an unchanged state mean that its result was turned
  // away.
  checked.get();
  EXPECT_EQ(state(), UpdateState(us::Downloading{"0.12.0", 0, std::nullopt}));
  EXPECT_FALSE(take_pending());
  h_.supervisor().release_install_claim();
}

TEST_F(CheckTest, TheTokenStaysWithTheServerAcrossRedirects) {
  zorv::testing::TestServer foreign;
  offer_version("0.12.0");
  // The foreign server has a complete, newer release to give, so nothing but the missing token can
  // make the check fail there.
  foreign.set_update(Json{{"version", "0.12.0"}, {"url", "u"}, {"signature", "s"}}.dump());
  server_.add_fault({{"path", kEndpoint},
                     {"status", 302},
                     {"headers", {{"Location", foreign.url() + kEndpoint + "?x=1"}}}});
  check(true);
  // The foreign host wants a token it didn't get.
  std::vector<zorv::testing::RecordedRequest> there = foreign.requests_to(kEndpoint);
  ASSERT_EQ(there.size(), 1u);
  // open_guarded did follow the redirect, but dropped the Authorization header on leaving the
  // origin of the endpoint.
  EXPECT_EQ(there[0].auth, "none");
  EXPECT_EQ(state(), UpdateState(us::Failed{"Could not fetch a valid release JSON from the "
                                            "remote: the server answered 401 Unauthorized",
                                            us::UpdateStep::Check}));
  // A redirect within the server's origin keeps it.
  server_.add_fault({{"path", kEndpoint}, {"redirects", 1}});
  check(true);
  EXPECT_EQ(state(), UpdateState(us::Available{"0.12.0", "Notes."}));
  // The last recorded request is the one made after the redirect, so this is the token as it
  // arrived at the final address.
  EXPECT_EQ(server_.requests_to(kEndpoint).back().auth, "bearer:alice");
}

TEST(CheckSignedOutTest, FailsOnlyWhenUserStarted) {
  supervisor::testing::SupervisorHarness h;
  // No one signs in to this harness. The default options do have to hold keys, or the check would
  // end with the message about missing keys before it asked for a session.
  ShellUpdater updater(h.supervisor(), {});
  h.run([&updater] { return updater.check_for_update(false); });
  EXPECT_EQ(h.supervisor().current_update_state(), UpdateState(us::Idle{}));
  h.run([&updater] { return updater.check_for_update(true); });
  EXPECT_EQ(h.supervisor().current_update_state(),
            UpdateState(us::Failed{"sign in to check for updates", us::UpdateStep::Check}));
}

// The rounds: 20 s after the start, then 6 h after each round's end, while signed in.
TEST_F(CheckTest, PeriodicRoundsCountFromEachRoundsEnd) {
  ShellUpdater updater(h_.supervisor(), options_);
  runtime::ManualClock& clock = h_.clock();
  // Alarms count the sleeps begun on the clock. A test that advanced the clock before the loop was
  // asleep would set the sleep's deadline too late and then wait in vain, so each step first waits
  // for one more alarm.
  const size_t alarms = clock.alarms_made();
  PeriodicRun run(h_.rt(), updater);
  ASSERT_TRUE(eventually([&] { return clock.alarms_made() > alarms; }));
  EXPECT_EQ(clock.next_deadline(), clock.now() + kFirstCheckDelay);
  clock.advance(kFirstCheckDelay);
  ASSERT_TRUE(eventually([&] { return clock.alarms_made() > alarms + 1; }));
  // The loop awaits the check before it sleeps again, so by the time of the second alarm the
  // request of this round has been recorded.
  EXPECT_EQ(server_.requests_to(kEndpoint).size(), 1u);
  EXPECT_EQ(clock.next_deadline(), clock.now() + kCheckInterval);
  clock.advance(kCheckInterval);
  ASSERT_TRUE(eventually([&] { return clock.alarms_made() > alarms + 2; }));
  EXPECT_EQ(server_.requests_to(kEndpoint).size(), 2u);
}

// At start, installers of this version and earlier ones leave updates/: they have done
// their work. A later version's (an install under way) stays, and so does the running
// program's own file, whatever its name; other files and folders are not touched.
TEST_F(CheckTest, TheStartRemovesInstallersThatHaveRun) {
  const std::filesystem::path dir = updates_dir();
  // A folder with an old installer's name: its version alone would have it removed, but only files
  // are.
  std::filesystem::create_directories(dir / "zorv-sync-installer-0.9.0");
  // Against the running 0.11.1, the files 0.10.0, 0.11.1 and 0.11.1-rc.1 go. Of the others, 0.11.2
  // and 0.12.0 are newer, "x" is no version and notes.txt is no installer.
  for (const char* name :
       {"zorv-sync-installer-0.10.0", "zorv-sync-installer-0.11.1", "zorv-sync-installer-0.11.0",
        "zorv-sync-installer-0.11.1-rc.1", "zorv-sync-installer-0.11.2",
        "zorv-sync-installer-0.12.0", "zorv-sync-installer-x", "notes.txt"}) {
    write_file(dir / name, "#!/bin/sh\n");
  }
  // 0.11.0 is older than the running version and would go too, if it weren't named as the
  // program's own file.
  options_.executable = dir / "zorv-sync-installer-0.11.0";
  ShellUpdater updater(h_.supervisor(), options_);
  runtime::ManualClock& clock = h_.clock();
  const size_t alarms = clock.alarms_made();
  PeriodicRun run(h_.rt(), updater);
  // The tidying is awaited before the first sleep, so once an alarm exists the folder has its
  // final content.
  ASSERT_TRUE(eventually([&] { return clock.alarms_made() > alarms; }));
  std::vector<std::string> left = files_in(dir);
  // A folder is listed in no fixed order. Sorting compares text, not versions, which puts 0.9.0
  // after 0.12.0.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"notes.txt", "zorv-sync-installer-0.11.0",
                                      "zorv-sync-installer-0.11.2", "zorv-sync-installer-0.12.0",
                                      "zorv-sync-installer-0.9.0", "zorv-sync-installer-x"}));
}

TEST(CheckRoundsSignedOutTest, DoNothingButWait) {
  supervisor::testing::SupervisorHarness h;
  zorv::testing::TestServer server;
  ShellUpdater updater(h.supervisor(), {});
  runtime::ManualClock& clock = h.clock();
  const size_t alarms = clock.alarms_made();
  PeriodicRun run(h.rt(), updater);
  ASSERT_TRUE(eventually([&] { return clock.alarms_made() > alarms; }));
  clock.advance(kFirstCheckDelay);
  ASSERT_TRUE(eventually([&] { return clock.alarms_made() > alarms + 1; }));
  // A round without a session still sleeps the full interval; signing in doesn't cut the wait
  // short.
  EXPECT_EQ(clock.next_deadline(), clock.now() + kCheckInterval);
  EXPECT_EQ(h.supervisor().current_update_state(), UpdateState(us::Idle{}));
}

// The command's body: a user-started check, then the snapshot after it.
TEST_F(CheckTest, TheCheckCommandRepliesWithTheSnapshotAfterTheCheck) {
  offer_version("0.12.0");
  ShellUpdater updater(h_.supervisor(), options_);
  UpdaterApp app(&updater);
  commands::CommandBodies bodies;
  // run() returns only when the command has finished, so the updater and app held by reference
  // outlive it.
  commands::Reply reply = h_.run([&] { return bodies.check_update(app, h_.supervisor()); });
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["update"].dump(),
            R"({"state":"available","version":"0.12.0","notes":"Notes."})");
}

}  // namespace
}  // namespace zorv::update::testing
