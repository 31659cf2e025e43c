/*
 * Wraps each task given to httplib's thread pool so that Connections learns of its start and end.
 * The counters share one mutex, so to_json() gives figures that belong together.
 */
#include "connections.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace zorv::testserver {
namespace {

class CountingPool : public httplib::TaskQueue {
 public:
  CountingPool(size_t threads, Connections& count) : pool_(threads), count_(count) {}

  // Counts before queueing, so connections waiting for a thread are included: three connections on
  // two threads give 3 open.
  void enqueue(std::function<void()> fn) override {
    count_.opened();
    pool_.enqueue([this, fn = std::move(fn)] {
      fn();
      count_.closed();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  Connections& count_;
};

}  // namespace

void Connections::opened() {
  std::lock_guard<std::mutex> l(mu_);
  ++accepted_;
  most_ = std::max(most_, ++open_);
}

void Connections::closed() {
  std::lock_guard<std::mutex> l(mu_);
  --open_;
}

void Connections::request_started() {
  std::lock_guard<std::mutex> l(mu_);
  most_requests_ = std::max(most_requests_, ++requests_);
}

void Connections::request_ended() {
  std::lock_guard<std::mutex> l(mu_);
  --requests_;
}

nlohmann::json Connections::to_json() const {
  std::lock_guard<std::mutex> l(mu_);
  return {{"open", open_},
          {"most", most_},
          {"accepted", accepted_},
          {"requests", requests_},
          {"mostRequests", most_requests_}};
}

void Connections::restart() {
  std::lock_guard<std::mutex> l(mu_);
  // Peaks restart from the current figures. open_ and requests_ stay untouched, since the ends
  // still to come would take the unsigned counts below zero.
  most_ = open_;
  accepted_ = 0;
  most_requests_ = requests_;
}

httplib::TaskQueue* counting_pool(size_t threads, Connections& count) {
  return new CountingPool(threads, count);
}

}  // namespace zorv::testserver
