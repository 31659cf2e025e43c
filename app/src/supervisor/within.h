// Bounded waits of the supervisor: work that may wait for ever on a stuck engine, run
// as a task of its own and given up at a deadline of the injected clock.
#pragma once

#include <optional>
#include <utility>

#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/join_set.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/watch.h"

namespace zorv::supervisor {

// Spawns work() (a coroutine returning Task<R>) on `task`; its value goes to `tx`.
template <class R, class F, class Sender>
void spawn_sending(runtime::JoinSet<void>& task, F work, Sender tx) {
  task.spawn([work = std::move(work), tx = std::move(tx)]() mutable -> runtime::Task<void> {
    R value = co_await work();
    tx.try_send(std::move(value));
  });
}

// Runs work() (a coroutine returning Task<R>) on `rt` and waits for its value until
// `deadline`: the value, or nothing when the deadline came first (the work is then
// cancelled and awaited) or the work failed. (`work` keeps its own type: g++ 12
// mishandles converted temporaries inside co_await expressions.)
template <class R, class F>
runtime::Task<std::optional<R>> run_within(runtime::Runtime& rt, runtime::Clock& clock,
                                           runtime::Millis deadline, F work) {
  auto done = runtime::Channel<R>::make(1);
  runtime::JoinSet<void> task(rt.executor());
  spawn_sending<R>(task, std::move(work), std::move(done.sender));
  auto fired = co_await runtime::select(runtime::on_receive(done.receiver),
                                        runtime::on_deadline(clock, deadline));
  std::optional<R> out;
  if (fired.index() == 0) out = std::move(std::get<0>(fired));
  task.abort_all();
  co_await task.join_next();
  co_return out;
}

// Runs work() on `rt` and waits for its value unless `stop` holds true first (or closes):
// then the work is cancelled and awaited, and the result is nothing.
template <class R, class F>
runtime::Task<std::optional<R>> run_unless(runtime::Runtime& rt, runtime::WatchReceiver<bool> stop,
                                           F work) {
  auto done = runtime::Channel<R>::make(1);
  runtime::JoinSet<void> task(rt.executor());
  spawn_sending<R>(task, std::move(work), std::move(done.sender));
  std::optional<R> out;
  while (!stop.get()) {
    auto fired =
        co_await runtime::select(runtime::on_receive(done.receiver), runtime::on_change(stop));
    if (fired.index() == 0) {
      out = std::move(std::get<0>(fired));
      break;
    }
    if (!std::get<1>(fired)) break;  // closed: its owner is gone
  }
  task.abort_all();
  co_await task.join_next();
  co_return out;
}

// Waits until the watch holds true, or closes (its sender is gone), or `deadline`
// passes: false only for the deadline.
inline runtime::Task<bool> wait_true_until(runtime::WatchReceiver<bool> watch,
                                           runtime::Clock& clock, runtime::Millis deadline) {
  while (!watch.get()) {
    auto fired =
        co_await runtime::select(runtime::on_change(watch), runtime::on_deadline(clock, deadline));
    if (fired.index() == 1) co_return watch.get();
    if (!std::get<0>(fired)) co_return true;
  }
  co_return true;
}

}  // namespace zorv::supervisor
