// Tests' view of app.log: the file logger writing into a temporary state folder, and
// the texts of the lines written there.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/test_server.h"
#include "logging/log.h"

namespace zorv::logging::testing {

// Logs into app.log of a temporary folder with the standard filter while it lives.
class TestLog {
 public:
  TestLog() { init_logging(dir_.path(), LogFilter::standard()); }

  const std::filesystem::path& dir() const { return dir_.path(); }

  std::string text() const {
    std::ifstream in(dir_.path() / "app.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Each line without its time: " WARN text", "ERROR text", " INFO text".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::stringstream s(text());
    for (std::string line; std::getline(s, line);) {
      out.push_back(line.size() > 28 ? line.substr(28) : line);
    }
    return out;
  }

 private:
  zorv::testing::TempDir dir_;
};

}  // namespace zorv::logging::testing
