// Two-sided scenarios: the engine on its own thread against the test server, a pair
// folder and a trash folder in a temporary folder. Tests change either side, ask the
// engine to sync until the sides agree, and compare both trees, the trash and the
// requests the server saw.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/face.h"
#include "engine/test_support.h"
#include "harness/test_server.h"
#include "localfs/ops.h"
#include "platform/test_files.h"
#include "runtime/runtime.h"

namespace zorv::sync_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::EngineCommand;
using engine::Status;

constexpr const char* kPair = "abcdef0123456789";

using zorv::testing::read_file;

class SyncTest : public engine::testing::ServerSuite {
 protected:
  void SetUp() override {
    ServerSuite::SetUp();
    server().configure({{"quickTransfers", true}});
    server().mkdir("/P");
    fs::create_directories(local());
  }
  void TearDown() override { stop(); }

  fs::path local() const { return dir_.path() / "local"; }
  fs::path trash() const { return dir_.path() / "trash"; }

  PairConfig pair_config(Mode mode = Mode::TwoWay, FirstSync first = FirstSync::Merge) const {
    PairConfig p = engine::testing::test_pair(kPair, local(), "/P");
    p.mode = mode;
    p.first_sync = first;
    return p;
  }

  void start(PairConfig pair) {
    engine::EngineOptions o = engine::testing::test_options(dir_.path() / "state");
    o.trash_dir = trash();
    o.watch_debounce = runtime::Millis(100);
    o.on_pass = [this] { ++passes_; };
    auto t = engine::EngineThread::start(engine::testing::test_config(server().url(), {pair}),
                                         token_, std::move(o));
    ASSERT_TRUE(t) << t.error().text();
    thread_ = std::move(*t);
  }
  void start() { start(pair_config()); }

  void stop() {
    if (!thread_) return;
    auto sent =
        rt_.spawn([h = thread_->handle()]() { return h.send_command(engine::command::Stop{}); },
                  runtime::asio::use_future);
    EXPECT_TRUE(thread_->wait_for(10s));
    thread_.reset();
    sent.wait();
  }

  // Starts the next case of a table from nothing: the engine stopped, the server
  // emptied, no state, an empty pair folder and an empty trash.
  void start_over() {
    stop();
    SetUp();
    fs::remove_all(dir_.path() / "state");
    fs::remove_all(local());
    fs::remove_all(trash());
    fs::create_directories(local());
  }

  bool send(EngineCommand c) {
    return rt_.block_on([&]() { return thread_->handle().send_command(std::move(c)); });
  }
  Status status() const { return *thread_->handle().status_rx.borrow(); }

  // Asks for passes until `done` holds after one (at most about 30 passes).
  bool sync_until(const std::function<bool()>& done) {
    for (int round = 0; round < 30; ++round) {
      const int before = passes_;
      if (!send(engine::command::SyncNow{})) return false;
      for (int i = 0; i < 2000 && passes_ == before; ++i) std::this_thread::sleep_for(5ms);
      if (done()) return true;
    }
    return done();
  }

  // Waits up to 10 s for `done`, without asking for passes.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  // A local file, last written at a time of its own well in the past: never "still
  // being written", and every edit changes its time.
  void write(const std::string& rel, const std::string& content) {
    const fs::path p = local() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ASSERT_TRUE(set_local_mtime(p, next_mtime()));
  }
  std::string read(const std::string& rel) const { return read_file(local() / rel); }
  bool here(const std::string& rel) const { return fs::exists(local() / rel); }
  int64_t next_mtime() { return 1'700'000'000'000 + (++writes_) * 2'000; }

  // Every file of the local tree (rel -> content), without the engine's own files.
  std::map<std::string, std::string> local_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(local())) {
      if (!e.is_regular_file()) continue;
      out.emplace(fs::relative(e.path(), local()).generic_string(), read_file(e.path()));
    }
    return out;
  }
  // Every file under the server's /P (rel -> content).
  std::map<std::string, std::string> server_files() {
    std::map<std::string, std::string> out;
    for (const nlohmann::json& item : server().tree()) {
      const std::string path = item["path"];
      if (item["type"] != "file" || !path.starts_with("/P/")) continue;
      out.emplace(path.substr(3), server().content(path));
    }
    return out;
  }
  // The contents of every file that went to the trash.
  std::multiset<std::string> trashed() const {
    std::multiset<std::string> out;
    if (!fs::exists(trash())) return out;
    for (const auto& e : fs::recursive_directory_iterator(trash())) {
      if (e.is_regular_file()) out.insert(read_file(e.path()));
    }
    return out;
  }
  // Requests whose method is `method` and whose path begins with `prefix`.
  size_t count_requests(const std::string& method, const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : server().requests()) {
      if (r.method == method && r.path.starts_with(prefix)) ++n;
    }
    return n;
  }
  // Both trees, for a failure's message.
  std::string both_sides() {
    std::string out = "here:";
    for (const auto& [rel, content] : local_files()) out += " " + rel + "=" + content + ";";
    out += " server:";
    for (const auto& [rel, content] : server_files()) out += " " + rel + "=" + content + ";";
    return out;
  }
  bool in_sync() {
    std::map<std::string, std::string> here = local_files();
    return !here.empty() && here == server_files();
  }

  zorv::testing::TempDir dir_;
  runtime::Runtime rt_;
  std::atomic<int> passes_{0};
  int writes_ = 0;
  std::unique_ptr<engine::EngineThread> thread_;
};

}  // namespace zorv::sync_tests
