// The connections the server serves, counted as its pool runs them (each accepted
// connection is one task of the pool, from its accept to its close), and the requests
// of the interface in progress (from their handler's start to their answer's end).
// Benchmarks read how many a client kept open and busy at once.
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
  void request_started();
  void request_ended();
  // {"open": connections open now, "most": the most open at once, "accepted": how many
  // were accepted, "requests": requests in progress now, "mostRequests": the most in
  // progress at once}, each since the last restart.
  nlohmann::json to_json() const;
  // Counts again from the connections open and the requests in progress now.
  void restart();

 private:
  mutable std::mutex mu_;
  uint64_t open_ = 0;
  uint64_t most_ = 0;
  uint64_t accepted_ = 0;
  uint64_t requests_ = 0;
  uint64_t most_requests_ = 0;
};

// A pool of `threads` threads that serves connections and counts them in `count`,
// which must outlive it.
httplib::TaskQueue* counting_pool(size_t threads, Connections& count);

}  // namespace zorv::testserver
