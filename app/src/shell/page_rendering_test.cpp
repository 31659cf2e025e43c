/*
 * Checks the search for a render node, and the decision built on it, against temporary folders, so
 * the result doesn't depend on the machine's own devices. The second test changes the process's
 * environment and clears the variable before and after.
 */
#include "shell/page_rendering.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness/test_server.h"

namespace zorv::shell {
namespace {

TEST(PageRenderingTest, OnlyARenderNodeCountsAsAGpu) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;  // nothing at all: no folder
    bool folder;
    bool gpu;
  };
  const Case cases[] = {
      {"no /dev/dri at all (a virtual machine, a container)", {}, false, false},
      {"an empty /dev/dri", {}, true, false},
      {"a display card without a render node (simpledrm, cirrus)",
       {"card0", "by-path"},
       true,
       false},
      {"a GPU's render node beside its card", {"card0", "renderD128"}, true, true},
      {"a second GPU's render node alone", {"renderD129"}, true, true},
  };
  for (const Case& c : cases) {
    zorv::testing::TempDir dir;
    const std::filesystem::path dri = dir.path() / "dri";
    // With no folder made, opening the iterator fails, and the answer must still be false.
    if (c.folder) std::filesystem::create_directory(dri);
    // Plain empty files are enough: the check reads names, not file types.
    for (const std::string& name : c.entries) std::ofstream(dri / name) << "";
    EXPECT_EQ(has_render_node(dri), c.gpu) << c.what;
  }
}

TEST(PageRenderingTest, WithoutAGpuThePagePaintsOnTheCpuUnlessTheUserChoseOtherwise) {
  zorv::testing::TempDir dir;
  // A value inherited from the caller's environment would make the null check below fail.
  unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  std::filesystem::create_directory(dir.path() / "gpu");
  std::ofstream(dir.path() / "gpu" / "renderD128") << "";
  EXPECT_FALSE(choose_page_rendering(dir.path() / "gpu").software);
  EXPECT_EQ(getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), nullptr);

  EXPECT_TRUE(choose_page_rendering(dir.path() / "none").software);
  ASSERT_NE(getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), nullptr);
  EXPECT_STREQ(getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");

  // Any existing value stands, even "0", while `software` still reports that no node was found.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", 1);
  EXPECT_TRUE(choose_page_rendering(dir.path() / "none").software);
  EXPECT_STREQ(getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "0");
  unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
}

}  // namespace
}  // namespace zorv::shell
