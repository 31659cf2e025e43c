// The connections the server serves, counted as its pool runs them: each accepted
// connection is one task of the pool, from its accept to its close. Benchmarks read
// how many a client kept open at once.
#pragma once

#include <cstdint>
#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace zorv::testserver {

class Connections {
 public:
  void opened();
  void closed();
  // {"open": open now, "most": the most open at once, "accepted": how many were
  // accepted}, each since the last restart.
  nlohmann::json to_json() const;
  // Counts again from the connections open now.
  void restart();

 private:
  mutable std::mutex mu_;
  uint64_t open_ = 0;
  uint64_t most_ = 0;
  uint64_t accepted_ = 0;
};

// A pool of `threads` threads that serves connections and counts them in `count`,
// which must outlive it.
httplib::TaskQueue* counting_pool(size_t threads, Connections& count);

}  // namespace zorv::testserver
