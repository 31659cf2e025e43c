/*
 * Exercises JoinSet through its whole life: results in finishing order, exceptions turned into
 * errors, abort_all(), and destruction with a task still running. Tasks are parked on waits that
 * cannot end by themselves during a test, such as an hour-long timer or a manual clock nobody
 * advances, so an early end can only come from cancellation. Before acting, the tests poll with
 * eventually() until the tasks have reached those waits.
 */
#include "runtime/join_set.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "runtime/blocking.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/test_util.h"

namespace zorv::runtime {
namespace {

using testing::eventually;

TEST(JoinSet, CollectsResultsInTheOrderTasksFinish) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    ManualClock clock;
    JoinSet<int> set(rt.executor());
    EXPECT_EQ(co_await set.join_next(), std::nullopt);  // empty: no wait
    // Spawned in an order that differs from the finishing order, so returning results in spawn
    // order would fail the test.
    for (int ms : {30, 10, 20}) {
      set.spawn([&clock, ms]() -> Task<int> {
        EXPECT_TRUE(co_await testing::on_strand());
        co_await clock.sleep_for(Millis(ms));
        co_return ms;
      });
    }
    EXPECT_EQ(set.size(), 3u);
    // A relative sleep counts from when the task reaches it, so advancing before all three are
    // asleep would push the late ones' deadlines back.
    co_await eventually([&] { return clock.pending_alarms() == 3; });
    std::vector<int> order;
    for (int step = 0; step < 3; ++step) {
      // Each step makes exactly one sleeper due, at 10, 20 and 30 ms, and the set shrinks to 2, 1
      // and then 0.
      clock.advance(Millis(10));
      auto r = co_await set.join_next();
      order.push_back(r->value());
      EXPECT_EQ(set.size(), 2u - step);
    }
    EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(co_await set.join_next(), std::nullopt);
  });
}

// A task that throws comes back as an error; its neighbours and the runtime go on.
TEST(JoinSet, ExceptionInATaskBecomesAnError) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    JoinSet<std::string> set(rt.executor());
    set.spawn([]() -> Task<std::string> {
      throw std::runtime_error("disk on fire");
      // Never reached, but its presence makes the lambda a coroutine, so the throw happens when
      // the task is awaited.
      co_return "";
    });
    auto r = co_await set.join_next();
    CO_ASSERT_TRUE(!r->has_value());
    EXPECT_EQ(r->error().text(), "the task failed with an exception: disk on fire");
    EXPECT_EQ(r->error().find<TaskFailure>()->kind, TaskFailure::Kind::exception);

    // A failed task leaves the set usable: the same one takes new work.
    set.spawn([]() -> Task<std::string> { co_return "fine"; });
    EXPECT_EQ((co_await set.join_next())->value(), "fine");
  });
}

// abort_all() cancels what each task awaits: a steady timer, a channel receive, a
// semaphore wait, a clock sleep. A task that had finished keeps its value.
TEST(JoinSet, AbortCancelsAwaitedOperations) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    auto ch = Channel<int>::make(1);
    Semaphore sem(0);
    ManualClock clock;
    std::atomic<int> saw_abort = 0;
    std::atomic<int> parked = 0;
    JoinSet<int> set(rt.executor());
    set.spawn([]() -> Task<int> { co_return 42; });
    // Joined first, so it surely finished before the abort.
    EXPECT_EQ((co_await set.join_next())->value(), 42);

    set.spawn([&]() -> Task<int> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      ++parked;
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) ++saw_abort;
        // Rethrown so that the set sees the cancellation. Swallowing it would let the task return
        // 1, and the loop below would find a value where it expects an error.
        throw;
      }
      co_return 1;
    });
    set.spawn([&]() -> Task<int> {
      ++parked;
      auto v = co_await ch.receiver.receive();
      co_return v.value_or(-1);
    });
    set.spawn([&]() -> Task<int> {
      ++parked;
      auto permit = co_await sem.acquire();
      co_return 3;
    });
    set.spawn([&]() -> Task<int> {
      ++parked;
      co_await clock.sleep_for(Millis(1000));
      co_return 4;
    });
    // `parked` only shows that a task is about to wait; the semaphore and the clock can confirm
    // their waits. The timer and the channel need no such check: abort_all() posts to each task's
    // strand, so the signal is emitted only after that task has suspended.
    co_await eventually(
        [&] { return parked == 4 && sem.waiting() == 1 && clock.pending_alarms() == 1; });
    set.abort_all();
    int cancelled = 0;
    // Ends when the set is empty. By then all four tasks are joined, so none still uses the locals
    // they captured by reference.
    while (auto r = co_await set.join_next()) {
      CO_ASSERT_TRUE(!r->has_value());
      EXPECT_EQ(r->error().text(), "the task was cancelled");
      ++cancelled;
    }
    EXPECT_EQ(cancelled, 4);
    EXPECT_EQ(saw_abort, 1);
    // A cancelled wait must also take itself out of the semaphore's queue and the clock's alarms.
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_EQ(clock.pending_alarms(), 0u);
  });
}

// Destroying the set cancels its tasks: the task's frame goes, and with it its sender.
TEST(JoinSet, DestroyingTheSetEndsItsTasks) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    auto ch = Channel<int>::make(1);
    {
      JoinSet<void> set(rt.executor());
      set.spawn([tx = std::move(ch.sender)]() mutable -> Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_await tx.send(1);
      });
    }
    // Receiving nullopt rather than 1 shows that the task ended before its send() and that the
    // only sender went with it.
    EXPECT_EQ(co_await ch.receiver.receive(), std::nullopt);
  });
}

// Cancelling a task that waits on blocking work lets the work finish, then ends the task.
TEST(JoinSet, AbortDuringBlockingWorkEndsTheTaskAfterIt) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    std::atomic<bool> release = false, ran = false, after = false;
    JoinSet<void> set(rt.executor());
    set.spawn([&]() -> Task<void> {
      co_await run_blocking(rt.blocking_pool(), [&] {
        ran = true;
        while (!release) std::this_thread::yield();
      });
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      after = true;
    });
    // Wait for the work to be running on the pool, so that the abort lands in the middle of it.
    co_await eventually([&] { return ran.load(); });
    set.abort_all();
    // Set only after the abort. The work spins until then, and the task cannot be joined before
    // the work returns.
    release = true;
    auto r = co_await set.join_next();
    CO_ASSERT_TRUE(!r->has_value());
    EXPECT_EQ(r->error().find<TaskFailure>()->kind, TaskFailure::Kind::cancelled);
    EXPECT_FALSE(after);
  });
}

}  // namespace
}  // namespace zorv::runtime
