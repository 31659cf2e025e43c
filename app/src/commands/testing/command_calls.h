// Calls through dispatch_command for the command tests, a desktop that these commands
// never reach, and a record of what a failed command must leave alone.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "supervisor/testing/harness.h"

namespace zorv::commands::testing {

// The commands under test use no plugin: each one fails if it is reached.
class NoDesktop final : public AppHandle, shell::Opener, shell::StartAtLogin, shell::FolderDialog {
 public:
  void show_main_window() override { ADD_FAILURE() << "the window was shown"; }
  shell::Opener& opener() override { return *this; }
  shell::StartAtLogin& start_at_login() override { return *this; }
  shell::FolderDialog& folder_dialog() override { return *this; }

 private:
  Result<void> open_path(const std::filesystem::path&) override { return refuse(); }
  Result<void> open_link(std::string_view) override { return refuse(); }
  Result<void> reveal(const std::filesystem::path&) override { return refuse(); }
  Result<bool> is_enabled() override { return refuse(); }
  Result<void> enable() override { return refuse(); }
  Result<void> disable() override { return refuse(); }
  void pick_folder(std::string, Done) override { (void)refuse(); }
  static tl::unexpected<Error> refuse() {
    ADD_FAILURE() << "a desktop plugin was used";
    return fail("no desktop here");
  }
};

// Calls `name` and waits for its one answer.
inline CommandAnswer call(supervisor::testing::SupervisorHarness& h, AppHandle& app,
                          CommandBodies& bodies, const std::string& name,
                          const nlohmann::json& args) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  std::future<CommandAnswer> answer = promise->get_future();
  EXPECT_TRUE(dispatch_command(
      {&h.supervisor(), &app, &h.rt(), &bodies},
      {name, args, [promise](CommandAnswer a) { promise->set_value(std::move(a)); }}));
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return CommandAnswer::failure("no answer");
  }
  return answer.get();
}

// The message of a failed answer ("" and a test failure for a reply).
inline std::string failure_text(const CommandAnswer& a) {
  EXPECT_FALSE(a.ok) << a.json;
  return a.ok ? "" : nlohmann::json::parse(a.json).get<std::string>();
}
// The reply of a successful answer (null and a test failure for a failure).
inline nlohmann::json reply_of(const CommandAnswer& a) {
  EXPECT_TRUE(a.ok) << a.json;
  return a.ok ? nlohmann::json::parse(a.json) : nlohmann::json();
}

// config.json's file identity: every save replaces the file, so a new inode is a write.
inline std::pair<ino_t, std::string> config_file(const std::filesystem::path& state_dir) {
  struct stat st {};
  const std::filesystem::path p = state_dir / "config.json";
  if (::stat(p.c_str(), &st) != 0) return {0, ""};
  if (!S_ISREG(st.st_mode)) return {st.st_ino, ""};
  std::ifstream in(p, std::ios::binary);
  return {st.st_ino, std::string(std::istreambuf_iterator<char>(in), {})};
}

// What a failed command must not have touched: config.json, the published snapshots
// and, up to a later marker command, the engine's commands.
class Untouched {
 public:
  explicit Untouched(supervisor::testing::SupervisorHarness& h)
      : h_(h),
        file_(config_file(h.state_dir())),
        events_(h.shell().event_count()),
        commands_(h.fakes().received().size()) {}

  // Checks the file and the events now; with a running engine, sends SyncNow and checks
  // that it is the only command the engine got since.
  void check(AppHandle& app, CommandBodies& bodies) const {
    EXPECT_EQ(config_file(h_.state_dir()), file_) << "config.json was written";
    EXPECT_EQ(h_.shell().event_count(), events_) << "something was published";
    if (h_.fakes().live() == 0) return;
    EXPECT_EQ(call(h_, app, bodies, "sync_now", nlohmann::json::object()).json, "null");
    ASSERT_TRUE(h_.fakes().wait_for([&] { return h_.fakes().received().size() > commands_; }));
    const auto received = h_.fakes().received();
    ASSERT_EQ(received.size(), commands_ + 1) << "the engine got a command";
    EXPECT_TRUE(std::holds_alternative<engine::command::SyncNow>(received.back()));
  }

 private:
  supervisor::testing::SupervisorHarness& h_;
  std::pair<ino_t, std::string> file_;
  size_t events_;
  size_t commands_;
};

}  // namespace zorv::commands::testing
