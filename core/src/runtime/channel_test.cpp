/*
 * Checks the bounded channel from both ends: what the receiver still gets once the senders are
 * gone, what senders see once the receiver is gone, and that waiting, cancelling and heavy traffic
 * lose no value. Most tests run their body as a coroutine through block_on() and put the operation
 * that should wait into a JoinSet, a spawned coroutine or a plain thread. Where a test needs the
 * other side to have got somewhere first, it polls a counter or the channel's own state instead of
 * sleeping for a fixed time.
 */
#include "runtime/channel.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/join_set.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zorv::runtime {
namespace {

using testing::eventually;

// Capacity 4 leaves room for all three values, so neither kind of send waits and a single
// coroutine can play both ends.
TEST(Channel, ReceiverDrainsBufferAfterLastSenderGoes) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = Channel<std::string>::make(4);
    Sender<std::string> second = tx;
    EXPECT_EQ(tx.try_send("a"), SendStatus::sent);
    EXPECT_TRUE(co_await second.send("b"));
    EXPECT_EQ(tx.try_send("c"), SendStatus::sent);
    tx.reset();
    EXPECT_FALSE(rx.drained());  // one sender left
    second.reset();
    EXPECT_FALSE(rx.drained());  // values still buffered
    EXPECT_EQ(rx.try_receive(), "a");
    EXPECT_EQ(co_await rx.receive(), "b");
    EXPECT_EQ(co_await rx.receive(), "c");
    // With the buffer empty and no sender left, receive() returns without waiting. A forgotten
    // Sender handle would make this line wait forever.
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    EXPECT_TRUE(rx.drained());
  });
}

// A move-only value shows whether try_send() took it: the pointer is null after a send and still
// set after a refusal.
TEST(Channel, TrySendKeepsTheValueWhenFullOrClosed) {
  auto [tx, rx] = Channel<std::unique_ptr<int>>::make(1);
  auto one = std::make_unique<int>(1);
  auto two = std::make_unique<int>(2);
  EXPECT_EQ(tx.try_send(std::move(one)), SendStatus::sent);
  EXPECT_EQ(one, nullptr);
  // std::move is only a cast here. try_send() returns before its push when the buffer is full, so
  // the same value can be offered again below.
  EXPECT_EQ(tx.try_send(std::move(two)), SendStatus::full);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(*two, 2);
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(std::move(two)), SendStatus::closed);
  EXPECT_NE(two, nullptr);
  EXPECT_EQ(rx.try_receive(), std::nullopt);  // the buffered value went with the close
  EXPECT_TRUE(rx.drained());
}

TEST(Channel, WaitingReceiverWakesOnValueAndOnLastSenderGone) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    auto [tx, rx] = Channel<int>::make(2);
    std::atomic<int> started = 0;
    auto receive = [&rx, &started]() -> Task<std::optional<int>> {
      ++started;
      co_return co_await rx.receive();
    };
    JoinSet<std::optional<int>> set(rt.executor());
    set.spawn(receive);
    // The counter rises just before receive() is called, so the receiver may not be waiting yet.
    // Both orders pass, because receive() checks the buffer and the sender count under the lock
    // before it waits.
    co_await eventually([&] { return started == 1; });
    EXPECT_EQ(tx.try_send(7), SendStatus::sent);
    auto got = co_await set.join_next();
    EXPECT_EQ(got->value(), 7);

    set.spawn(receive);
    co_await eventually([&] { return started == 2; });
    tx.reset();
    got = co_await set.join_next();
    // The outer value() is the task's outcome, the inner optional is what receive() returned: the
    // task ended normally and reports a closed channel.
    EXPECT_EQ(got->value(), std::nullopt);
  });
}

// The receiver going away wakes senders blocked on a full channel, async ones and
// threads alike, drops what was buffered, and makes later sends fail at once.
TEST(Channel, ReceiverGoneFailsBlockedAndLaterSends) {
  Runtime rt;
  auto [tx, rx] = Channel<std::shared_ptr<int>>::make(1);
  auto buffered = std::make_shared<int>(0);
  // The copy leaves the test its own reference: the use count is 2 while the value is queued and 1
  // once the channel has dropped it.
  ASSERT_EQ(tx.try_send(std::shared_ptr<int>(buffered)), SendStatus::sent);

  // use_future lets this plain test thread poll and collect the coroutine's result.
  std::future<bool> async_send = rt.spawn(
      [tx = tx]() mutable -> Task<bool> { co_return co_await tx.send(std::make_shared<int>(1)); },
      asio::use_future);
  std::future<bool> thread_send = std::async(std::launch::async, [tx = tx]() mutable {
    return tx.blocking_send(std::make_shared<int>(2));
  });
  // Both are stuck behind the full buffer.
  ASSERT_TRUE(zorv::testing::wait_until([&] { return tx.waiting_senders() == 2; }));
  EXPECT_EQ(async_send.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(thread_send.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  rx = Receiver<std::shared_ptr<int>>();  // the old receiver is closed by the assignment
  // close() wakes the two kinds of sender separately, coroutines through the writers list and
  // threads through the condition variable. Without either wake-up, one of these get() calls would
  // hang.
  EXPECT_FALSE(async_send.get());
  EXPECT_FALSE(thread_send.get());
  EXPECT_EQ(buffered.use_count(), 1);  // dropped with the receiver
  // The closed buffer is empty and has room again, so these sends fail only because receiver_gone
  // is checked before the push.
  EXPECT_FALSE(tx.blocking_send(std::make_shared<int>(3)));
  EXPECT_FALSE(rt.block_on([&]() -> Task<bool> { co_return co_await tx.send(nullptr); }));
}

TEST(Channel, FullChannelSendWaitsForTheReceiver) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    auto [tx, rx] = Channel<int>::make(2);
    EXPECT_EQ(tx.try_send(1), SendStatus::sent);
    EXPECT_EQ(tx.try_send(2), SendStatus::sent);
    JoinSet<bool> set(rt.executor());
    set.spawn([tx = tx]() mutable -> Task<bool> { co_return co_await tx.send(3); });
    co_await eventually([&] { return rx.size() == 2; });
    EXPECT_EQ(set.size(), 1u);  // still waiting: no room
    // Taking 1 frees one place. join_next() then waits until the send has filled it, so 3 is
    // certainly queued behind 2 for the last two checks.
    EXPECT_EQ(rx.try_receive(), 1);
    auto sent = co_await set.join_next();
    EXPECT_TRUE(sent->value());
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), 3);
  });
}

// A cancelled receive() takes nothing: the value sent afterwards is still there.
TEST(Channel, CancelledReceiveLosesNoValue) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    auto [tx, rx] = Channel<int>::make(1);
    JoinSet<std::optional<int>> set(rt.executor());
    set.spawn([&rx]() -> Task<std::optional<int>> { co_return co_await rx.receive(); });
    set.abort_all();
    auto got = co_await set.join_next();
    // A plain gtest ASSERT contains a return statement, which a coroutine does not allow. The
    // check must stop the body here, as the next line reads an error that exists only when there
    // is no value.
    CO_ASSERT_TRUE(!got->has_value());
    EXPECT_EQ(got->error().find<TaskFailure>()->kind, TaskFailure::Kind::cancelled);
    EXPECT_EQ(tx.try_send(5), SendStatus::sent);
    EXPECT_EQ(rx.try_receive(), 5);
  });
}

// Many senders on both workers and a plain thread, through a small buffer: every value
// arrives once, each sender's values in order.
TEST(Channel, ManySendersLoseNothing) {
  constexpr int kSenders = 4, kEach = 5000;
  Runtime rt;
  auto [tx, rx] = Channel<std::pair<int, int>>::make(8);
  for (int s = 0; s < kSenders - 1; ++s) {
    rt.spawn([tx = tx, s]() mutable -> Task<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send({s, i}));
    });
  }
  std::thread thread([tx = tx]() mutable {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.blocking_send({kSenders - 1, i}));
  });
  // The test's own handle has to go too, or the sender count never reaches zero and the loop below
  // never ends.
  tx.reset();
  std::vector<int> next(kSenders, 0);
  rt.block_on([&]() -> Task<void> {
    while (auto v = co_await rx.receive()) {
      // next[s] is the number expected from sender s, so a lost, repeated or reordered value shows
      // here. Continuing from the value received keeps one gap from failing all that follow it.
      EXPECT_EQ(v->second, next[v->first]) << "sender " << v->first;
      next[v->first] = v->second + 1;
    }
  });
  thread.join();
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kEach);
}

}  // namespace
}  // namespace zorv::runtime
