// The supervisor's operations and its snapshot, with stand-in engines.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "supervisor/supervisor.h"
#include "supervisor/testing/harness.h"
#include "supervisor/testing/recording_updater.h"

namespace zorv::supervisor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Engines;
using testing::FakeBehaviour;
using testing::SupervisorHarness;
using testing::test_config;
using Lines = std::vector<std::string>;

using testing::progress_of;
using testing::update_of;

// Newest differs from the order shown without a configuration, Path, so a snapshot that failed to
// copy the order would be noticed.
AgentConfig config_with_pair() {
  PairConfig p;
  p.id = "0a1b2c3d4e5f6071";
  p.local_path = "/home/alice/Documents";
  p.remote_path = "/Documents";
  AgentConfig c = test_config("https://files.example.com", {p});
  c.order = TransferOrder::Newest;
  return c;
}

// Reads the flag from disk, apart from what the supervisor holds in memory. Nothing is returned
// when the file can't be loaded, as in the case that never signed in.
std::optional<bool> paused_in_file(const std::filesystem::path& state) {
  Result<AgentConfig> c = load_config(state);
  return c ? std::optional<bool>(c->paused) : std::nullopt;
}

// Walks through the states from before sign-in to a stopped engine. Signed-in follows the
// configuration and the token, while status and progress follow the engine, so the last row
// expects signed_in to be true with neither value shown.
TEST(SnapshotBuildTest, WhatEachStateShows) {
  struct Case {
    std::string name;
    bool config;
    bool token;
    bool stopped;  // the engine is stopped again before the values are set
    bool values;   // a status and a progress are held
    bool signed_in;
    bool status_shown;
  };
  const Case cases[] = {
      {"before sign-in", false, false, false, false, false, false},
      {"signed out with a configuration", true, false, false, false, false, false},
      {"engine fresh: no status yet", true, true, false, false, true, false},
      {"engine with status and progress", true, true, false, true, true, true},
      {"engine stopped, values still held", true, true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorHarness h;
    if (c.config) h.write_config(config_with_pair());
    if (c.token) {
      ASSERT_TRUE(h.tokens().write("tok-1"));
    }
    h.supervisor().start_supervisor();
    // An engine runs only where a token was stored: the second row has a configuration but no
    // token, and starts none.
    ASSERT_EQ(h.engine_handle().has_value(), c.token);
    if (c.stopped) h.run([&]() { return h.supervisor().stop_engine(); });
    // The guard has to go at the end of this block, since build_snapshot locks the state itself.
    if (c.values) {
      StateGuard s = h.supervisor().lock_state();
      s->status = engine::Status{};
      s->progress = engine::Progress{};
    }
    const AppSnapshot snap = h.supervisor().build_snapshot();
    EXPECT_EQ(snap.signed_in, c.signed_in);
    EXPECT_EQ(snap.status.has_value(), c.status_shown);
    EXPECT_EQ(snap.progress.has_value(), c.status_shown);
    EXPECT_EQ(snap.computer_name, "Build Box");
    // Fixed text that has to be changed together with kVersion.
    EXPECT_EQ(snap.version, "0.11.1");
    EXPECT_EQ(snap.state_dir, h.state_dir().string());
    EXPECT_TRUE(std::holds_alternative<update_state::Idle>(snap.update));
    if (c.config) {
      EXPECT_EQ(snap.server_url, "https://files.example.com");
      EXPECT_EQ(snap.username, "alice");
      EXPECT_EQ(snap.device_name, "Test Laptop");
      EXPECT_EQ(snap.pairs, config_with_pair().pairs);
      EXPECT_EQ(snap.order, TransferOrder::Newest);
    } else {
      EXPECT_EQ(snap.server_url, "");
      EXPECT_EQ(snap.username, "");
      // Without a configuration the computer's name stands in for the device name; with one, the
      // two differ, "Build Box" against "Test Laptop".
      EXPECT_EQ(snap.device_name, "Build Box");
      EXPECT_TRUE(snap.pairs.empty());
      EXPECT_FALSE(snap.paused);
      EXPECT_EQ(snap.order, TransferOrder::Path);
    }
  }
}

TEST(SnapshotBuildTest, AStateFolderThatIsNotUtf8IsShownWithReplacements) {
  // The byte 0xff can't occur in UTF-8. It comes out as one replacement character, U+FFFD, whose
  // three bytes are EF BF BD, and the rest of the name is kept.
  SupervisorHarness h(Engines::Fake, nullptr, "caf\xff");
  h.supervisor().publish_snapshot();
  // Read from the emitted event rather than from build_snapshot, so the test also shows that such
  // a path doesn't stop the event from being sent.
  const std::vector<json> snaps = h.shell().snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  const std::string shown = snaps[0]["stateDir"];
  EXPECT_TRUE(shown.ends_with("/caf\xEF\xBF\xBD")) << shown;
}

TEST(SnapshotBuildTest, AvatarAndAccentAreTheLastStored) {
  SupervisorHarness h;
  EXPECT_FALSE(h.supervisor().build_snapshot().avatar);
  EXPECT_FALSE(h.supervisor().build_snapshot().accent);
  h.supervisor().store_avatar("data:image/png;base64,iVBORw0KGgo=");
  h.supervisor().store_accent("green");
  AppSnapshot snap = h.supervisor().build_snapshot();
  EXPECT_EQ(snap.avatar, "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(snap.accent, "green");
  // Storing nothing removes the picture; the accent has its own slot and must survive.
  h.supervisor().store_avatar(std::nullopt);
  snap = h.supervisor().build_snapshot();
  EXPECT_FALSE(snap.avatar);
  EXPECT_EQ(snap.accent, "green");
}

TEST(SnapshotBuildTest, PublishUpdatesTheTrayBeforeTheEventAndRefreshTrayEmitsNothing) {
  SupervisorHarness h;
  h.supervisor().publish_snapshot();
  h.supervisor().refresh_tray();
  // The first two entries come from publish_snapshot, the last from refresh_tray, which builds a
  // snapshot for the tray alone.
  EXPECT_EQ(h.shell().calls(), (Lines{"tray", "event snapshot", "tray"}));
}

// The flag is shared through the handle, so it can be read here without the engine's help. Pausing
// sets it and resuming doesn't, which is why SetPaused appears twice.
TEST(EngineCommandTest, OnlyConfigureStopAndPauseSetTheInterruptFlag) {
  struct Case {
    engine::EngineCommand command;
    bool interrupts;
  };
  const Case cases[] = {
      {engine::command::SyncNow{}, false},
      {engine::command::SetPaused{false}, false},
      {engine::command::SetPaused{true}, true},
      {engine::command::ConfirmDeletes{"0a1b2c3d4e5f6071"}, false},
      {engine::command::RestoreDeletes{"0a1b2c3d4e5f6071"}, false},
      {engine::command::Configure{config_with_pair()}, true},
      {engine::command::Stop{}, true},
  };
  SupervisorHarness h;
  // A holding engine takes no commands, so it can't get at the flag between the send and the
  // check. The seven commands fit in the channel, which has room for 32 before a sender must wait.
  h.fakes().set_behaviour(FakeBehaviour::holding());
  h.sign_in(config_with_pair());
  std::optional<engine::EngineHandle> handle = h.engine_handle();
  ASSERT_TRUE(handle);
  for (const Case& c : cases) {
    // Cleared before each send, or a flag set by an earlier row would hide a command that leaves
    // it alone.
    handle->command_waiting->store(false);
    EXPECT_TRUE(h.run([&]() { return Supervisor::send_command(*handle, c.command); }));
    EXPECT_EQ(handle->command_waiting->load(), c.interrupts) << c.command.index();
  }
}

// The two halves differ in where the engine is missing: first the supervisor has none and must not
// open one, then a handle kept by the caller outlives its engine.
TEST(EngineCommandTest, WithoutAnEngineNothingIsSentAndAClosedChannelGivesFalse) {
  SupervisorHarness h;
  h.run([&]() { return h.supervisor().send_to_engine(engine::command::SyncNow{}); });
  h.run([&]() { return h.supervisor().deliver_to_engine(engine::command::SyncNow{}); });
  EXPECT_EQ(h.fakes().opened(), 0);

  h.sign_in(config_with_pair());
  // Copied before the stop, because afterwards the supervisor has no handle to give; the copy
  // stays valid but its channel is closed.
  std::optional<engine::EngineHandle> handle = h.engine_handle();
  ASSERT_TRUE(handle);
  h.run([&]() { return h.supervisor().stop_engine(); });
  EXPECT_FALSE(
      h.run([&]() { return Supervisor::send_command(*handle, engine::command::SyncNow{}); }));
}

// Each row checks four places: config.json, the engine, the published events and the configuration
// in memory. They must all change or all stay as they were.
TEST(ApplyPausedTest, SavesSendsAndPublishesOrChangesNothing) {
  struct Case {
    std::string name;
    bool config;
    bool initially_paused;
    bool paused;
    bool blocked_save;  // config.json.tmp is a folder: the write fails
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"pause", true, false, true, false, std::nullopt},
      {"the same value still saves, sends and publishes", true, true, true, false, std::nullopt},
      {"not signed in", false, false, true, false, "not signed in"},
      {"a failed save leaves the flag unchanged", true, false, true, true, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorHarness h;
    AgentConfig config = config_with_pair();
    config.paused = c.initially_paused;
    if (c.config) h.sign_in(config);
    // Made after the sign-in, so that it is the pause's own save that fails and config.json still
    // holds the earlier value.
    if (c.blocked_save) std::filesystem::create_directory(h.state_dir() / "config.json.tmp");
    // Counted after the sign-in, whose own events would otherwise look like published changes.
    const size_t events = h.shell().event_count();
    Result<void> r = h.run([&]() { return h.supervisor().apply_paused(c.paused); });
    ASSERT_EQ(r.has_value(), !c.error);
    if (c.error) {
      // Only part of the message is compared, as the system's error text may have more around it.
      EXPECT_NE(r.error().message().find(*c.error), std::string::npos) << r.error().message();
      EXPECT_EQ(h.shell().event_count(), events);  // nothing published
      EXPECT_TRUE(h.fakes().pauses().empty());     // nothing sent
      EXPECT_EQ(paused_in_file(h.state_dir()),
                c.config ? std::optional<bool>(c.initially_paused) : std::nullopt);
      if (c.config) {
        EXPECT_EQ(h.supervisor().build_snapshot().paused, c.initially_paused);
        // A later save of the configuration must not carry the refused value along.
        std::filesystem::remove(h.state_dir() / "config.json.tmp");
        // The guard keeps the state locked while the configuration in memory is saved, and lasts
        // to the end of this block.
        StateGuard s = h.supervisor().lock_state();
        ASSERT_TRUE(save_config(*s->config, h.state_dir()));
        EXPECT_EQ(paused_in_file(h.state_dir()), c.initially_paused);
      }
      continue;
    }
    EXPECT_EQ(paused_in_file(h.state_dir()), c.paused);
    // apply_paused returns once the command is in the channel, which can be before the engine has
    // taken it out, so the test has to wait.
    ASSERT_TRUE(h.fakes().wait_for([&] { return h.fakes().pauses().size() == 1; }));
    EXPECT_EQ(h.fakes().pauses(), std::vector<bool>{c.paused});
    const std::vector<json> snaps = h.shell().snapshots();
    ASSERT_EQ(snaps.size(), 3u);  // start-up (the start, then signed in), then the pause
    EXPECT_EQ(snaps.back()["paused"], c.paused);
  }
}

// The engine takes no command until all toggles are under way: the channel fills, and
// each toggle has to wait for a slot while the later ones wait for op_lock.
TEST(ApplyPausedTest, TwentyQuickTogglesReachTheEngineInTheOrderOfConfigJson) {
  SupervisorHarness h;
  h.fakes().set_behaviour(FakeBehaviour::holding());
  h.sign_in(config_with_pair());
  // These 32 commands use up every slot, so the first toggle can't finish its send and keeps
  // op_lock until the release.
  for (int i = 0; i < 32; ++i) {
    h.run([&]() { return h.supervisor().send_to_engine(engine::command::SyncNow{}); });
  }
  std::vector<std::future<Result<void>>> toggles;
  std::vector<bool> expected;
  for (int i = 0; i < 20; ++i) {
    // Even numbers pause and odd ones resume, so neighbours always differ and any swap shows. The
    // last, number 19, leaves the flag false.
    const bool paused = i % 2 == 0;
    expected.push_back(paused);
    // `paused` is captured by value because the toggle is still running after this round of the
    // loop has ended.
    toggles.push_back(h.spawn([&h, paused]() { return h.supervisor().apply_paused(paused); }));
    // The first toggle holds op_lock while it waits for a slot; each later one queues
    // behind the ones before it.
    ASSERT_TRUE(testing::eventually([&] {
      runtime::Semaphore& lock = h.supervisor().op_lock();
      // Toggle 0 holds the only permit with nobody waiting, toggle 1 makes one waiter, and toggle
      // 19 makes nineteen. Waiting for each count before spawning the next fixes the order;
      // without it the threads could queue in any order.
      return lock.available() == 0 && lock.waiting() == static_cast<size_t>(i);
    })) << "toggle "
        << i << " did not queue on op_lock";
  }
  // Must come after the last toggle has queued and before the first get, which would otherwise
  // wait for an engine that takes nothing.
  h.fakes().release();
  for (auto& t : toggles) EXPECT_TRUE(t.get());
  ASSERT_TRUE(h.fakes().wait_for([&] { return h.fakes().pauses().size() == 20; }));
  EXPECT_EQ(h.fakes().pauses(), expected);
  // The file, the commands received and the engine's own status must all end on the same value.
  EXPECT_EQ(paused_in_file(h.state_dir()), expected.back());
  EXPECT_EQ(h.engine_handle()->status_rx.get().paused, expected.back());
}

// The paths needn't exist on disk: the cases test how the id and the relative path are resolved as
// text. Empty parts are dropped, so "a//b/" becomes a/b and a leading slash doesn't make the path
// absolute. Parts of one or two dots are refused, even "./a", which would stay inside the folder.
TEST(PairLocalPathTest, ResolvesOnlyItemsInsideThePairFolder) {
  struct Case {
    std::string id;
    std::string rel;
    std::optional<std::string> path;
    std::string error;
  };
  // The length is given because a string built from the bare literal would end at the zero byte
  // and become "a", a valid path.
  const std::string nul_rel("a\0b", 3);
  const Case cases[] = {
      {"0a1b2c3d4e5f6071", "", "/home/alice/Documents", ""},
      {"0a1b2c3d4e5f6071", "a//b/", "/home/alice/Documents/a/b", ""},
      {"0a1b2c3d4e5f6071", "/notes/plan.txt", "/home/alice/Documents/notes/plan.txt", ""},
      {"0A1B2C3D4E5F6071", "", std::nullopt, "that folder isn't synced any more"},
      {"ffffffffffffffff", "a", std::nullopt, "that folder isn't synced any more"},
      {"0a1b2c3d4e5f6071", "..", std::nullopt, "that item isn't inside the synced folder"},
      {"0a1b2c3d4e5f6071", "a/../../etc", std::nullopt, "that item isn't inside the synced folder"},
      {"0a1b2c3d4e5f6071", "./a", std::nullopt, "that item isn't inside the synced folder"},
      {"0a1b2c3d4e5f6071", nul_rel, std::nullopt, "that item isn't inside the synced folder"},
  };
  SupervisorHarness h;
  // Asked before any configuration is loaded, where the error has to be about signing in and not
  // about the folder.
  Result<std::filesystem::path> none = h.supervisor().pair_local_path("0a1b2c3d4e5f6071", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not signed in");
  h.write_config(config_with_pair());
  h.supervisor().start_supervisor();  // a configuration without a token is enough
  for (const Case& c : cases) {
    Result<std::filesystem::path> r = h.supervisor().pair_local_path(c.id, c.rel);
    if (c.path) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().message();
      EXPECT_EQ(*r, std::filesystem::path(*c.path));
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().message(), c.error) << c.rel;
    }
  }
}

// Moves from no configuration to a configuration alone and then to one with a token; the address
// is available from the second step, the session only at the third.
TEST(CopiesTest, SessionAndServerUrlNeedWhatTheySay) {
  SupervisorHarness h;
  EXPECT_FALSE(h.supervisor().session());
  EXPECT_FALSE(h.supervisor().server_url());
  h.write_config(config_with_pair());
  h.supervisor().start_supervisor();
  EXPECT_FALSE(h.supervisor().session());  // a configuration but no token
  EXPECT_EQ(h.supervisor().server_url(), "https://files.example.com");
  // The temporary guard ends with this statement, so session() can take the lock on the next one.
  h.supervisor().lock_state()->token = "tok-1";
  std::optional<Session> s = h.supervisor().session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->server_url, "https://files.example.com");
  EXPECT_EQ(s->token, "tok-1");
}

// Plays an engine that is replaced while its last report is still on the way: the report carries
// the old generation and must not appear as the new engine's progress.
TEST(CopiesTest, ProgressIsKeptOnlyForTheRunningGeneration) {
  SupervisorHarness h;
  EXPECT_FALSE(h.supervisor().store_progress(0, engine::Progress{}));  // no engine
  h.sign_in(config_with_pair());
  const uint64_t first = h.generation();
  EXPECT_TRUE(h.supervisor().store_progress(first, progress_of("a")));
  h.run([&]() { return h.supervisor().stop_engine(); });
  ASSERT_TRUE(h.supervisor().start_engine());
  // Each start raises the generation by one, which is what makes the old number useless.
  EXPECT_EQ(h.generation(), first + 1);
  EXPECT_FALSE(h.supervisor().lock_state()->progress);  // cleared by the start
  EXPECT_FALSE(h.supervisor().store_progress(first, progress_of("old")));
  EXPECT_FALSE(h.supervisor().lock_state()->progress);
  // Clearing the progress is a valid report too, so the answer is true although nothing is held
  // afterwards.
  EXPECT_TRUE(h.supervisor().store_progress(first + 1, std::nullopt));
}

// Covers three situations in one folder: nothing to remove, everything removable, and one name
// that can't be removed.
TEST(EngineStateOnDiskTest, RemovesWhatIsThereAndReportsWhatStays) {
  SupervisorHarness h;
  EXPECT_TRUE(h.supervisor().remove_engine_state().empty());  // an empty folder
  // config.json is put among them to show that it isn't engine state: it has to survive the
  // removal.
  for (const char* name : {"state.db", "state.db-wal", "status.json", "config.json"}) {
    std::ofstream(h.state_dir() / name) << "x";
  }
  EXPECT_TRUE(h.supervisor().remove_engine_state().empty());
  for (const char* name : {"state.db", "state.db-wal", "status.json"}) {
    EXPECT_FALSE(std::filesystem::exists(h.state_dir() / name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(h.state_dir() / "config.json"));
  // A state.db that cannot go (here a folder with something in it) is reported; the
  // other names are still tried.
  std::filesystem::create_directories(h.state_dir() / "state.db" / "inner");
  std::ofstream(h.state_dir() / "status.json") << "x";
  std::vector<RemoveFailure> failures = h.supervisor().remove_engine_state();
  // Just one failure is expected, as state.db-wal is missing by now and a missing file counts as
  // removed. status.json must be gone although state.db failed.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, "state.db");
  EXPECT_FALSE(failures[0].error.message().empty());
  EXPECT_FALSE(std::filesystem::exists(h.state_dir() / "status.json"));
}

// Setting the state publishes by itself, so one call gives exactly one event, and its JSON carries
// the state's name beside the fields of that state.
TEST(UpdateStateTest, SetPublishesAndNotifiedVersionsAreAnnouncedOnce) {
  SupervisorHarness h;
  h.supervisor().set_update_state(update_state::Available{"1.2.0", "notes"});
  EXPECT_EQ(h.supervisor().current_update_state(),
            UpdateState(update_state::Available{"1.2.0", "notes"}));
  const std::vector<json> snaps = h.shell().snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["update"],
            json({{"state", "available"}, {"version", "1.2.0"}, {"notes", "notes"}}));

  std::vector<bool> answers;
  // The second 1.2.0 is refused as a repeat, but the last one is accepted again because 1.3.0 has
  // replaced it as the remembered version.
  for (const char* v : {"1.2.0", "1.2.0", "1.3.0", "1.2.0"}) {
    answers.push_back(h.supervisor().mark_update_notified(v));
  }
  EXPECT_EQ(answers, (std::vector<bool>{true, false, true, true}));
}

// The slot is no queue: a store overwrites what is there, a take leaves it empty, and storing
// nothing empties it too.
TEST(UpdateStateTest, PendingSlotHoldsOneUpdateUntilTakenOrEmptied) {
  SupervisorHarness h;
  auto take = [&] { return h.run([&]() { return h.supervisor().take_pending_update(); }); };
  auto store = [&](std::optional<PendingUpdate> u) {
    h.run([&]() { return h.supervisor().store_pending_update(std::move(u)); });
  };
  EXPECT_FALSE(take());
  store(update_of("1.2.0"));
  store(update_of("1.3.0"));  // replaces
  // Must give 1.3.0; the overwritten 1.2.0 is not handed out by the take after it either.
  std::optional<PendingUpdate> got = take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, "1.3.0");
  EXPECT_FALSE(take());  // taken out
  store(update_of("1.4.0"));
  store(std::nullopt);  // a check that found nothing empties the slot
  EXPECT_FALSE(take());
}

// The recorded true marks the check as started by the user. The recorder leaves the update state
// as it was, so the value set beforehand must come back in the snapshot that the command returns.
TEST(UpdaterSeamTest, TheCheckCommandIsAUserStartedCheckThenASnapshot) {
  SupervisorHarness h;
  testing::RecordingUpdater updater;
  h.supervisor().set_update_state(update_state::UpToDate{5});
  AppSnapshot snap = h.run([&]() { return check_update(updater, h.supervisor()); });
  EXPECT_EQ(updater.checks(), std::vector<bool>{true});
  EXPECT_EQ(snap.update, UpdateState(update_state::UpToDate{5}));
}

}  // namespace
}  // namespace zorv::supervisor
