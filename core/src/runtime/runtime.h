// The engine's async runtime: an io_context run by a small group of worker threads, and a
// pool of threads for blocking work (hashing, file copies, the trash).
//
// Every coroutine runs on a strand of the workers (make_strand(), spawn()): coroutines that
// await several operations at once must never run on the bare multi-threaded executor.
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "runtime/asio.h"

namespace zorv::runtime {

struct RuntimeOptions {
  // Names the worker threads (cut to the system's limit).
  std::string name = "zorv-runtime";
  std::size_t worker_threads = 2;
  std::size_t blocking_threads = 8;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return ioc_.get_executor(); }
  // A new strand on the workers.
  Executor make_strand() { return asio::make_strand(ioc_); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts fn() (a coroutine returning Task<R>) on a new strand. `token` receives its
  // completion, (exception_ptr) or (exception_ptr, R); by default it is detached.
  template <class F, class Token = asio::detached_t>
  auto spawn(F&& fn, Token&& token = Token{}) {
    return asio::co_spawn(make_strand(), std::forward<F>(fn), std::forward<Token>(token));
  }

  // Runs fn() on a new strand and blocks the calling thread until it ends: its result, or
  // its exception rethrown. Never call it from the runtime's own threads.
  template <class F>
  auto block_on(F&& fn) {
    return spawn(std::forward<F>(fn), asio::use_future).get();
  }

  // Lets the workers and the blocking pool finish all outstanding work, then joins them.
  // Tasks still waiting keep it waiting: end them first. Idempotent; never call it from the
  // runtime's own threads.
  void shutdown();

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_;
};

}  // namespace zorv::runtime
