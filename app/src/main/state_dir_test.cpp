#include "main/state_dir.h"

#include <fstream>

#include <gtest/gtest.h>

#include "harness/test_server.h"

namespace zorv::app {
namespace {

TEST(StateDirTest, FirstRuleThatApplies) {
  struct Case {
    StateDirEnv env;
    std::filesystem::path dir;
  };
  const Case cases[] = {
      {{"/srv/state", "/data", "/home/u"}, "/srv/state"},  // nothing is appended
      {{"", "/data", "/home/u"}, ""},                      // set but empty: the current folder
      {{std::nullopt, "/data", "/home/u"}, "/data/Zorv Sync"},
      {{std::nullopt, "", "/home/u"}, "/home/u/.local/share/Zorv Sync"},
      {{std::nullopt, "relative/data", "/home/u"}, "/home/u/.local/share/Zorv Sync"},
      {{std::nullopt, std::nullopt, "/home/u"}, "/home/u/.local/share/Zorv Sync"},
      {{std::nullopt, std::nullopt, std::nullopt}, "Zorv Sync"},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_state_dir(c.env), c.dir);
}

// Resolved once against the folder of the start: an empty ZORV_SYNC_STATE is that
// folder itself, never the empty path every later comparison would see.
TEST(StateDirTest, ARelativeChoiceIsMadeAbsoluteAgainstTheCurrentFolder) {
  struct Case {
    std::optional<std::string> zorv_sync_state;
    std::optional<std::string> home;
    std::filesystem::path dir;
  };
  const Case cases[] = {
      {"", "/home/u", "/work/here"},
      {".", "/home/u", "/work/here"},
      {"state", "/home/u", "/work/here/state"},
      {"../state/", "/home/u", "/work/state"},
      {"/srv/state", "/home/u", "/srv/state"},
      {std::nullopt, std::nullopt, "/work/here/Zorv Sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zorv_sync_state.value_or("(unset)"));
    EXPECT_EQ(choose_state_dir({c.zorv_sync_state, std::nullopt, c.home, "/work/here"}), c.dir);
  }
}

// The sync metadata is the user's alone: the folder 0700 and each file right in it 0600,
// existing ones included; what a link points to is left alone.
TEST(StateDirTest, PrepareMakesTheFolderAndItsFilesPrivate) {
  namespace fs = std::filesystem;
  zorv::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "new" / "Zorv Sync";
  ASSERT_TRUE(prepare_state_dir(dir));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const fs::perms world_readable = fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read;
  for (const char* name : {"config.json", "state.db", "status.json", "app.log", "app.log.1"}) {
    { std::ofstream(dir / name) << "x"; }
    fs::permissions(dir / name, world_readable);
  }
  const fs::path outside = tmp.path() / "outside.txt";
  { std::ofstream(outside) << "x"; }
  fs::permissions(outside, world_readable);
  fs::create_symlink(outside, dir / "link");
  fs::create_directory(dir / "sub");

  ASSERT_TRUE(prepare_state_dir(dir));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* name : {"config.json", "state.db", "status.json", "app.log", "app.log.1"}) {
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, world_readable);
}

}  // namespace
}  // namespace zorv::app
