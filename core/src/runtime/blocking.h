// Blocking work off the workers: `co_await run_blocking(pool, fn)` runs fn() on a thread of
// `pool` and resumes the caller on its own executor (its strand) with fn's result, or
// rethrows fn's exception there. Cancelling the caller cannot stop fn once it runs; the
// caller then sees the cancellation at its next wait.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/asio.h"

namespace zorv::runtime {

// `pool` is an executor of a thread pool (a strand of the workers would block them).
template <class F>
auto run_blocking(Executor pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // The caller's cancellation is not handed to the pool coroutine: fn cannot be stopped,
  // and Asio 1.81 forwards it by posting an emit that can outlive the signal it names
  // (seen as a use-after-free when the work ends just then). A cancelled caller still
  // sees the cancellation at its next wait.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  // Posting to the pool from a coroutine would not move the coroutine there; a coroutine
  // spawned on the pool does run there, and its completion comes back to the caller.
  // The wrappers are named: g++ 12 destroys a temporary of a co_await expression twice
  // (seen with fn holding a std::filesystem::path).
  if constexpr (std::is_void_v<R>) {
    auto work = [fn = std::move(fn)]() mutable -> Task<void> {
      fn();
      co_return;
    };
    co_await asio::co_spawn(pool, std::move(work), token);
  } else {
    // Wrapped, so that R need not be default-constructible.
    auto work = [fn = std::move(fn)]() mutable -> Task<std::optional<R>> { co_return fn(); };
    std::optional<R> result = co_await asio::co_spawn(pool, std::move(work), token);
    co_return std::move(*result);
  }
}

template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  return run_blocking(Executor(pool.get_executor()), std::move(fn));
}

}  // namespace zorv::runtime
