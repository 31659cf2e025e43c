// JoinSet<R>: a set of spawned tasks whose results are collected one at a time, in the
// order they finish.
//
// Each task runs on a strand of its own. A task that throws comes back as an error result
// instead of taking the process down; abort_all() really cancels: it emits terminal
// cancellation into each running task, so the operation it awaits (a timer, a channel, an
// HTTP transfer) completes with operation_aborted. A task aborted that way comes back as a
// "cancelled" error, unless it had already produced its value. Destroying the set aborts
// whatever still runs; results that arrive afterwards are dropped.
//
// The set itself belongs to one owning task: spawn(), join_next() and abort_all() are
// called from there.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/error.h"
#include "runtime/asio.h"
#include "runtime/notify.h"

namespace zorv::runtime {

// The detail of the error of a task that ended without a result.
struct TaskFailure {
  enum class Kind { cancelled, exception };
  Kind kind;
};

namespace detail {

struct JoinTask {
  explicit JoinTask(Executor s) : strand(std::move(s)) {}
  Executor strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
  bool finished = false;             // read and written on `strand` only
  std::atomic<bool> aborted{false};
};

// The error for a task that threw `e`; `aborted` tells whether abort_all() reached it.
Error task_error(std::exception_ptr e, bool aborted);

}  // namespace detail

template <class R>
class JoinSet {
  struct State {
    std::mutex mu;
    std::deque<Result<R>> done;
    std::size_t count = 0;  // spawned and not yet joined, finished or not
    std::list<std::shared_ptr<detail::JoinTask>> running;
    std::shared_ptr<Notify> wake = Notify::create();
    WakeList watchers;  // select() waits armed on the set (on_join)
  };

 public:
  // Tasks run on new strands of `ex`, a runtime's executor. (Strands of the io_context's
  // own executor fit inside an any_io_executor; strands of a type-erased executor would be
  // shared through reference counts that ThreadSanitizer cannot follow.)
  explicit JoinSet(asio::io_context::executor_type ex)
      : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  ~JoinSet() { abort_all(); }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  // Starts fn(), a coroutine returning Task<R>, on a new strand. fn is kept alive until the
  // task ends.
  template <class F>
  void spawn(F fn) {
    auto task = std::make_shared<detail::JoinTask>(asio::make_strand(ex_));
    {
      std::lock_guard lock(state_->mu);
      state_->running.push_back(task);
      ++state_->count;
    }
    // Started through a post rather than inline: the task's first steps (up to its first
    // wait) run on whichever worker takes them, not in the owner's turn, which goes on with
    // its own work meanwhile. The completion handler owns the task record, so the
    // cancellation signal outlives the coroutine that listens to it.
    asio::post(task->strand, [fn = std::move(fn), state = state_, task]() mutable {
      asio::co_spawn(
          task->strand, run(std::move(fn), std::move(state), task),
          asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {}));
    });
  }

  // The result of the next task to finish, waiting for one; nullopt when the set is empty.
  Task<std::optional<Result<R>>> join_next() {
    auto s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (!s->done.empty()) {
          std::optional<Result<R>> next(std::move(s->done.front()));
          s->done.pop_front();
          --s->count;
          co_return next;
        }
        if (s->count == 0) co_return std::nullopt;
      }
      co_await s->wake->wait(asio::use_awaitable);
    }
  }

  // The result of a task that has finished, without waiting: an empty inner value when
  // the set is empty, nothing at all while tasks run and none has finished.
  std::optional<std::optional<Result<R>>> try_join() {
    std::lock_guard lock(state_->mu);
    if (!state_->done.empty()) {
      std::optional<Result<R>> next(std::move(state_->done.front()));
      state_->done.pop_front();
      --state_->count;
      return next;
    }
    if (state_->count == 0) return std::optional<Result<R>>();
    return std::nullopt;
  }
  // Wake-ups for select(): `wake` is notified when the next task finishes (at once when
  // one has, or the set is empty), until disarm().
  void arm(const std::shared_ptr<Notify>& wake) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->done.empty() && state_->count > 0) return state_->watchers.add(wake);
    }
    wake->notify();
  }
  void disarm(const std::shared_ptr<Notify>& wake) {
    std::lock_guard lock(state_->mu);
    state_->watchers.remove(wake.get());
  }

  // Tasks spawned and not yet joined, including finished ones.
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->count;
  }
  bool empty() const { return size() == 0; }

  // Cancels every task still running. Their results still come through join_next().
  void abort_all() {
    std::vector<std::shared_ptr<detail::JoinTask>> tasks;
    {
      std::lock_guard lock(state_->mu);
      tasks.assign(state_->running.begin(), state_->running.end());
    }
    for (auto& t : tasks) {
      t->aborted = true;
      // Cancellation signals are not thread-safe: emit on the task's own strand, where the
      // operations it cancels live.
      asio::post(t->strand, [t] {
        if (!t->finished) t->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

 private:
  template <class F>
  static Task<void> run(F fn, std::shared_ptr<State> state,
                        std::shared_ptr<detail::JoinTask> task) {
    std::optional<Result<R>> outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        co_await fn();
        outcome.emplace();
      } else {
        R value = co_await fn();
        outcome.emplace(std::move(value));
      }
    } catch (...) {
      outcome.emplace(tl::unexpected(detail::task_error(std::current_exception(), task->aborted)));
    }
    task->finished = true;
    std::deque<std::shared_ptr<Notify>> watchers;
    {
      std::lock_guard lock(state->mu);
      state->running.remove(task);
      state->done.push_back(std::move(*outcome));
      watchers = state->watchers.take();
    }
    state->wake->notify();
    WakeList::wake(std::move(watchers));
  }

  asio::io_context::executor_type ex_;
  std::shared_ptr<State> state_;
};

namespace detail {

template <class R>
class JoinBranch {
 public:
  using output = std::optional<Result<R>>;
  explicit JoinBranch(JoinSet<R>& set) : set_(&set) {}
  std::optional<output> poll(bool&) { return set_->try_join(); }
  void arm(const std::shared_ptr<Notify>& wake, const Executor&) { set_->arm(wake); }
  void disarm(const std::shared_ptr<Notify>& wake) { set_->disarm(wake); }

 private:
  JoinSet<R>* set_;
};

}  // namespace detail

// A branch of select() (runtime/select.h): the result of the next task of `set` to
// finish, as join_next() gives it; nullopt at once when the set is empty.
template <class R>
detail::JoinBranch<R> on_join(JoinSet<R>& set) {
  return detail::JoinBranch<R>(set);
}

}  // namespace zorv::runtime
