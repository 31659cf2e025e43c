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
#include "tree_listing.h"
#include "wait_until.h"

namespace zorv::sync_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::EngineCommand;
using engine::Status;

constexpr const char* kPair = "abcdef0123456789";

using zorv::testing::list_tree;
using zorv::testing::ListedEntry;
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
    count_passes(o);
    auto t = engine::EngineThread::start(engine::testing::test_config(server().url(), {pair}),
                                         token_, std::move(o));
    ASSERT_TRUE(t) << t.error().text();
    thread_ = std::move(*t);
  }
  void start() { start(pair_config()); }

  // Makes the engine count its passes and the commands it applied (sync_once).
  void count_passes(engine::EngineOptions& o) {
    passes_ = 0;
    commands_ = 0;
    sent_ = 0;
    passes_after_ = 0;
    o.on_command = [this] { ++commands_; };
    o.on_pass = [this] {
      passes_after_ = commands_.load();
      ++passes_;
    };
  }

  void stop() {
    if (!thread_) return;
    auto sent =
        rt_.spawn([h = thread_->handle()]() { return h.send_command(engine::command::Stop{}); },
                  runtime::asio::use_future);
    EXPECT_TRUE(thread_->wait_for(
        std::chrono::duration_cast<std::chrono::seconds>(zorv::testing::kWaitLimit)));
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
    if (!std::holds_alternative<engine::command::Stop>(c)) ++sent_;
    return rt_.block_on([&]() { return thread_->handle().send_command(std::move(c)); });
  }
  Status status() const { return *thread_->handle().status_rx.borrow(); }

  // Asks for a pass and waits until one has ended that began after the request, so
  // that what the test sees next is what a whole pass made of the state before it.
  bool sync_once() {
    if (!send(engine::command::SyncNow{})) return false;
    const int wanted = sent_;
    return eventually([&] { return passes_after_ >= wanted; });
  }

  // Asks for passes until `done` holds after one (at most 30 passes).
  bool sync_until(const std::function<bool()>& done) {
    for (int round = 0; round < 30; ++round) {
      if (!sync_once()) return false;
      if (done()) return true;
    }
    return done();
  }

  // Waits for `done`, without asking for passes.
  static bool eventually(const std::function<bool()>& done) {
    return zorv::testing::wait_until(done);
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
    for (const ListedEntry& e : list_tree(local())) {
      if (e.regular) {
        out.emplace(e.rel.generic_string(), read_file(local() / e.rel));
      }
    }
    return out;
  }
  // Every file under the server's /P (rel -> content). The engine may move a file between
  // the listing and the read of its content: then the tree is read again.
  std::map<std::string, std::string> server_files() {
    for (int tries = 0;; ++tries) {
      std::map<std::string, std::string> out;
      bool whole = true;
      for (const nlohmann::json& item : server().tree()) {
        const std::string path = item["path"];
        if (item["type"] != "file" || !path.starts_with("/P/")) continue;
        try {
          out.emplace(path.substr(3), server().content(path));
        } catch (const std::runtime_error&) {
          if (tries == 100) throw;
          whole = false;  // gone since the listing
          break;
        }
      }
      if (whole) return out;
    }
  }
  // The contents of every file that went to the trash.
  std::multiset<std::string> trashed() const {
    std::multiset<std::string> out;
    for (const ListedEntry& e : list_tree(trash())) {
      if (e.regular) out.insert(read_file(trash() / e.rel));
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
  // Commands sent, commands the engine applied, and how many it had applied when its
  // last pass ended.
  std::atomic<int> sent_{0};
  std::atomic<int> commands_{0};
  std::atomic<int> passes_after_{0};
  int writes_ = 0;
  std::unique_ptr<engine::EngineThread> thread_;
};

}  // namespace zorv::sync_tests
