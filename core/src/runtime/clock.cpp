/*
 * Lets coroutines sleep until a deadline, on real time or on a clock that is moved by hand. A
 * sleep hands a Notify to alarm_at() and waits on it; the Alarm it gets back owns the
 * registration, and destroying that withdraws it. SystemClock rests on an Asio timer, while
 * ManualClock keeps its alarms in a locked State and fires them from advance(). Deadlines follow
 * now() alone, and wall time triggers nothing.
 */
#include "runtime/clock.h"

#include <algorithm>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace zorv::runtime {

Task<void> Clock::sleep_until(Millis deadline) {
  const Executor ex = co_await asio::this_coro::executor;
  auto wake = Notify::create();
  // The alarm must live in a named variable until the wait ends, since dropping it cancels the
  // wake-up. A deadline already past can notify before the wait starts, so this relies on Notify
  // remembering it.
  auto alarm = alarm_at(deadline, wake, ex);
  co_await wake->wait(asio::use_awaitable);
}

// The coroutine starts only when awaited, so the duration counts from then and not from the call.
Task<void> Clock::sleep_for(Millis duration) { co_await sleep_until(now() + duration); }

namespace {

class TimerAlarm final : public Alarm {
 public:
  TimerAlarm(const Executor& ex, Millis deadline, std::shared_ptr<Notify> wake) : timer_(ex) {
    // Deadlines count from the steady clock's epoch, the same base as SystemClock::now(), so they
    // convert directly into a time point.
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
    // The handler captures the wake-up and not `this`, because it can run after the alarm is
    // destroyed.
    timer_.async_wait([wake = std::move(wake)](const boost::system::error_code& ec) {
      if (!ec) wake->notify();
    });
  }
  // Destroying the timer cancels its wait; the handler then runs with an error and drops
  // its reference to the wake-up.

 private:
  asio::steady_timer timer_;
};

}  // namespace

Millis SystemClock::now() const {
  // The cast cuts to whole milliseconds: at 100.9 ms this gives 100, so a sleep of 10 aims at 110
  // and lasts about 9.1 ms.
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch());
}

std::int64_t SystemClock::wall_ms() const {
  return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<Alarm> SystemClock::alarm_at(Millis deadline, std::shared_ptr<Notify> wake,
                                             const Executor& ex) {
  return std::make_unique<TimerAlarm>(ex, deadline, std::move(wake));
}

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

struct ManualClock::State {
  mutable std::mutex mu;
  Millis now;
  std::int64_t wall;
  // Ids are never reused, and the counter doubles as the number of alarms made.
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::pair<Millis, std::shared_ptr<Notify>>> alarms;
};

class ManualClock::ManualAlarm final : public Alarm {
 public:
  ManualAlarm(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  ~ManualAlarm() override {
    // The weak reference lets an alarm outlive its clock. Erasing an id that has already fired, or
    // was due when made, does nothing.
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mu);
      s->alarms.erase(id_);
    }
  }

 private:
  std::weak_ptr<State> state_;
  std::uint64_t id_;
};

ManualClock::ManualClock(Millis start, std::int64_t wall_start)
    : state_(std::make_shared<State>()) {
  state_->now = start;
  state_->wall = wall_start;
}

Millis ManualClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::int64_t ManualClock::wall_ms() const {
  std::lock_guard lock(state_->mu);
  return state_->wall;
}

std::unique_ptr<Alarm> ManualClock::alarm_at(Millis deadline, std::shared_ptr<Notify> wake,
                                             const Executor&) {
  std::unique_lock lock(state_->mu);
  const std::uint64_t id = state_->next_id++;
  if (deadline <= state_->now) {
    // The mutex is not recursive, so it is released first in case notify() leads back into the
    // clock.
    lock.unlock();
    wake->notify();
  } else {
    state_->alarms.emplace(id, std::make_pair(deadline, std::move(wake)));
  }
  return std::make_unique<ManualAlarm>(state_, id);
}

void ManualClock::advance(Millis by) {
  std::vector<std::pair<Millis, std::shared_ptr<Notify>>> due;
  {
    std::lock_guard lock(state_->mu);
    state_->now += by;
    state_->wall += by.count();
    for (auto it = state_->alarms.begin(); it != state_->alarms.end();) {
      // A deadline equal to the new time is due. From 100, advance(50) fires alarms at 150, 120
      // and 120 as 120, 120, 150; the two equal ones keep their creation order, because the map is
      // ordered by id and the sort is stable.
      if (it->second.first <= state_->now) {
        due.push_back(std::move(it->second));
        it = state_->alarms.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Earliest deadline first, so sleepers are woken in the order they became due.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [deadline, wake] : due) wake->notify();
}

void ManualClock::set_wall_ms(std::int64_t wall) {
  std::lock_guard lock(state_->mu);
  state_->wall = wall;
}

std::size_t ManualClock::pending_alarms() const {
  std::lock_guard lock(state_->mu);
  return state_->alarms.size();
}

std::vector<Millis> ManualClock::pending_deadlines() const {
  std::vector<Millis> out;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [id, alarm] : state_->alarms) out.push_back(alarm.first);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t ManualClock::alarms_made() const {
  std::lock_guard lock(state_->mu);
  // Unlike pending_alarms(), this includes alarms that have fired, were dropped or were due at
  // once.
  return static_cast<std::size_t>(state_->next_id);
}

Millis ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mu);
  // Millis::max() is the answer when nothing is pending, so callers must check for it before doing
  // arithmetic.
  Millis next = Millis::max();
  for (const auto& [id, alarm] : state_->alarms) next = std::min(next, alarm.first);
  return next;
}

}  // namespace zorv::runtime
