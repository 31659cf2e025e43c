// Runs a coroutine to its end for a test, on a strand of a two-thread io_context (the
// way the engine runs its own), and gives its result.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zorv::testing {

template <class F>
auto run_async(F make) -> typename decltype(make())::value_type {
  using T = typename decltype(make())::value_type;
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  std::promise<T> done;
  boost::asio::co_spawn(strand, std::move(make), [&done](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  return done.get_future().get();
}

}  // namespace zorv::testing
