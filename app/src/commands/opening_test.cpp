// The folder, link and start-at-login commands through dispatch_command, with the real
// opener and start-at-login bodies. Runs in a D-Bus session of its own where no service
// starts by itself; XDG_DATA_HOME and XDG_CONFIG_HOME are temporary folders whose
// mimeapps.list makes a recorder the default handler of web links and folders, so the
// tests read what was opened from the recorder's file and the user's autostart folder is
// never touched.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "commands/opening.h"
#include "platform/test_files.h"
#include "shell/linux_plugins.h"
#include "shell/testing/bus_service.h"
#include "supervisor/testing/harness.h"

namespace zorv::commands {
namespace {

using Json = nlohmann::json;
using supervisor::testing::eventually;
using supervisor::testing::SupervisorHarness;
using supervisor::testing::test_config;
namespace fs = std::filesystem;
using zorv::testing::read_file;
using zorv::testing::write_file;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
std::string uri_of(const fs::path& p) {
  char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string s = uri != nullptr ? uri : "";
  g_free(uri);
  return s;
}
void make_program(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// The user folders of the whole test process, set before GLib reads them.
struct Desktop {
  zorv::testing::TempDir root;
  fs::path opened = root.path() / "opened.txt";
  fs::path data = root.path() / "data";
  fs::path config = root.path() / "config";

  Desktop() {
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const fs::path recorder = root.path() / "record";
    make_program(recorder, "printf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    write_file(data / "applications" / "zorv-test-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" +
                   recorder.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/"
                   "directory;\n");
    write_file(config / "mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/http=zorv-test-recorder.desktop\n"
               "x-scheme-handler/https=zorv-test-recorder.desktop\n"
               "inode/directory=zorv-test-recorder.desktop\n");
  }
};
Desktop& desktop() {
  static Desktop* d = new Desktop();  // lives to the end, as GLib's cached folders do
  return *d;
}

// A folder picker that hands each request to the test.
class ScriptedDialog : public shell::FolderDialog {
 public:
  std::function<void(std::string, Done)> next;
  void pick_folder(std::string title, Done done) override {
    next(std::move(title), std::move(done));
  }
};

class TestApp : public AppHandle {
 public:
  explicit TestApp(shell::StartAtLogin& start) : start_(start) {}
  void show_main_window() override {}
  shell::Opener& opener() override { return opener_; }
  shell::StartAtLogin& start_at_login() override { return start_; }
  shell::FolderDialog& folder_dialog() override { return dialog; }
  ScriptedDialog dialog;

 private:
  shell::GioOpener opener_;
  shell::StartAtLogin& start_;
};

class OpeningTest : public ::testing::Test {
 protected:
  OpeningTest() {
    desktop();
    fs::create_directories(pair_dir_ / "sub");
    write_file(pair_dir_ / "sub" / "file.txt", "x");
    fs::remove(desktop().opened);
  }

  void sign_in() {
    PairConfig pair;
    pair.id = "00000000000000aa";
    pair.local_path = pair_dir_;
    pair.remote_path = "/Work";
    h_.sign_in(test_config("http://127.0.0.1:1", {pair}));
  }

  CommandAnswer call(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    std::future<CommandAnswer> answer = promise->get_future();
    EXPECT_TRUE(dispatch_command(
        {&h_.supervisor(), &app_, &h_.rt(), &bodies_},
        {name, args, [promise](CommandAnswer a) { promise->set_value(std::move(a)); }}));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return answer.get();
  }

  // What the recorder was handed, once it holds `count` items.
  std::vector<std::string> opened(size_t count) {
    EXPECT_TRUE(eventually([&] { return lines_of(desktop().opened).size() >= count; }))
        << read_file(desktop().opened);
    return lines_of(desktop().opened);
  }

  zorv::testing::TempDir folders_;
  fs::path pair_dir_ = folders_.path() / "My Work";
  SupervisorHarness h_;
  shell::XdgStartAtLogin start_{desktop().config, "/opt/zorv/zorv-sync"};
  TestApp app_{start_};
  CommandBodies bodies_;
};

std::string failure_text(const CommandAnswer& a) {
  EXPECT_FALSE(a.ok) << a.json;
  return a.ok ? "" : Json::parse(a.json).get<std::string>();
}

TEST_F(OpeningTest, OpenCommandsThatFailOpenNothing) {
  EXPECT_EQ(failure_text(call("open_local", {{"pair", "00000000000000aa"}, {"rel", ""}})),
            "not signed in");
  // Without a server address open_web opens nothing and says nothing.
  EXPECT_EQ(call("open_web", {{"route", "/"}}).json, "null");
  sign_in();
  struct Case {
    const char* name;
    Json args;
    std::string failure;
  };
  const Case cases[] = {
      {"open_local",
       {{"pair", "00000000000000bb"}, {"rel", ""}},
       "that folder isn't synced any more"},
      {"open_local",
       {{"pair", "00000000000000AA"}, {"rel", ""}},
       "that folder isn't synced any more"},
      {"open_local",
       {{"pair", "00000000000000aa"}, {"rel", "../elsewhere"}},
       "that item isn't inside the synced folder"},
      {"open_local",
       {{"pair", "00000000000000aa"}, {"rel", "sub/../../elsewhere"}},
       "that item isn't inside the synced folder"},
      {"open_local",
       {{"pair", "00000000000000aa"}, {"rel", "sub/missing.txt"}},
       "can't show " + (pair_dir_ / "sub" / "missing.txt").string() + ": there is no such item"},
      {"open_local",
       {{"pair", "00000000000000aa"}},
       "command `open_local` is missing its argument `rel`"},
      {"open_external", {{"url", "HTTPS://example.com/"}}, "only web links can be opened"},
      {"open_external", {{"url", "mailto:alice@example.com"}}, "only web links can be opened"},
      {"open_external", {{"url", " https://example.com/"}}, "only web links can be opened"},
      {"open_external", {{"url", "file:///etc/passwd"}}, "only web links can be opened"},
      {"open_external", {{"url", "https:/example.com"}}, "only web links can be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    EXPECT_EQ(failure_text(call(c.name, c.args)), c.failure);
  }
  // A route that does not begin with "/" would name another host: nothing opens, WARN.
  for (const char* route : {"@evil.example/", "", "evil.example/x", ".evil.example"}) {
    EXPECT_EQ(call("open_web", {{"route", route}}).json, "null") << route;
  }
  // The pair folder gone: the opener's own failure.
  fs::rename(pair_dir_, folders_.path() / "moved");
  const std::string gone =
      failure_text(call("open_local", {{"pair", "00000000000000aa"}, {"rel", ""}}));
  EXPECT_NE(gone.find("No such file or directory"), std::string::npos) << gone;

  // Then one open that does reach the recorder: it is the only one.
  EXPECT_EQ(call("open_external", {{"url", "https://example.com/last"}}).json, "null");
  EXPECT_EQ(opened(1), (std::vector<std::string>{"https://example.com/last"}));
  std::vector<std::string> warnings;
  for (const std::string& line : h_.log().lines()) {
    if (line.starts_with(" WARN open ")) warnings.push_back(line);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{R"( WARN open @evil.example/: a route must begin with "/")",
                                      R"( WARN open : a route must begin with "/")",
                                      R"( WARN open evil.example/x: a route must begin with "/")",
                                      R"( WARN open .evil.example: a route must begin with "/")"}));
}

TEST_F(OpeningTest, FoldersAndLinksReachTheDefaultHandlers) {
  sign_in();
  EXPECT_EQ(call("open_local", {{"pair", "00000000000000aa"}, {"rel", ""}}).json, "null");
  EXPECT_EQ(call("open_web", {{"route", "/"}}).json, "null");
  EXPECT_EQ(call("open_web", {{"route", "/files/Work?view=list"}}).json, "null");
  EXPECT_EQ(call("open_logs", Json::object()).json, "null");
  EXPECT_EQ(call("open_external", {{"url", "http://"}}).json, "null");
  EXPECT_EQ(call("open_external", {{"url", "https://example.com/help#sync"}}).json, "null");
  // The recorder runs once per open; they may finish in any order.
  std::vector<std::string> got = opened(6);
  std::sort(got.begin(), got.end());
  // A folder reaches its handler as a path, a link as it stands.
  std::vector<std::string> want{pair_dir_.string(),
                                "http://127.0.0.1:1/",
                                "http://127.0.0.1:1/files/Work?view=list",
                                h_.state_dir().string(),
                                "http://",
                                "https://example.com/help#sync"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The tray shares the server page's opener.
  open_server_page(app_, h_.supervisor(), "/devices");
  EXPECT_EQ(opened(7).size(), 7u);
  EXPECT_NE(read_file(desktop().opened).find("http://127.0.0.1:1/devices\n"), std::string::npos);
}

TEST_F(OpeningTest, RevealAsksTheFileManagerToShowTheItem) {
  sign_in();
  shell::testing::BusService manager(ZORV_FILE_MANAGER, folders_.path());
  EXPECT_EQ(call("open_local", {{"pair", "00000000000000aa"}, {"rel", "sub//file.txt"}}).json,
            "null");
  // The call is answered only after the service took it: its record is complete.
  EXPECT_EQ(manager.calls(),
            (std::vector<std::string>{"ShowItems " + uri_of(pair_dir_ / "sub" / "file.txt")}));
  // The folder itself opens with the default handler, not through the file manager.
  EXPECT_EQ(call("open_local", {{"pair", "00000000000000aa"}, {"rel", ""}}).json, "null");
  EXPECT_EQ(opened(1), (std::vector<std::string>{pair_dir_.string()}));
  EXPECT_EQ(manager.calls().size(), 1u);
}

TEST_F(OpeningTest, RevealWithoutAFileManagerOpensTheItemsFolder) {
  sign_in();
  EXPECT_EQ(call("open_local", {{"pair", "00000000000000aa"}, {"rel", "sub/file.txt"}}).json,
            "null");
  EXPECT_EQ(opened(1), (std::vector<std::string>{(pair_dir_ / "sub").string()}));
}

TEST_F(OpeningTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  const fs::path entry = desktop().config / "autostart" / "io.travolix.zorv.sync.desktop";
  fs::remove(entry);
  EXPECT_EQ(call("get_autostart", Json::object()).json, "false");
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}).json, "true");
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Zorv Sync\n"
            "Exec=\"/opt/zorv/zorv-sync\" --background\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
  EXPECT_EQ(call("get_autostart", Json::object()).json, "true");
  // An entry the desktop's settings hid counts as off; enabling writes it anew.
  write_file(entry, "[Desktop Entry]\nType=Application\nExec=x\nHidden = true\n");
  EXPECT_EQ(call("get_autostart", Json::object()).json, "false");
  write_file(entry, "[Desktop Entry]\nExec=x\nHidden=false\n[Other]\nHidden=true\n");
  EXPECT_EQ(call("get_autostart", Json::object()).json, "true");
  write_file(entry, "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}).json, "true");
  EXPECT_EQ(read_file(entry), start_.entry_text());
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}).json, "false");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}).json, "false");

  // A folder that can't be made: the plugin's error text, and still off.
  shell::XdgStartAtLogin blocked(folders_.path() / "plain-file", "/opt/zorv/zorv-sync");
  write_file(folders_.path() / "plain-file", "");
  TestApp app(blocked);
  const Result<void> refused = blocked.enable();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "can't create " + (folders_.path() / "plain-file" / "autostart").string() + ": "))
      << refused.error().message();
  const Reply reply = bodies_.set_autostart(app, true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), refused.error().message());
  EXPECT_EQ(blocked.is_enabled().value(), false);
}

// A plugin whose switch has no effect: the reply is what it reports, not the argument.
TEST_F(OpeningTest, SetAutostartRepliesWithTheStateAfterTheChange) {
  struct Stuck : shell::StartAtLogin {
    int enables = 0;
    Result<bool> is_enabled() override { return false; }
    Result<void> enable() override {
      ++enables;
      return {};
    }
    Result<void> disable() override { return fail("the settings are read-only"); }
  } stuck;
  TestApp app(stuck);
  EXPECT_EQ(bodies_.set_autostart(app, true).value(), nlohmann::ordered_json(false));
  EXPECT_EQ(stuck.enables, 1);
  EXPECT_EQ(bodies_.set_autostart(app, false).error().message(), "the settings are read-only");
}

// The entry starts this program with "--background", whatever its path holds. (A '%'
// is written "%%" as desktop entries spell it, which GLib's own reader refuses: it is
// left out here.)
TEST_F(OpeningTest, TheAutostartEntryStartsTheProgramInTheBackground) {
  const fs::path dir = folders_.path() / "Zorv Sync \"beta\" $HOME `x` \\";
  const fs::path program = dir / "zorv-sync";
  const fs::path started = folders_.path() / "started.txt";
  make_program(program, "printf '%s\\n' \"$0\" \"$@\" > '" + started.string() + "'\n");
  shell::XdgStartAtLogin entry(folders_.path() / "config", program);
  ASSERT_TRUE(entry.enable());
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.entry_path().c_str());
  ASSERT_NE(info, nullptr) << read_file(entry.entry_path());
  GError* err = nullptr;
  EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err))
      << (err ? err->message : "");
  g_object_unref(info);
  EXPECT_TRUE(eventually([&] { return lines_of(started).size() == 2; }));
  EXPECT_EQ(lines_of(started), (std::vector<std::string>{program.string(), "--background"}));

  // The program's own entry: the user's configuration folder and /proc/self/exe.
  const shell::XdgStartAtLogin own = shell::XdgStartAtLogin::for_this_program();
  EXPECT_EQ(own.entry_path(), desktop().config / "autostart" / "io.travolix.zorv.sync.desktop");
  EXPECT_NE(own.entry_text().find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() +
                                  "\" --background\n"),
            std::string::npos)
      << own.entry_text();
}

TEST_F(OpeningTest, PickLocalFolderAnswersThePathNullOrChannelClosed) {
  struct Case {
    std::function<void(shell::FolderDialog::Done&)> answer;
    std::string reply;  // JSON text, or "" for a failure
  };
  const Case cases[] = {
      {[](auto& done) { done(fs::path("/home/alice/Work Files")); }, R"("/home/alice/Work Files")"},
      {[](auto& done) { done(std::nullopt); }, "null"},
      {[](auto& done) { done(fs::path("relative/folder")); }, "null"},
      {[](auto& done) { done(fs::path("/home/alice/caf\xe9")); },
       "\"/home/alice/caf\xef\xbf\xbd\""},
      {[](auto&) {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> titles;
    app_.dialog.next = [&](std::string title, shell::FolderDialog::Done done) {
      titles.push_back(std::move(title));
      // The answer comes from another thread, as the main thread's picker gives it.
      std::thread([&c, done = std::move(done)]() mutable { c.answer(done); }).join();
    };
    const CommandAnswer a = call("pick_local_folder", Json::object());
    EXPECT_EQ(titles, std::vector<std::string>{"Choose a folder to sync"});
    if (c.reply.empty()) {
      EXPECT_EQ(failure_text(a), "channel closed");
    } else {
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(a.json, c.reply);
    }
  }
}

}  // namespace
}  // namespace zorv::commands
