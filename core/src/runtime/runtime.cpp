/*
 * Starts the threads that run the io_context, and on shutdown joins them before the blocking pool.
 */
#include "runtime/runtime.h"

#include "platform/system.h"

namespace zorv::runtime {

Runtime::Runtime(RuntimeOptions options)
    : ioc_(static_cast<int>(options.worker_threads)),
      work_(ioc_.get_executor()),
      blocking_(options.blocking_threads) {
  workers_.reserve(options.worker_threads);
  for (std::size_t i = 0; i < options.worker_threads; ++i) {
    workers_.emplace_back([this, name = options.name] {
      platform::set_thread_name(name);
      ioc_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // While the guard exists run() does not return, even with nothing to do, and the joins below
  // would never end.
  work_.reset();
  for (auto& t : workers_) {
    // On a repeated call, such as the destructor's after an explicit shutdown(), the threads are
    // already joined.
    if (t.joinable()) t.join();
  }
  blocking_.join();
}

}  // namespace zorv::runtime
