// A stand-in desktop service for tests: a Python GLib program (file_manager.py,
// notifications.py in this folder) that owns its name on the session bus and records
// each call it gets, one line each, in a file.
#pragma once

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor/testing/harness.h"

namespace zorv::shell::testing {

class BusService {
 public:
  // Starts `script` and waits until it owns its name; `dir` holds its record.
  BusService(const std::filesystem::path& script, const std::filesystem::path& dir)
      : record_(dir / (script.stem().string() + ".record")) {
    const std::filesystem::path ready = dir / (script.stem().string() + ".ready");
    const std::string s = script.string();
    const char* argv[] = {"/usr/bin/python3", s.c_str(), record_.c_str(), ready.c_str(), nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                       nullptr, nullptr, &pid_, &err)) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
      return;
    }
    EXPECT_TRUE(supervisor::testing::eventually([&] { return std::filesystem::exists(ready); }))
        << s << " didn't start";
  }
  ~BusService() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // The calls recorded so far.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(record_, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path record_;
  GPid pid_ = 0;
};

}  // namespace zorv::shell::testing
