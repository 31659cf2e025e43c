/*
 * Checks ManualClock by moving it by hand, then the system clock against a real 20 ms sleep.
 * Sleepers in the manual test report through a channel, so the test learns of each wake-up by
 * receiving and needs no real delay.
 */
#include "runtime/clock.h"

#include <vector>

#include <gtest/gtest.h>

#include "runtime/channel.h"
#include "runtime/join_set.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zorv::runtime {
namespace {

using testing::eventually;

TEST(ManualClock, AdvanceWakesSleepersWhenDue) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    ManualClock clock(Millis(5000), 1'000);
    auto woke = Channel<int>::make(8);
    JoinSet<void> set(rt.executor());
    for (int ms : {100, 50, 50}) {
      set.spawn([&clock, &woke, ms]() -> Task<void> {
        co_await clock.sleep_until(Millis(5000 + ms));
        EXPECT_GE(clock.now(), Millis(5000 + ms));
        co_await woke.sender.send(ms);
      });
    }
    // The tasks start on their own strands, so the counts below hold only once all three have
    // armed their alarms.
    co_await eventually([&] { return clock.pending_alarms() == 3; });
    EXPECT_EQ(clock.next_deadline(), Millis(5050));
    // 5000 + 49 = 5049 is one short of the earliest deadline, so nothing fires. One more
    // millisecond makes both 50 ms sleepers due together and leaves the one at 5100.
    clock.advance(Millis(49));
    EXPECT_EQ(clock.pending_alarms(), 3u);
    clock.advance(Millis(1));
    EXPECT_EQ(co_await woke.receiver.receive(), 50);
    EXPECT_EQ(co_await woke.receiver.receive(), 50);
    EXPECT_EQ(clock.pending_alarms(), 1u);
    EXPECT_EQ(woke.receiver.try_receive(), std::nullopt);
    clock.advance(Millis(500));
    EXPECT_EQ(co_await woke.receiver.receive(), 100);
    EXPECT_EQ(clock.now(), Millis(5550));
    EXPECT_EQ(clock.wall_ms(), 1'550);
    clock.set_wall_ms(7);
    EXPECT_EQ(clock.wall_ms(), 7);
    EXPECT_EQ(clock.now(), Millis(5550));

    // A deadline already passed does not wait at all.
    co_await clock.sleep_until(Millis(10));
    co_await clock.sleep_for(Millis(0));
  });
}

TEST(SystemClock, SleepForWaitsItsDuration) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto clock = system_clock();
    const Millis start = clock->now();
    co_await clock->sleep_for(Millis(20));
    EXPECT_GE(clock->now() - start, Millis(20));
    const auto wall =
        std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch());
    // The two wall times are read at slightly different moments, hence the tolerance of one
    // second.
    EXPECT_LE(std::abs(clock->wall_ms() - wall.count()), 1000);
  });
}

}  // namespace
}  // namespace zorv::runtime
