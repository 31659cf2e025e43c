#include "main/state_dir.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zorv::app
