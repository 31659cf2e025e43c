#include "runtime/watch.h"

#include <atomic>

#include <gtest/gtest.h>

#include "runtime/join_set.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zorv::runtime {
namespace {

using testing::eventually;

TEST(Watch, ChangedWakesOnSendAndMarksTheVersionSeen) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    auto [tx, rx] = Watch<int>::make(1);
    EXPECT_EQ(*rx.borrow(), 1);
    EXPECT_EQ(rx.version(), 0u);
    EXPECT_FALSE(rx.has_changed());
    auto late = tx.subscribe();

    std::atomic<bool> waiting = false;
    JoinSet<bool> set(rt.executor());
    set.spawn([&]() -> Task<bool> {
      waiting = true;
      co_return co_await rx.changed();
    });
    co_await eventually([&] { return waiting.load(); });
    tx.send(2);
    auto woke = co_await set.join_next();
    EXPECT_TRUE(woke->value());
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.get(), 2);

    // Two sends before a reader looks: one change, showing the latest value.
    tx.send(3);
    tx.send(4);
    EXPECT_TRUE(late.has_changed());
    EXPECT_TRUE(co_await late.changed());
    EXPECT_EQ(*late.borrow(), 4);
    EXPECT_EQ(late.version(), 3u);
    EXPECT_FALSE(late.has_changed());
  });
}

TEST(Watch, ClosesWhenTheLastSenderGoesKeepingTheLastValue) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    auto [tx, rx] = Watch<int>::make(0);
    WatchSender<int> copy = tx;
    tx.reset();
    EXPECT_FALSE(rx.is_closed());
    copy.send(9);
    copy.reset();
    EXPECT_TRUE(rx.is_closed());
    EXPECT_TRUE(co_await rx.changed());  // the unseen 9 comes first
    EXPECT_EQ(*rx.borrow(), 9);
    EXPECT_FALSE(co_await rx.changed());

    // A reader already waiting is woken by the close.
    auto [tx2, rx2] = Watch<int>::make(0);
    std::atomic<bool> waiting = false;
    JoinSet<bool> set(rt.executor());
    set.spawn([&]() -> Task<bool> {
      waiting = true;
      co_return co_await rx2.changed();
    });
    co_await eventually([&] { return waiting.load(); });
    tx2.reset();
    auto woke = co_await set.join_next();
    EXPECT_FALSE(woke->value());
  });
}

// Sender copies on several tasks change the value in place; an unchanged modify wakes no
// one and keeps the version.
TEST(Watch, ModifyInPlaceFromManyTasks) {
  constexpr int kTasks = 4, kEach = 2000;
  Runtime rt;
  auto [tx, rx] = Watch<std::optional<int>>::make(0);
  rt.block_on([&]() -> Task<void> {
    JoinSet<void> set(rt.executor());
    for (int t = 0; t < kTasks; ++t) {
      set.spawn([tx = tx]() mutable -> Task<void> {
        for (int i = 0; i < kEach; ++i) tx.modify([](std::optional<int>& v) { ++*v; });
        co_return;
      });
    }
    while (auto done = co_await set.join_next()) EXPECT_TRUE(done->has_value());
  });
  EXPECT_EQ(rx.get(), kTasks * kEach);
  EXPECT_EQ(rx.version(), std::uint64_t{kTasks * kEach});

  tx.send(std::nullopt);
  rx.get();
  tx.modify([](std::optional<int>& v) {
    if (!v) return false;  // counters change only while a value is present
    ++*v;
    return true;
  });
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.version(), std::uint64_t{kTasks * kEach + 1});
}

}  // namespace
}  // namespace zorv::runtime
