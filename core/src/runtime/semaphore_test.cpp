#include "runtime/semaphore.h"

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/join_set.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zorv::runtime {
namespace {

using testing::eventually;

// Ten tasks through three permits: exactly three run at any time, the rest wait, and
// each release lets one more in.
TEST(Semaphore, BoundHolds) {
  constexpr int kTasks = 10;
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    Semaphore sem(3);
    ManualClock clock;
    std::atomic<int> inside = 0, most = 0, finished = 0;
    JoinSet<void> set(rt.executor());
    for (int t = 0; t < kTasks; ++t) {
      set.spawn([&]() -> Task<void> {
        auto permit = co_await sem.acquire();
        int now = ++inside;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        co_await clock.sleep_for(Millis(10));
        --inside;
        ++finished;
      });
    }
    for (int batch = 0; finished < kTasks; ++batch) {
      const std::size_t left = kTasks - finished;
      const std::size_t running = std::min<std::size_t>(left, 3);
      co_await eventually(
          [&] { return clock.pending_alarms() == running && sem.waiting() == left - running; });
      EXPECT_EQ(sem.available(), 3 - running);
      clock.advance(Millis(10));
      co_await eventually([&] { return std::size_t(kTasks - finished) == left - running; });
    }
    EXPECT_EQ(most, 3);
    EXPECT_EQ(sem.available(), 3u);
  });
}

// Waiters are served in order; try_acquire does not jump the queue; a waiter cancelled
// while queued leaves it, and the permit goes to the next.
TEST(Semaphore, QueueOrderAndCancelledWaiters) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    Semaphore sem(1);
    auto held = sem.try_acquire();
    CO_ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(sem.try_acquire().has_value());

    JoinSet<int> cancelled(rt.executor());
    cancelled.spawn([&]() -> Task<int> {
      auto p = co_await sem.acquire();
      co_return 1;
    });
    co_await eventually([&] { return sem.waiting() == 1; });
    ManualClock clock;
    JoinSet<int> served(rt.executor());
    served.spawn([&]() -> Task<int> {
      auto p = co_await sem.acquire();
      co_await clock.sleep_for(Millis(1));  // holds the permit until the clock moves
      co_return 2;
    });
    co_await eventually([&] { return sem.waiting() == 2; });

    cancelled.abort_all();
    EXPECT_FALSE((co_await cancelled.join_next())->has_value());
    EXPECT_EQ(sem.waiting(), 1u);

    held->release();
    EXPECT_FALSE(sem.try_acquire().has_value());  // handed straight to the waiter
    co_await eventually([&] { return clock.pending_alarms() == 1; });
    clock.advance(Millis(1));
    EXPECT_EQ((co_await served.join_next())->value(), 2);
    EXPECT_EQ(sem.available(), 1u);  // the served waiter's permit came back
  });
}

}  // namespace
}  // namespace zorv::runtime
