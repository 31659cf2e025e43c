/*
 * Runs the event listener against a test server and checks the events it sends, the waits between
 * its attempts and the ways it ends. Listener spawns the task on a strand and gives the test's
 * thread blocking calls to take an event, read the current wait, close the channel or cancel. The
 * task's back-off runs on a ManualClock shared with the fixture, so a test has to call sleep()
 * before it advances the clock: time moved before the alarm is set wouldn't end that wait.
 */
#include "events/listener.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "api/conflicts.h"
#include "api/uploads.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "wait_until.h"

namespace zorv::events {
namespace {

namespace asio = boost::asio;
using runtime::Millis;

// One listener task on the test's runtime, driven from the test's thread: its waits are
// timed by a ManualClock, its events are taken one at a time.
class Listener {
 public:
  Listener(runtime::Runtime& rt, api::ApiClient api, std::shared_ptr<runtime::ManualClock> clock)
      : rt_(rt), clock_(std::move(clock)), strand_(rt.make_strand()) {
    auto ch = runtime::Channel<ServerEvent>::make(64);
    rx_ = std::move(ch.receiver);
    // The completion handler captures this, so the object has to outlive the task. The handler is
    // bound to the slot of signal_, which is how cancel() reaches the task, and end_ receives the
    // exception the task ended with, or null after a normal end.
    asio::co_spawn(strand_, listen_server_events(std::move(api), std::move(ch.sender), clock_),
                   asio::bind_cancellation_slot(
                       signal_.slot(), [this](std::exception_ptr e) { end_.set_value(e); }));
  }
  // Stops the task before the members go, because its handler writes to end_ and its slot belongs
  // to signal_. If a test has already seen the task end, ended() returns at once here.
  ~Listener() {
    cancel();
    ended();
  }

  // The next event; throws when none comes within 10 s or the channel closed.
  ServerEvent next() {
    std::optional<ServerEvent> got =
        rt_.block_on([this]() -> runtime::Task<std::optional<ServerEvent>> {
          // The limit runs on the system clock, since a ManualClock moves only when a test
          // advances it. An alarm on clock_ would also count as pending and mislead sleep(). Index
          // 1 below is the deadline, the second argument of select.
          auto clock = runtime::system_clock();
          auto fired = co_await runtime::select(
              runtime::on_receive(rx_),
              runtime::on_deadline(*clock, clock->now() + zorv::testing::kWaitLimit));
          if (fired.index() == 1) co_return std::nullopt;
          co_return std::get<0>(std::move(fired));
        });
    if (!got) throw std::runtime_error("no event in time");
    return std::move(*got);
  }

  // Waits until the listener sleeps, and tells for how long.
  Millis sleep() {
    if (!zorv::testing::wait_until([&] { return clock_->pending_alarms() > 0; })) {
      throw std::runtime_error("the listener didn't go to sleep");
    }
    // The deadline is a point in time, so the current time is taken off to get the length of this
    // wait alone, whatever earlier waits have added to the clock.
    return clock_->next_deadline() - clock_->now();
  }

  void close_receiver() { rx_.close(); }
  // Emits the cancellation on the task's strand, and returns once it was emitted.
  void cancel() {
    // The signal and the task share a strand because a cancellation_signal may not be emitted
    // while another thread works on its slot. The promise lives in this call's frame and is
    // captured by reference, so the wait has to finish before the return.
    std::promise<void> emitted;
    asio::post(strand_, [this, &emitted] {
      signal_.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }
  // Whether the task ended; `error` gets what it ended with.
  bool ended(std::exception_ptr* error = nullptr) {
    if (done_.wait_for(zorv::testing::kWaitLimit) != std::future_status::ready) return false;
    if (error) *error = done_.get();
    return true;
  }

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<runtime::ManualClock> clock_;
  runtime::Executor strand_;
  runtime::Receiver<ServerEvent> rx_;
  asio::cancellation_signal signal_;
  std::promise<std::exception_ptr> end_;
  // Has to stay below end_: members are initialised in order of declaration, and this one takes
  // its future from end_. It is shared because a test and then the destructor may both ask for the
  // result, which a plain future would hand out only once.
  std::shared_future<std::exception_ptr> done_ = end_.get_future().share();
};

class ListenerTest : public api::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    clock_ = std::make_shared<runtime::ManualClock>();
  }
  // The tests keep the result in a local variable, so the listener is stopped before the fixture's
  // runtime and clock are destroyed.
  std::unique_ptr<Listener> listen(std::optional<api::ApiClient> api = std::nullopt) {
    return std::make_unique<Listener>(rt_, api ? std::move(*api) : client(), clock_);
  }
  void advance(Millis by) { clock_->advance(by); }

  size_t event_requests() { return server().requests_to("/api/v1/events").size(); }

  runtime::Runtime rt_;
  std::shared_ptr<runtime::ManualClock> clock_;
};

// Returns the variant and not Disconnected, so that EXPECT_EQ compares two values of the same type
// with the event from next().
ServerEvent disconnected(std::string text) { return Disconnected{std::move(text)}; }

TEST_F(ListenerTest, BackOffDoublesWhileAttemptsFailAndHelloBringsItBack) {
  server().add_fault({{"path", "/api/v1/events"},
                      {"status", 503},
                      {"body", R"({"error":{"code":"busy","message":"try later"}})"},
                      {"times", 3}});
  auto l = listen();
  // Three failures give waits of 1, 2 and 4 s. Each advance moves the clock by exactly the wait,
  // which wakes the listener for its next attempt; the fourth attempt finds the fault used up and
  // gets its "hello".
  for (Millis wait : {Millis(1000), Millis(2000), Millis(4000)}) {
    EXPECT_EQ(l->next(), disconnected("try later"));
    ASSERT_EQ(l->sleep(), wait);
    advance(wait);
  }
  EXPECT_EQ(l->next(), ServerEvent(Hello{}));
  server().put_file("/a.txt", "made by someone else");
  EXPECT_EQ(l->next(), ServerEvent(Changes{}));
  server().close_event_streams();
  EXPECT_EQ(l->next(), disconnected("the server closed the connection"));
  ASSERT_EQ(l->sleep(), Millis(1000));

  // A stream that ends before its "hello" leaves the back-off growing.
  server().configure({{"eventsHello", false}});
  advance(Millis(1000));
  // Without a "hello" no event tells that the stream is open, so the test asks the server. Closing
  // the streams before the listener has connected would leave the new one open.
  server().wait_for_event_streams(1);
  server().close_event_streams();
  EXPECT_EQ(l->next(), disconnected("the server closed the connection"));
  EXPECT_EQ(l->sleep(), Millis(2000));

  std::vector<testing::RecordedRequest> sent = server().requests_to("/api/v1/events");
  // Three refused attempts, the stream that said "hello" and the one that didn't.
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, "space=sync");
    EXPECT_EQ(r.header("Accept"), "text/event-stream");
    EXPECT_EQ(r.auth, "bearer:alice");
  }
}

TEST_F(ListenerTest, RefusedTokenWaitsAMinuteEachTimeAndThirtySecondsAfter) {
  server().add_fault({{"path", "/api/v1/events"}, {"status", 401}, {"times", 2}});
  server().add_fault({{"path", "/api/v1/events"}, {"status", 500}, {"body", ""}});
  auto l = listen();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(l->next(), ServerEvent(SignedOut{}));
    ASSERT_EQ(l->sleep(), Millis(60000));
    advance(Millis(60000));
  }
  // With an empty body there is no message to pass on, so the text comes from the status line.
  EXPECT_EQ(l->next(), disconnected("HTTP 500 Internal Server Error"));
  EXPECT_EQ(l->sleep(), Millis(30000));
  EXPECT_EQ(event_requests(), 3u);
}

TEST_F(ListenerTest, UnreachableServerIsADisconnectWithTheClientsText) {
  api::ApiClientOptions options;
  options.proxies = http::ProxySettings{};
  Result<api::ApiClient> api = api::new_api_client("http://127.0.0.1:1", "t", options);
  ASSERT_TRUE(api);
  auto l = listen(*api);
  ServerEvent ev = l->next();
  ASSERT_TRUE(std::holds_alternative<Disconnected>(ev));
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The rest of the URL and the cause that follows are left open.
  EXPECT_EQ(std::get<Disconnected>(ev).text.rfind("can't reach the server: error sending request "
                                                  "for url (http://127.0.0.1:1/api/v1/events",
                                                  0),
            0u)
      << std::get<Disconnected>(ev).text;
  EXPECT_EQ(l->sleep(), Millis(1000));
}

TEST_F(ListenerTest, EventsArriveWholeAndInOrderWhateverTheFraming) {
  // CRLF lines, comment, id and retry lines, and every event in pieces of 3 bytes, so
  // that characters of several bytes are cut too.
  server().configure({{"eventsCrlf", true}, {"eventsExtras", true}, {"eventsSplit", 3}});
  auto l = listen();
  EXPECT_EQ(l->next(), ServerEvent(Hello{}));

  // None of these four may produce an event: a name in the wrong case, data that isn't JSON, an
  // object with just these two fields, and an unnamed message. Events keep their order, so a
  // Changes as the next one proves that they were all skipped.
  server().publish_event("Hello", "");
  server().publish_event("conflict", "not json");
  server().publish_event("conflict", R"({"id":"c1","resolution":"server"})");
  server().publish_raw("data: a message\n\n");
  server().publish_event("changes", "");
  EXPECT_EQ(l->next(), ServerEvent(Changes{}));

  // A conflict made and resolved on the server, announced both times.
  server().mkdir("/D");
  EXPECT_EQ(l->next(), ServerEvent(Changes{}));
  api::ApiClient api = client();
  // The session is needed only for its id, which the conflict below refers to.
  Result<api::UploadSession> session = run([&] {
    return api::create_upload(
        api, {"/D", "a.txt", 1, 0, api::OnConflict::Fail, {}, std::string(64, 'a')});
  });
  ASSERT_TRUE(session) << session.error().text();
  Result<api::SyncConflict> made = run([&] {
    return api::post_conflict(api, {{}, "dev", "laptop", "", {}, session->id});
  });
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(l->next(), ServerEvent(Conflict{{made->id, "", std::nullopt}}));
  // Characters of two, three and four bytes; the last can't fit into one piece of 3 bytes.
  const std::string choice = "keep both \xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";
  server().resolve_conflict(made->id, choice, 5);
  EXPECT_EQ(l->next(), ServerEvent(Conflict{{made->id, "", choice}}));
}

TEST_F(ListenerTest, AnEventThatNeverEndsPastOneMebibyteIsADisconnect) {
  auto l = listen();
  EXPECT_EQ(l->next(), ServerEvent(Hello{}));
  // The two field names and the line break add 21 bytes to the 1,048,576 of the value, and no
  // blank line follows, so the pending text has to pass the limit.
  server().publish_raw("event: changes\ndata: " + std::string(kMaxPendingEvent, 'x'));
  EXPECT_EQ(l->next(), disconnected("the server sent an event of more than 1 MiB"));
  EXPECT_EQ(l->sleep(), Millis(1000));
}

TEST_F(ListenerTest, EndsWhenTheReceiverGoesOrTheTaskIsCancelled) {
  {  // Gone during the back-off: no further attempt.
    server().add_fault({{"path", "/api/v1/events"}, {"status", 500}});
    auto l = listen();
    EXPECT_TRUE(std::holds_alternative<Disconnected>(l->next()));
    // Called for its waiting, not its result: the alarm must be set before the receiver closes, or
    // the test wouldn't reach the check made after the back-off.
    l->sleep();
    l->close_receiver();
    advance(Millis(1000));
    std::exception_ptr error;
    ASSERT_TRUE(l->ended(&error));
    EXPECT_FALSE(error);
    EXPECT_EQ(event_requests(), 1u);
  }
  server().clear_requests();
  {  // Gone while streaming: the next send fails and ends the task.
    auto l = listen();
    EXPECT_EQ(l->next(), ServerEvent(Hello{}));
    l->close_receiver();
    server().publish_event("changes", "");
    std::exception_ptr error;
    ASSERT_TRUE(l->ended(&error));
    EXPECT_FALSE(error);
    // A failed send ends the task directly, without starting a back-off first.
    EXPECT_EQ(clock_->pending_alarms(), 0u);
  }
  {  // Cancelled while it waits for the stream.
    auto l = listen();
    EXPECT_EQ(l->next(), ServerEvent(Hello{}));
    l->cancel();
    std::exception_ptr error;
    ASSERT_TRUE(l->ended(&error));
    // Cancellation ends the task with an exception, unlike the loss of the receiver, which ends it
    // normally.
    EXPECT_TRUE(error);
  }
  {  // Cancelled while it waits for the back-off.
    server().add_fault({{"path", "/api/v1/events"}, {"status", 500}});
    auto l = listen();
    EXPECT_TRUE(std::holds_alternative<Disconnected>(l->next()));
    l->sleep();
    l->cancel();
    ASSERT_TRUE(l->ended());
    // The cancelled wait has to take its alarm off the clock as well.
    EXPECT_EQ(clock_->pending_alarms(), 0u);
  }
}

}  // namespace
}  // namespace zorv::events
