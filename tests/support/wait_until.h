// Waiting in tests: on a condition the test can observe, never on time alone.
//
// A test that must see something happen polls for it with wait_until; the limit only
// bounds how long a broken build takes to fail, so it is generous enough for a busy
// machine and never part of what the test checks.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zorv::testing {

inline constexpr std::chrono::milliseconds kWaitLimit{60'000};

// Polls `done` every few milliseconds until it holds, for at most `limit`; whether it
// held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zorv::testing
