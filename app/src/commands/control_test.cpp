// The engine control and preference commands through dispatch_command, with stand-in
// engines and, for the accent colour, the test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "commands/testing/command_calls.h"

namespace zorv::commands {
namespace {

using Json = nlohmann::json;
using supervisor::testing::SupervisorHarness;
using supervisor::testing::test_config;
using testing::failure_text;
using testing::reply_of;
using testing::Untouched;
namespace fs = std::filesystem;

// Runs commands by name against one harness, which starts signed out; a test that needs an engine
// calls sign_in() first.
class ControlTest : public ::testing::Test {
 protected:
  CommandAnswer call(const std::string& name, const Json& args) {
    return testing::call(h_, app_, bodies_, name, args);
  }
  // Returns once exactly one engine is live, so that commands sent afterwards have a receiver. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void sign_in(std::string address = "http://127.0.0.1:1", const std::string& token = "tok-1") {
    h_.sign_in(test_config(std::move(address)), token);
    ASSERT_TRUE(h_.fakes().wait_for([&] { return h_.fakes().live() == 1; }));
  }
  // Waits for the engine's next command after `count` and gives it.
  engine::EngineCommand command_after(size_t count) {
    // `count` is the index of the awaited command in the growing list: with 2 received so far,
    // command_after(2) waits for a third and returns got[2]. After a timeout the EXPECT has
    // already failed the test, and the empty command merely avoids reading past the end.
    EXPECT_TRUE(h_.fakes().wait_for([&] { return h_.fakes().received().size() > count; }));
    const auto got = h_.fakes().received();
    return got.size() > count ? got[count] : engine::EngineCommand{};
  }
  // Makes config.json impossible to replace.
  void block_config() {
    // The file gives way to a directory of the same name with an entry inside, and a file can't be
    // renamed over a directory that isn't empty.
    fs::remove(h_.state_dir() / "config.json");
    fs::create_directories(h_.state_dir() / "config.json" / "blocker");
  }

  SupervisorHarness h_;
  testing::NoDesktop app_;
  CommandBodies bodies_;
};

// Without an engine, sync_now and resolve_deletes still answer null, while the two commands that
// would change the configuration refuse. The extra `id` given to sync_now also shows that a key
// the command doesn't read does no harm.
TEST_F(ControlTest, SignedOutTheEngineCommandsDoNothingOrRefuse) {
  EXPECT_EQ(call("sync_now", {{"id", "ignored"}}).json, "null");
  EXPECT_EQ(call("resolve_deletes", {{"id", "00000000000000aa"}, {"choice", "delete"}}).json,
            "null");
  EXPECT_EQ(failure_text(call("set_paused", {{"paused", true}})), "not signed in");
  EXPECT_EQ(failure_text(call("set_order", {{"order", "newest"}})), "not signed in");
  EXPECT_EQ(h_.shell().event_count(), 0u);
  EXPECT_FALSE(fs::exists(h_.state_dir() / "config.json"));
}

TEST_F(ControlTest, EngineCommandsReachTheEngine) {
  sign_in();
  // Counting starts from what the engine has received so far, so commands sent during the sign-in
  // don't shift the indexes. Each n++ below then stands for one expected command, in order.
  size_t n = h_.fakes().received().size();
  EXPECT_EQ(call("sync_now", Json::object()).json, "null");
  EXPECT_TRUE(std::holds_alternative<engine::command::SyncNow>(command_after(n++)));
  EXPECT_EQ(call("resolve_deletes", {{"id", "0000000000000abc"}, {"choice", "delete"}}).json,
            "null");
  const engine::EngineCommand confirm = command_after(n++);
  ASSERT_TRUE(std::holds_alternative<engine::command::ConfirmDeletes>(confirm));
  EXPECT_EQ(std::get<engine::command::ConfirmDeletes>(confirm).pair_id, "0000000000000abc");
  // An id no pair has is passed on as it is.
  EXPECT_EQ(call("resolve_deletes", {{"id", "nope"}, {"choice", "restore"}}).json, "null");
  const engine::EngineCommand restore = command_after(n++);
  ASSERT_TRUE(std::holds_alternative<engine::command::RestoreDeletes>(restore));
  EXPECT_EQ(std::get<engine::command::RestoreDeletes>(restore).pair_id, "nope");
  // Refusals send nothing.
  struct Case {
    const char* name;
    Json args;
    std::string failure;
  };
  // The first three cases pass the argument reader and are refused in the body, which compares the
  // choice exactly: " restore" keeps its space, hence the two spaces in the sentence. The last
  // three fail in the reader, before the body runs.
  const Case cases[] = {
      {"resolve_deletes", {{"id", "a"}, {"choice", "Delete"}}, "unknown choice Delete"},
      {"resolve_deletes", {{"id", "a"}, {"choice", " restore"}}, "unknown choice  restore"},
      {"resolve_deletes", {{"id", "a"}, {"choice", ""}}, "unknown choice "},
      {"resolve_deletes",
       {{"id", "a"}},
       "command `resolve_deletes` is missing its argument `choice`"},
      {"set_paused",
       {{"paused", "true"}},
       "invalid argument `paused` of command `set_paused`: expected true or false, got a string"},
      {"set_order",
       {{"order", "Newest"}},
       "invalid argument `order` of command `set_order`: unknown variant `Newest`, expected one of "
       "`path`, `newest`, `smallest`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Taken anew before each call, so a change is reported under the case that caused it.
    const Untouched before(h_);
    EXPECT_EQ(failure_text(call(c.name, c.args)), c.failure);
    before.check(app_, bodies_);
  }
}

TEST_F(ControlTest, SetPausedAndSetOrderSaveSendAndPublishEvenWithoutAChange) {
  sign_in();
  size_t n = h_.fakes().received().size();
  const auto file = testing::config_file(h_.state_dir());
  size_t events = h_.shell().event_count();
  Json snap = reply_of(call("set_paused", {{"paused", false}}));
  EXPECT_EQ(snap.at("paused"), false);
  // `paused` was already false, so the difference shows that the file was written again and not
  // skipped as unchanged.
  EXPECT_NE(testing::config_file(h_.state_dir()), file);
  const engine::EngineCommand pause = command_after(n++);
  ASSERT_TRUE(std::holds_alternative<engine::command::SetPaused>(pause));
  EXPECT_FALSE(std::get<engine::command::SetPaused>(pause).paused);
  // One command publishes one event; a second publication on the way would fail here.
  EXPECT_EQ(h_.shell().event_count(), events + 1);

  EXPECT_EQ(reply_of(call("set_paused", {{"paused", true}})).at("paused"), true);
  EXPECT_TRUE(load_config(h_.state_dir()).value().paused);
  EXPECT_TRUE(std::get<engine::command::SetPaused>(command_after(n++)).paused);

  // The order already in force ("path") is still saved, sent and published.
  const auto before_order = testing::config_file(h_.state_dir());
  events = h_.shell().event_count();
  snap = reply_of(call("set_order", {{"order", "path"}}));
  EXPECT_EQ(snap.at("order"), "path");
  EXPECT_NE(testing::config_file(h_.state_dir()), before_order);
  // Configure carries the whole configuration, not just the order, and it has to equal what was
  // saved.
  EXPECT_EQ(std::get<engine::command::Configure>(command_after(n++)).config,
            load_config(h_.state_dir()).value());
  EXPECT_EQ(h_.shell().event_count(), events + 1);
  EXPECT_EQ(reply_of(call("set_order", {{"order", "smallest"}})).at("order"), "smallest");
  EXPECT_EQ(std::get<engine::command::Configure>(command_after(n++)).config.order,
            TransferOrder::Smallest);
  EXPECT_EQ(load_config(h_.state_dir()).value().order, TransferOrder::Smallest);
}

TEST_F(ControlTest, AFailedSaveChangesNothing) {
  sign_in();
  block_config();
  // Taken after block_config(), so that the blocked file belongs to the starting state and doesn't
  // count as a change.
  const Untouched before(h_);
  const std::string paused = failure_text(call("set_paused", {{"paused", true}}));
  const std::string order = failure_text(call("set_order", {{"order", "newest"}}));
  // Only this part of the message is compared, since the rest depends on the operating system.
  EXPECT_NE(paused.find("os error"), std::string::npos) << paused;
  EXPECT_NE(order.find("os error"), std::string::npos) << order;
  before.check(app_, bodies_);
  // Copies the configuration, so what lock_state() returned is released at the end of this
  // statement and isn't held during the checks.
  const AgentConfig kept = *h_.supervisor().lock_state()->config;
  EXPECT_FALSE(kept.paused);
  EXPECT_EQ(kept.order, TransferOrder::Path);
}

// An engine that takes no command within 5 s: the command fails with that sentence, and
// config.json, the snapshot and the supervisor's configuration stay as they were, so
// that the page, the file and the running engine never show two states.
TEST_F(ControlTest, ACommandTheEngineNeverTookFailsAndChangesNothing) {
  // The pair commands below name this id; the pair has to exist for them to get as far as the
  // engine.
  PairConfig pair;
  pair.id = "00000000000000aa";
  pair.local_path = "/srv/Docs";
  pair.remote_path = "/Docs";
  // Has to be set before the sign-in, which opens the engine that is to behave this way.
  h_.fakes().set_behaviour(supervisor::testing::FakeBehaviour::deaf());
  h_.sign_in(test_config("http://127.0.0.1:1", {pair}));
  ASSERT_TRUE(h_.fakes().wait_for([&] { return h_.fakes().live() == 1; }));
  // The 32 slots taken: the next command waits for one that never comes.
  for (int i = 0; i < 32; ++i) {
    h_.run([&]() { return h_.supervisor().send_to_engine(engine::command::SyncNow{}); });
  }
  struct Case {
    const char* name;
    Json args;
  };
  // All cases share one supervisor, so each relies on the failures before it having changed
  // nothing: reconnect_pair names the very pair that remove_pair has just failed to remove.
  const Case cases[] = {
      {"set_paused", {{"paused", true}}},
      {"set_order", {{"order", "newest"}}},
      {"update_pair", {{"id", "00000000000000aa"}, {"paused", true}}},
      {"remove_pair", {{"id", "00000000000000aa"}}},
      {"reconnect_pair", {{"id", "00000000000000aa"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = testing::config_file(h_.state_dir()).second;
    const size_t events = h_.shell().event_count();
    const auto snapshot = supervisor::snapshot_json(h_.supervisor().build_snapshot()).value();
    // A promise can't be copied, so the callback shares it. It also stays alive if an ASSERT
    // leaves the test before the answer comes.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    std::future<CommandAnswer> answer = promise->get_future();
    // Dispatched directly because call() returns only with the answer, and the clock has to be
    // moved while the command is still waiting.
    ASSERT_TRUE(dispatch_command(
        {&h_.supervisor(), &app_, &h_.rt(), &bodies_},
        {c.name, c.args, [promise](CommandAnswer a) { promise->set_value(std::move(a)); }}));
    // The command must already be waiting when the clock moves; a step made earlier would not
    // count towards its limit.
    h_.advance_when_waiting(supervisor::kStopLimit);
    // This limit is in real time and only keeps a lost answer from hanging the test.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(failure_text(answer.get()), "the sync engine didn't take a command within 5 s");
    EXPECT_EQ(testing::config_file(h_.state_dir()).second, file);
    EXPECT_EQ(h_.shell().event_count(), events);
    EXPECT_EQ(supervisor::snapshot_json(h_.supervisor().build_snapshot()).value(), snapshot);
  }
}

// The configuration is on disk but no token is, so there is no engine to tell. The order is saved
// and shown all the same, and opened() staying at 0 shows that saving it starts no engine.
TEST_F(ControlTest, SetOrderWithAConfigurationButNoToken) {
  h_.write_config(test_config("http://127.0.0.1:1"));
  h_.supervisor().start_supervisor();
  EXPECT_EQ(reply_of(call("set_order", {{"order", "newest"}})).at("order"), "newest");
  EXPECT_EQ(load_config(h_.state_dir()).value().order, TransferOrder::Newest);
  EXPECT_EQ(h_.fakes().opened(), 0);
}

// Adds a test server that knows alice, since set_accent sends a request of its own and keeps the
// colour from the reply.
class AccentTest : public ControlTest {
 protected:
  AccentTest() { server_.add_user("alice", "secret"); }
  // Reads the colour through a newly built snapshot, the same way the page gets it.
  std::optional<std::string> slot() { return h_.supervisor().build_snapshot().accent; }
  size_t accent_requests() { return server_.requests_to("/api/v1/me/accent").size(); }
  // Signs alice in and waits for the sign-in's own profile fetch to end: its answer
  // names "orange", so the snapshot it publishes shows that it has.
  void sign_in_settled() {
    // The prepared answer must be in place before sign_in() starts the fetch. Without the wait
    // below, a late profile answer could replace the colour a test has just set and add an event
    // to those it counts.
    server_.add_fault({{"method", "GET"},
                       {"path", "/api/v1/me"},
                       {"status", 200},
                       {"body", R"({"user":{"id":1,"username":"alice","accent":"orange"}})"}});
    sign_in(server_.url(), server_.issue_token("alice"));
    ASSERT_TRUE(h_.shell().wait_for([](const std::vector<supervisor::testing::RecordedEvent>& e) {
      return std::ranges::any_of(e, [](const supervisor::testing::RecordedEvent& one) {
        return one.payload.find(R"("accent":"orange")") != std::string::npos;
      });
    }));
  }
  zorv::testing::TestServer server_;
};

TEST_F(AccentTest, ColourNamesAreCheckedBeforeTheSignIn) {
  // "green" is the one known name here, so it alone gets past the colour check and reaches the
  // check for a session.
  const std::pair<const char*, const char*> cases[] = {
      {"Blue", "unknown colour Blue"}, {"pink", "unknown colour pink"}, {"", "unknown colour "},
      {" red", "unknown colour  red"}, {"green", "not signed in"},
  };
  for (const auto& [colour, failure] : cases) {
    EXPECT_EQ(failure_text(call("set_accent", {{"accent", colour}})), failure) << colour;
  }
  sign_in(server_.url(), server_.issue_token("alice"));
  EXPECT_EQ(failure_text(call("set_accent", {{"accent", "Blue"}})), "unknown colour Blue");
  // The name is refused before a client is made, so the server sees no request even with a valid
  // session.
  EXPECT_EQ(accent_requests(), 0u);
  EXPECT_EQ(slot(), std::nullopt);
}

TEST_F(AccentTest, TheServersAnswerIsKept) {
  sign_in_settled();
  size_t events = h_.shell().event_count();
  EXPECT_EQ(reply_of(call("set_accent", {{"accent", "purple"}})).at("accent"), "purple");
  EXPECT_EQ(h_.shell().event_count(), events + 1);
  EXPECT_EQ(h_.shell().snapshots().back().at("accent"), "purple");
  const auto sent = server_.requests_to("/api/v1/me/accent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].body, R"({"accent":"purple"})");
  EXPECT_EQ(sent[0].auth, "bearer:alice");

  // Failures leave the slot and publish nothing.
  struct Case {
    Json rule;
    std::string failure;
  };
  // The last case is a 200 whose user can't be decoded. It counts as a failure too, and its
  // message opens like that of a failed connection.
  const Case cases[] = {
      {{{"status", 500}}, "HTTP 500 Internal Server Error"},
      {{{"status", 403}, {"body", R"({"error":{"code":"forbidden","message":"Not yours"}})"}},
       "Not yours"},
      {{{"status", 200}, {"body", R"({"user":{"id":1}})"}},
       "can't reach the server: error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    // The cases are const and hold only the answer; the copy adds the method and path that tie it
    // to the accent request.
    Json rule = c.rule;
    rule["method"] = "PUT";
    rule["path"] = "/api/v1/me/accent";
    server_.add_fault(rule);
    events = h_.shell().event_count();
    const std::string failure = failure_text(call("set_accent", {{"accent", "red"}}));
    EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    EXPECT_EQ(h_.shell().event_count(), events);
    // Still the colour from the first call: "red" was asked for, but only a successful reply
    // reaches store_accent().
    EXPECT_EQ(slot(), "purple");
  }
  // A reply without a colour empties the slot, whatever was asked for.
  server_.add_fault({{"method", "PUT"},
                     {"path", "/api/v1/me/accent"},
                     {"status", 200},
                     {"body", R"({"user":{"id":1,"username":"alice","accent":null}})"}});
  EXPECT_EQ(reply_of(call("set_accent", {{"accent", "green"}})).at("accent"), nullptr);
  EXPECT_EQ(slot(), std::nullopt);

  // A second harness, because h_ is signed in to the running server. It needs no wait for an
  // engine, as set_accent uses only the session.
  SupervisorHarness dead;
  dead.sign_in(test_config("http://127.0.0.1:1"), "tok");
  const std::string unreachable =
      failure_text(testing::call(dead, app_, bodies_, "set_accent", {{"accent", "red"}}));
  EXPECT_TRUE(unreachable.starts_with("can't reach the server: ")) << unreachable;
}

}  // namespace
}  // namespace zorv::commands
