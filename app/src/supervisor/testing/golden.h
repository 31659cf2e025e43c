// Golden files of the web UI's JSON forms, in testdata/golden: compared byte for byte.
// With ZORV_UPDATE_GOLDEN=1 set, a test writes the file instead (then review the diff).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zorv::supervisor::testing {

inline void expect_golden(const std::string& name, const std::string& text) {
  const std::filesystem::path path = std::filesystem::path(ZORV_GOLDEN_DIR) / name;
  if (const char* update = std::getenv("ZORV_UPDATE_GOLDEN");
      update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no golden file " << path;
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(text, s.str()) << name;
}

}  // namespace zorv::supervisor::testing
