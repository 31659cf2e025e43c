#include "runtime/select.h"

#include <array>
#include <atomic>

#include <gtest/gtest.h>

#include "runtime/join_set.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zorv::runtime {
namespace {

using testing::eventually;

// Three busy channels and a timer that keeps coming due at the same moments, on two
// workers: every value sent is received exactly once and in order.
TEST(Select, LosesNoValueUnderLoad) {
  constexpr int kEach = 20000;
  Runtime rt;
  std::array<Channel<int>, 3> channels = {Channel<int>::make(16), Channel<int>::make(16),
                                          Channel<int>::make(16)};
  for (auto& c : channels) {
    rt.spawn([tx = std::move(c.sender)]() mutable -> Task<void> {
      for (int i = 0; i < kEach; ++i) co_await tx.send(i);
    });
  }
  std::array<int, 3> next = {0, 0, 0};
  int timeouts = 0;
  rt.block_on([&]() -> Task<void> {
    auto& clock = *system_clock();
    for (int round = 0; next[0] + next[1] + next[2] < 3 * kEach; ++round) {
      auto fired = co_await select(on_value(channels[0].receiver), on_value(channels[1].receiver),
                                   on_value(channels[2].receiver),
                                   on_deadline(clock, clock.now() + Millis(round % 2)));
      const std::size_t i = fired.index();
      if (i == 3) {
        ++timeouts;
        continue;
      }
      const int v = i == 0 ? std::get<0>(fired) : i == 1 ? std::get<1>(fired) : std::get<2>(fired);
      CO_ASSERT_EQ(v, next[i]);
      ++next[i];
    }
    // Each sender closes its channel when its task's frame goes, which may come a moment
    // after its last value was taken.
    for (auto& c : channels) co_await eventually([&] { return c.receiver.drained(); });
  });
  EXPECT_EQ(next, (std::array<int, 3>{kEach, kEach, kEach}));
  EXPECT_GT(timeouts, 0);
  for (auto& c : channels) EXPECT_TRUE(c.receiver.drained());
}

// When several branches are ready, each gets its turn.
TEST(Select, ReadyBranchesAreTakenFairly) {
  Runtime rt;
  auto a = Channel<int>::make(2000);
  auto b = Channel<int>::make(2000);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(a.sender.try_send(int(i)), SendStatus::sent);
    ASSERT_EQ(b.sender.try_send(int(i)), SendStatus::sent);
  }
  std::array<int, 2> taken = {0, 0};
  rt.block_on([&]() -> Task<void> {
    for (int round = 0; round < 1000; ++round) {
      auto fired = co_await select(on_value(a.receiver), on_value(b.receiver));
      ++taken[fired.index()];
    }
  });
  EXPECT_GT(taken[0], 350);
  EXPECT_GT(taken[1], 350);
}

// on_receive() reports the end of a channel; on_value() switches its branch off instead,
// and the wait goes on with the others.
TEST(Select, ClosedChannelBranches) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    auto closed = Channel<int>::make(1);
    closed.sender.reset();
    auto fired = co_await select(on_receive(closed.receiver));
    EXPECT_EQ(std::get<0>(fired), std::nullopt);

    ManualClock clock;
    const Millis at = clock.now() + Millis(50);
    auto open = Channel<int>::make(1);
    JoinSet<std::size_t> set(rt.executor());
    set.spawn([&]() -> Task<std::size_t> {
      auto r = co_await select(on_value(closed.receiver), on_value(open.receiver),
                               on_deadline(clock, at));
      co_return r.index();
    });
    co_await eventually([&] { return clock.pending_alarms() == 1; });
    clock.advance(Millis(49));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(clock.pending_alarms(), 1u);
    clock.advance(Millis(1));
    auto index = co_await set.join_next();
    EXPECT_EQ(index->value(), 2u);
    EXPECT_EQ(clock.pending_alarms(), 0u);
  });
}

TEST(Select, WatchBranchFiresOnChangeAndOnClose) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    auto [tx, rx] = Watch<int>::make(0);
    auto idle = Channel<int>::make(1);
    JoinSet<bool> set(rt.executor());
    std::atomic<int> started = 0;
    auto wait_change = [&]() -> Task<bool> {
      ++started;
      auto r = co_await select(on_value(idle.receiver), on_change(rx));
      co_return std::get<1>(r);
    };
    set.spawn(wait_change);
    co_await eventually([&] { return started == 1; });
    tx.send(1);
    EXPECT_TRUE((co_await set.join_next())->value());
    EXPECT_FALSE(rx.has_changed());  // the branch marked the version seen
    EXPECT_EQ(*rx.borrow(), 1);

    set.spawn(wait_change);
    co_await eventually([&] { return started == 2; });
    tx.reset();
    EXPECT_FALSE((co_await set.join_next())->value());
  });
}

// A cancelled select leaves nothing armed behind and takes nothing: a value sent after
// the cancellation is still in the channel.
TEST(Select, CancelledWaitTakesNothing) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    ManualClock clock;
    auto ch = Channel<int>::make(1);
    JoinSet<void> set(rt.executor());
    set.spawn([&]() -> Task<void> {
      co_await select(on_value(ch.receiver), on_deadline(clock, clock.now() + Millis(1000)));
    });
    co_await eventually([&] { return clock.pending_alarms() == 1; });
    set.abort_all();
    auto done = co_await set.join_next();
    CO_ASSERT_TRUE(!done->has_value());
    EXPECT_EQ(done->error().find<TaskFailure>()->kind, TaskFailure::Kind::cancelled);
    EXPECT_EQ(clock.pending_alarms(), 0u);
    EXPECT_EQ(ch.sender.try_send(4), SendStatus::sent);
    EXPECT_EQ(ch.receiver.try_receive(), 4);
  });
}

}  // namespace
}  // namespace zorv::runtime
