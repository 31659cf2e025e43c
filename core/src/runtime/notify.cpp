#include "runtime/notify.h"

#include <algorithm>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>

namespace zorv::runtime {

Notify::~Notify() {
  // Waiters still parked here are destroyed unresumed, outside the lock: destroying a
  // suspended coroutine may run arbitrary destructors.
  std::deque<std::shared_ptr<Waiter>> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(waiters_);
  }
}

void Notify::notify() {
  std::shared_ptr<Waiter> woken;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      permit_ = true;
      return;
    }
    woken = std::move(waiters_.front());
    waiters_.pop_front();
  }
  woken->complete({});
}

void Notify::cancel(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    // Already woken: the wake-up wins and the cancellation is ignored.
    if (it == waiters_.end()) return;
    waiters_.erase(it);
  }
  waiter->complete(asio::error::operation_aborted);
}

void WakeList::remove(const Notify* n) {
  std::erase_if(list_, [n](const std::shared_ptr<Notify>& p) { return p.get() == n; });
}

Task<void> await_listed(std::shared_ptr<Notify> wake, std::mutex& mu, WakeList& list) {
  std::tuple<boost::system::error_code> result;
  try {
    result = co_await wake->wait(asio::as_tuple(asio::use_awaitable));
  } catch (...) {
    // Thrown before the wait began, because the coroutine was already cancelled.
    std::lock_guard lock(mu);
    list.remove(wake.get());
    throw;
  }
  if (!std::get<0>(result)) co_return;
  {
    std::lock_guard lock(mu);
    list.remove(wake.get());
  }
  throw boost::system::system_error(std::get<0>(result));
}

}  // namespace zorv::runtime
