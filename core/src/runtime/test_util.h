// Helpers shared by the runtime's tests.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>

#include "runtime/asio.h"
#include "wait_until.h"

// ASSERT_TRUE and ASSERT_EQ for coroutines returning Task<void>, which cannot `return`.
#define CO_ASSERT_TRUE(cond)               \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << "expected: " #cond; \
      co_return;                           \
    }                                      \
  } while (0)
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)

namespace zorv::runtime::testing {

// zorv::testing::wait_until for a coroutine on the runtime, which must not block its
// thread: polls `done` every millisecond until it holds; throws after the shared limit
// so that a broken primitive fails its test instead of hanging it.
inline Task<void> eventually(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + zorv::testing::kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("condition not reached in time");
    }
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Whether the calling code runs on a strand of the io_context (and not just on a worker).
inline Task<bool> on_strand() {
  const Executor ex = co_await asio::this_coro::executor;
  const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
  co_return strand != nullptr && strand->running_in_this_thread();
}

}  // namespace zorv::runtime::testing
