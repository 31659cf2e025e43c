/*
 * Covers the runtime's threads and its entry points: coroutines run on strands of the named
 * workers, block_on() carries results and exceptions back to the caller, and shutdown() drains
 * pending work. It also checks that run_blocking() moves a function to the pool and resumes the
 * coroutine on its strand, and that copies of a SharedFlag see one value.
 */
#include "runtime/runtime.h"

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "runtime/blocking.h"
#include "runtime/flag.h"
#include "runtime/join_set.h"
#include "runtime/test_util.h"

namespace zorv::runtime {
namespace {

TEST(Runtime, RunsCoroutinesOnStrandsOfItsWorkers) {
  Runtime rt({.name = "zorv-test-runtime-workers", .worker_threads = 2, .blocking_threads = 1});
  std::mutex mu;
  std::set<std::thread::id> threads;
  rt.block_on([&]() -> Task<void> {
    JoinSet<void> set(rt.executor());
    for (int i = 0; i < 50; ++i) {
      set.spawn([&]() -> Task<void> {
        EXPECT_TRUE(co_await testing::on_strand());
        // Each task has its own strand, so two of them can be here at once on different workers.
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      });
    }
    // join_next() gives nullopt once all 50 tasks are joined, which ends the loop; their results
    // are not looked at.
    while (co_await set.join_next()) {
    }
    EXPECT_TRUE(co_await testing::on_strand());
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "zorv-test-runti");  // cut to the system's 15 bytes
  });
  EXPECT_LE(threads.size(), 2u);
  // The thread that called block_on() only waits for the result, so it must not appear among the
  // workers.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, BlockOnGivesTheResultOrRethrows) {
  Runtime rt;
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 5; }), 5);
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
    throw std::logic_error("bad");
    // Never reached; it makes the lambda a coroutine, so the exception travels through the future
    // that block_on() waits on.
    co_return;
  }),
               std::logic_error);
}

// shutdown() lets running tasks end before it joins the workers.
TEST(Runtime, ShutdownWaitsForOutstandingWork) {
  std::atomic<bool> done = false;
  Runtime rt;
  rt.spawn([&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    done = true;
  });
  // The pending timer counts as outstanding work, so the workers' run() returns only after the 20
  // ms wait has ended and `done` is set.
  rt.shutdown();
  EXPECT_TRUE(done);
  rt.shutdown();  // idempotent
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersStrand) {
  Runtime rt;
  rt.block_on([&rt]() -> Task<void> {
    auto& pool = rt.blocking_pool();
    const auto caller = std::this_thread::get_id();
    auto ran_on = co_await run_blocking(pool, [&pool] {
      EXPECT_TRUE(pool.get_executor().running_in_this_thread());
      return std::this_thread::get_id();
    });
    EXPECT_NE(ran_on, caller);
    // The coroutine may resume on either worker thread, so the strand is checked and not the
    // thread id.
    EXPECT_TRUE(co_await testing::on_strand());

    // A result type without a default constructor, a void function, and an exception.
    struct NoDefault {
      explicit NoDefault(int v) : value(v) {}
      int value;
    };
    EXPECT_EQ((co_await run_blocking(pool, [] { return NoDefault(3); })).value, 3);
    std::atomic<bool> ran = false;
    co_await run_blocking(pool, [&ran] { ran = true; });
    EXPECT_TRUE(ran);
    bool caught = false;
    try {
      // Thrown on a pool thread, the exception must reach the awaiting coroutine with its type and
      // text intact.
      co_await run_blocking(pool, []() -> int { throw std::runtime_error("read failed"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "read failed";
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(co_await testing::on_strand());
  });
}

TEST(SharedFlag, CopiesShareOneValue) {
  SharedFlag flag = make_shared_flag();
  SharedFlag other = flag;
  EXPECT_FALSE(other->load());
  flag->store(true);
  // Returns the true stored through the first copy and clears it in the same step, which the first
  // copy then sees.
  EXPECT_TRUE(other->exchange(false));
  EXPECT_FALSE(flag->load());
}

}  // namespace
}  // namespace zorv::runtime
