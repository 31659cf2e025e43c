/*
 * Counts free permits and queues waiters under one mutex, in a state shared by the semaphore, its
 * permits and suspended acquires. A released permit either raises the count or passes to the
 * oldest ticket, so the count is above zero only while the queue is empty.
 */
#include "runtime/semaphore.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "runtime/notify.h"

namespace zorv::runtime {

namespace {

struct Ticket {
  std::shared_ptr<Notify> wake = Notify::create();
  bool granted = false;  // guarded by the semaphore's lock
};

}  // namespace

struct Semaphore::State {
  // Gives a permit back: to the oldest waiter when there is one.
  void release() {
    std::shared_ptr<Ticket> next;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) {
        ++available;
        return;
      }
      // The count stays untouched: with one permit held and one waiter, available remains 0 while
      // the queue shrinks from 1 to 0.
      next = std::move(queue.front());
      queue.pop_front();
      next->granted = true;
    }
    next->wake->notify();
  }

  mutable std::mutex mu;
  std::size_t available;
  std::deque<std::shared_ptr<Ticket>> queue;
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back first; otherwise overwriting state_ would lose it.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  // Moving state_ out empties it, so a second release or the destructor gives nothing back twice.
  if (auto s = std::move(state_)) s->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (state_->available == 0 || !state_->queue.empty()) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

Task<Semaphore::Permit> Semaphore::acquire() {
  // This copy keeps the state alive while the coroutine sleeps, even if the Semaphore is
  // destroyed.
  auto s = state_;
  auto ticket = std::make_shared<Ticket>();
  {
    std::lock_guard lock(s->mu);
    if (s->available > 0 && s->queue.empty()) {
      --s->available;
      co_return Permit(s);
    }
    s->queue.push_back(ticket);
  }
  std::exception_ptr failure;
  try {
    co_await ticket->wake->wait(asio::use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    bool granted;
    {
      std::lock_guard lock(s->mu);
      granted = ticket->granted;
      // A ticket left queued would later be granted a permit that nobody returns.
      if (!granted) std::erase(s->queue, ticket);
    }
    // Handed a permit just as the wait was cancelled: it goes to the next in line.
    if (granted) s->release();
    std::rethrow_exception(failure);
  }
  co_return Permit(s);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace zorv::runtime
