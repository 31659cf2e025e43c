// One user's story through zorv-sync with the web UI it embeds, in the real window driven
// by WebKitWebDriver against the test server: sign in with two-factor, add a folder
// through the server folder picker, an edit that goes up, a conflict, a mass deletion
// held and restored, the accent and the transfer order, an update installed by a
// recording installer, then (a second run) an update whose post-quantum signature is
// wrong, and the sign-out. Every step is done as a user does it (clicks, key presses)
// and checked on what the window shows, and a screenshot of it is saved. Runs under the
// desktop session script.
#include <gtest/gtest.h>

#include <fstream>

#include "harness/test_server.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/testing/page_user.h"
#include "shell/testing/screenshot.h"
#include "shell/testing/webdriver.h"
#include "update/test_support.h"

namespace zorv::shell::testing {
namespace {

namespace fs = std::filesystem;
using update::testing::release;
using update::testing::sign_file;
using update::testing::SignedFile;

constexpr int kMany = 25;  // more than the smallest deletes limit of a pass (20)
constexpr const char* kUpdateCheck = "/api/v1/sync/app/update";

std::string many(int i) { return "f" + std::to_string(100 + i).substr(1) + ".txt"; }

void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// An installer that writes the arguments it was started with, one a line, and ends.
std::string recording_installer(const fs::path& record) {
  return "#!/bin/sh\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
         record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
         "'\nexit 0\n";
}

class UiStoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without them a sanitizer report from the libraries the program runs ends it.
    ASSERT_TRUE(fs::exists(ubsan_suppressions())) << ubsan_suppressions();
    server_.add_user("carol", "carol pw", "123456");
    server_.mkdir("/Docs");
    server_.mkdir("/Photos");
    server_.put_file("/Docs/report.txt", "first draft");
    server_.put_file("/Docs/shared.txt", "v1");
    server_.mkdir("/Docs/many");
    for (int i = 0; i < kMany; ++i) server_.put_file("/Docs/many/" + many(i), "item " + many(i));
    fs::create_directories(local());
  }
  void TearDown() override {
    if (HasFailure()) {
      if (session_) save_failure_screenshot(*session_, ZORV_SCREENSHOT_DIR);
      std::cerr << "the program's log and output:\n" << log();
    }
    stop();
  }

  // A run of the program under WebDriver. The browser binary is a script that runs the
  // program as its child and writes how it ended into `exit-{run}`.
  void start(int run) {
    const fs::path wrapper = dir_.path() / ("run-" + std::to_string(run) + ".sh");
    write(wrapper, "#!/bin/sh\n'" + std::string(ZORV_PROGRAM) + "' \"$@\"\necho $? > '" +
                       exit_file(run).string() + "'\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    driver_ = std::make_unique<WebDriver>(
        std::map<std::string, std::string>{{"ZORV_SYNC_STATE", state().string()},
                                           {"ZORV_SYNC_AUTOMATION", "1"},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}},
        dir_.path() / "output.txt");
    session_ = std::make_unique<Session>(*driver_, wrapper.string());
    user_ = std::make_unique<PageUser>(*session_);
  }
  void stop() {
    user_.reset();
    session_.reset();
    driver_.reset();
  }
  fs::path exit_file(int run) const { return dir_.path() / ("exit-" + std::to_string(run)); }
  fs::path state() const { return dir_.path() / "state"; }
  fs::path local() const { return dir_.path() / "Work"; }

  void shot(const std::string& name) {
    ASSERT_TRUE(save_screenshot_when_drawn(
        *session_, fs::path(ZORV_SCREENSHOT_DIR) / ("story-" + name + ".png")));
  }
  std::string log() {
    return read_text(state() / "app.log") + read_text(dir_.path() / "output.txt");
  }
  bool server_has(const std::string& path, const std::string& content) {
    return eventually(
        [&] { return server_.stat(path).is_object() && server_.content(path) == content; });
  }

  void sign_in();
  void add_folder();
  // The server offers `f` as version 0.12.0; offer_update then checks from Settings and
  // sees the banner.
  void serve_update(const SignedFile& f);
  void offer_update(const SignedFile& f);

  zorv::testing::TestServer server_;
  zorv::testing::TempDir dir_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<PageUser> user_;
};

void UiStoryTest::sign_in() {
  ASSERT_TRUE(user_->shows("Sign in to Zorv")) << log();
  user_->type("Server address", server_.url());
  user_->type("Username", "carol");
  user_->type("Password", "carol pw");
  user_->replace("Name for this computer", "Desk");
  user_->press("Sign in");
  // The account asks for its code: the code field comes, with no error.
  user_->type("Code from your authenticator app", "123456");
  EXPECT_EQ(user_->try_find("//*[@role='alert' and normalize-space()!='']"), "");
  shot("1-two-factor");
  user_->press("Sign in");
  ASSERT_NE(user_->find("//button[@aria-current='page' and normalize-space()='Overview']"), "");
  ASSERT_TRUE(user_->shows("carol")) << user_->text();
  shot("1-signed-in");
}

void UiStoryTest::add_folder() {
  user_->go_to("Folders");
  user_->press("Add folder");
  ASSERT_TRUE(user_->shows("Add a folder"));
  user_->type("Folder on this computer", local().string());
  user_->press("Browse…");
  const std::string dialog = "//*[@role='dialog']";
  user_->click(dialog + "//li/button[normalize-space()='Docs']");
  // Inside /Docs: its path in the crumbs, its one folder listed.
  user_->find(dialog + "//nav//button[normalize-space()='Docs']");
  user_->find(dialog + "//li/button[normalize-space()='many']");
  shot("2-picker");
  user_->press("Use this folder");
  ASSERT_TRUE(user_->gone(dialog));
  EXPECT_EQ(user_->value_of("Folder in Zorv"), "/Docs");
  shot("2-form");
  user_->press("Start syncing");
  ASSERT_TRUE(
      user_->gone("//*[self::h1 or self::h2 or self::h3][normalize-space()='Add a folder']"));
  // The first sync brings the server's files down.
  ASSERT_TRUE(eventually([&] {
    return read_text(local() / "report.txt") == "first draft" &&
           fs::exists(local() / "many" / many(kMany - 1));
  })) << log();
  ASSERT_TRUE(user_->shows("Work"));
  shot("2-folders");
}

void UiStoryTest::serve_update(const SignedFile& f) {
  server_.put_installer("inst", f.bytes);
  server_.set_update(release("0.12.0", server_.url() + "/downloads/inst", f).dump());
}

void UiStoryTest::offer_update(const SignedFile& f) {
  serve_update(f);
  user_->go_to("Settings");
  // The program's own background check may find the update first and turn this button,
  // the same element, into "Update now" between finding it and the click: the press is
  // made in the page, on the button as it reads at that moment.
  session_->run(
      "const b = [...document.querySelectorAll('button')]"
      "  .find((b) => b.textContent.trim() === 'Check for updates');"
      "if (b) b.click(); return !!b;");
  ASSERT_TRUE(user_->shows("Version 0.12.0 is available")) << user_->text();
  user_->go_to("Overview");
  ASSERT_TRUE(user_->shows("Zorv Sync 0.12.0 is available")) << user_->text();
  ASSERT_TRUE(user_->shows("You have 0.11.1. Syncing pauses for a moment while it installs."));
}

TEST_F(UiStoryTest, AUsersStoryFromSignInToSignOut) {
  start(1);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(add_folder());

  // A local edit reaches the server; Activity says so.
  write(local() / "report.txt", "second draft, written here");
  ASSERT_TRUE(server_has("/Docs/report.txt", "second draft, written here")) << log();
  user_->go_to("Activity");
  ASSERT_TRUE(user_->shows("Uploaded changes")) << user_->text();
  EXPECT_NE(user_->try_find("//p[normalize-space()='report.txt']"), "");
  shot("3-activity");

  // Edited on both sides while the folder is paused: a conflict once it goes on.
  user_->go_to("Folders");
  user_->press("Pause this folder");
  user_->find(button_named("Resume this folder"));
  write(local() / "shared.txt", "edited here");
  server_.put_file("/Docs/shared.txt", "edited on the server");
  user_->press("Resume this folder");
  const std::string badge = view_named("Conflicts") + "/span[2]";
  ASSERT_TRUE(eventually([&] {
    const std::string id = user_->try_find(badge);
    return !id.empty() &&
           session_->command("GET", "/element/" + id + "/text").get<std::string>() == "1";
  })) << user_->text()
      << log();
  user_->go_to("Conflicts");
  ASSERT_TRUE(user_->shows("shared.txt")) << user_->text();
  shot("4-conflicts");

  // Many deletions at once are held until the user answers; restoring brings them back.
  fs::remove_all(local() / "many");
  user_->go_to("Overview");
  ASSERT_TRUE(user_->shows("deleted from Work")) << user_->text() << log();
  shot("5-hold");
  user_->press("Restore them here");
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < kMany; ++i) {
      if (read_text(local() / "many" / many(i)) != "item " + many(i)) return false;
    }
    return true;
  })) << log();
  ASSERT_TRUE(user_->gone(button_named("Restore them here"))) << user_->text();
  EXPECT_TRUE(server_.stat("/Docs/many/" + many(0)).is_object());
  shot("5-restored");

  // The accent reaches the server; the transfer order lands in config.json.
  user_->go_to("Settings");
  user_->click("//*[@role='radio' and @aria-label='Green']");
  ASSERT_TRUE(eventually([&] {
    const auto sent = server_.requests_to("/api/v1/me/accent");
    return !sent.empty() && sent.back().status == 200 &&
           sent.back().body.find("\"green\"") != std::string::npos;
  })) << user_->text();
  EXPECT_EQ(session_->run("return document.documentElement.dataset.accent"), "green");
  user_->click(field_captioned("Files first") + "/option[normalize-space()='Folder by folder']");
  ASSERT_TRUE(eventually([&] {
    const Json config = Json::parse(read_text(state() / "config.json"), nullptr, false);
    return !config.is_discarded() && config.value("order", "") == "path";
  })) << read_text(state() / "config.json");
  shot("6-settings");

  // An update signed with the test keys: offered, downloaded, installed by the installer
  // it brings, which is started with --passive while the program ends with 0.
  const fs::path record = dir_.path() / "installer-args";
  ASSERT_NO_FATAL_FAILURE(offer_update(sign_file(recording_installer(record), "version:0.12.0")));
  shot("7-banner");
  // The download waits at the server until the "downloading" banner has been seen.
  server_.add_fault({{"method", "GET"}, {"path", "/downloads/inst"}, {"hold", "download"}});
  user_->press("Update now");
  ASSERT_TRUE(user_->shows("Downloading Zorv Sync 0.12.0…")) << user_->text();
  shot("7-downloading");
  server_.release("download");
  ASSERT_TRUE(eventually([&] { return fs::exists(record); })) << log();
  const std::vector<std::string> args = lines_of(read_text(record));
  ASSERT_EQ(args.size(), 5u) << read_text(record);
  EXPECT_EQ(args[0], "--passive");
  EXPECT_EQ(args[1], "--parent-pid");
  EXPECT_EQ(args[3], "--relaunch");
  EXPECT_EQ(fs::canonical(args[4]), fs::canonical(ZORV_PROGRAM));
  ASSERT_TRUE(eventually([&] { return read_text(exit_file(1)) == "0\n"; })) << log();
  EXPECT_NE(read_text(state() / "app.log").find("installing Zorv Sync 0.12.0"), std::string::npos);
  stop();

  // A second run, while the server offers an update whose post-quantum signature is
  // another file's: the program finds it by itself 20 s after its start (and checks
  // again only hours later), its check fails, and syncing goes on.
  SignedFile bad = sign_file("#!/bin/sh\nexit 0\n", "version:0.12.0");
  bad.pq = sign_file("other bytes", "version:0.12.0").pq;
  serve_update(bad);
  const size_t checks = server_.requests_to(kUpdateCheck).size();
  start(2);
  ASSERT_TRUE(user_->shows("Work")) << log();
  ASSERT_TRUE(eventually([&] { return server_.requests_to(kUpdateCheck).size() > checks; },
                         std::chrono::seconds(120)));
  ASSERT_TRUE(user_->shows("Zorv Sync 0.12.0 is available")) << user_->text();
  shot("8-banner");
  user_->press("Update now");
  const std::string failure =
      "checking the update: the download isn't signed with Zorv's post-quantum update key";
  ASSERT_TRUE(user_->shows(failure)) << user_->text();
  ASSERT_TRUE(user_->gone(button_named("Update now")));
  shot("8-install-failed");
  user_->go_to("Settings");
  ASSERT_TRUE(user_->shows("Update failed: " + failure)) << user_->text();
  shot("8-update-row");
  write(local() / "after.txt", "still syncing");
  ASSERT_TRUE(server_has("/Docs/after.txt", "still syncing")) << log();
  EXPECT_FALSE(fs::exists(exit_file(2)));  // the program runs on

  // Signing out comes back to the sign-in screen, filled in.
  user_->press("Sign out…");
  user_->press("Sign out");
  ASSERT_TRUE(user_->shows("Sign in to Zorv")) << user_->text();
  EXPECT_EQ(user_->value_of("Server address"), server_.url());
  EXPECT_EQ(user_->value_of("Username"), "carol");
  EXPECT_EQ(user_->value_of("Password"), "");
  EXPECT_EQ(user_->value_of("Name for this computer"), "Desk");
  shot("9-signed-out");
  secret::KeyringStore keyring;
  EXPECT_EQ(secret::load_token(keyring), std::nullopt);
}

}  // namespace
}  // namespace zorv::shell::testing
