// A flag shared between tasks and threads, such as the engine's "a command is waiting":
// sequentially consistent loads, stores and exchanges.
#pragma once

#include <atomic>
#include <memory>

namespace zorv::runtime {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag make_shared_flag(bool initial = false) {
  return std::make_shared<std::atomic<bool>>(initial);
}

}  // namespace zorv::runtime
