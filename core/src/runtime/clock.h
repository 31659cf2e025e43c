// Injectable time: the engine's throttles, settles, back-offs and deadlines read a Clock,
// so tests drive a ManualClock forward instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/asio.h"
#include "runtime/notify.h"

namespace zorv::runtime {

using Millis = std::chrono::milliseconds;

// A pending wake-up from Clock::alarm_at; destroying it cancels the wake-up.
class Alarm {
 public:
  virtual ~Alarm() = default;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time since an arbitrary start, in whole milliseconds.
  virtual Millis now() const = 0;
  // Wall time: milliseconds since 1970-01-01 UTC.
  virtual std::int64_t wall_ms() const = 0;

  // Notifies `wake` once now() has reached `deadline` (soon, when it already has), unless
  // the alarm is destroyed first. The alarm belongs to the caller's executor `ex` and is
  // destroyed there.
  virtual std::unique_ptr<Alarm> alarm_at(Millis deadline, std::shared_ptr<Notify> wake,
                                          const Executor& ex) = 0;

  // Suspends the calling coroutine until now() has reached `deadline`. Cancellable: then
  // throws operation_aborted.
  Task<void> sleep_until(Millis deadline);
  Task<void> sleep_for(Millis duration);
};

// The operating system's clocks; timers are Asio steady timers.
class SystemClock final : public Clock {
 public:
  Millis now() const override;
  std::int64_t wall_ms() const override;
  std::unique_ptr<Alarm> alarm_at(Millis deadline, std::shared_ptr<Notify> wake,
                                  const Executor& ex) override;
};

// One shared SystemClock.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. advance() wakes every sleeper that became due,
// from the calling thread; the sleepers resume on their own executors.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Millis start = Millis(1'000'000),
                       std::int64_t wall_start = 1'700'000'000'000);

  Millis now() const override;
  std::int64_t wall_ms() const override;
  std::unique_ptr<Alarm> alarm_at(Millis deadline, std::shared_ptr<Notify> wake,
                                  const Executor& ex) override;

  // Moves both the monotonic and the wall time forward.
  void advance(Millis by);
  // Sets the wall time alone, as when the system clock is changed.
  void set_wall_ms(std::int64_t wall);
  // Alarms not yet fired or cancelled, so tests can wait until a task sleeps.
  std::size_t pending_alarms() const;
  // Alarms asked for so far, fired or not: a task that handled something and went back
  // to waiting has asked for a new one.
  std::size_t alarms_made() const;
  // The earliest pending deadline, or Millis::max() when none is pending.
  Millis next_deadline() const;
  // Every pending deadline, earliest first: which waits are armed, when several tasks
  // share the clock.
  std::vector<Millis> pending_deadlines() const;

 private:
  struct State;
  class ManualAlarm;
  std::shared_ptr<State> state_;
};

}  // namespace zorv::runtime
