// The folder picker on a display of its own, driven by xdotool as a user would: Escape
// answers nothing, Enter the folder shown.
#include "shell/folder_dialog.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_server.h"

namespace zorv::shell {
namespace {

namespace fs = std::filesystem;
using Answer = std::optional<fs::path>;

// Shows the picker, lets xdotool run `steps` on it one after the other once it is on
// screen and has the focus, and runs the main loop until the picker answered. Nothing
// when xdotool failed.
std::optional<Answer> pick_with(const std::vector<std::string>& steps) {
  MainThread main;
  GtkFolderDialog dialog(main);
  std::optional<Answer> answer;
  std::atomic<bool> driver_failed = false;
  dialog.pick_folder("Choose a folder to sync", [&](Answer a) { answer = std::move(a); });
  std::thread driver([&] {
    // --sync waits for the window to be on screen and then to take the focus. A "type"
    // takes the rest of its command line as text, so each step is a command of its own.
    std::string command =
        "xdotool search --sync --onlyvisible --name '^Choose a folder to sync$' windowfocus "
        "--sync";
    for (const std::string& step : steps) {
      command += " " + step;
      if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << command;
        driver_failed = true;
        g_main_context_wakeup(nullptr);
        return;
      }
      command = "xdotool";
    }
  });
  while (!answer && !driver_failed) g_main_context_iteration(nullptr, TRUE);
  driver.join();
  return answer;
}

// Each case needs a process and a display of its own: a picker that is going away keeps
// its title for a moment, so a second one could not be told from it.
TEST(FolderDialogTest, EscapeAnswersNothing) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::optional<Answer> cancelled = pick_with({"key --delay 100 Escape"});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, std::nullopt);
}

// The picker opens in the current folder (a setting of this test's own desktop
// session); Enter with nothing selected chooses the folder shown.
TEST(FolderDialogTest, EnterAnswersTheFolderShown) {
  zorv::testing::TempDir dir;
  const fs::path chosen = dir.path() / "Picked Folder";
  fs::create_directories(chosen);
  ASSERT_EQ(std::system("gsettings set org.gtk.Settings.FileChooser startup-mode cwd"), 0);
  fs::current_path(chosen);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::optional<Answer> a = pick_with({"key --delay 300 Return"});
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ(**a, chosen);
  fs::current_path("/");
}

}  // namespace
}  // namespace zorv::shell
