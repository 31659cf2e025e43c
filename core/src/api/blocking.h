// Runs blocking work (file system calls) on an executor of its own and hands the
// result back to the calling coroutine.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/error.h"

namespace zorv::api {

// `fn` returns a Result<T>; a failure of the pool itself (an exception escaping `fn`)
// is the error "background task failed".
template <class F>
auto run_blocking(boost::asio::any_io_executor pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto [ep, r] = co_await boost::asio::co_spawn(
      pool, [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ep) co_return tl::unexpected(Error("background task failed"));
  co_return std::move(r);
}

}  // namespace zorv::api
