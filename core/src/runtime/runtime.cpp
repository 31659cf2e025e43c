#include "runtime/runtime.h"

#include <pthread.h>

namespace zorv::runtime {

namespace {

// Linux keeps 15 bytes of a thread's name; the rest is cut.
void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : ioc_(static_cast<int>(options.worker_threads)),
      work_(ioc_.get_executor()),
      blocking_(options.blocking_threads) {
  workers_.reserve(options.worker_threads);
  for (std::size_t i = 0; i < options.worker_threads; ++i) {
    workers_.emplace_back([this, name = options.name] {
      name_this_thread(name);
      ioc_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.join();
}

}  // namespace zorv::runtime
