// Notify: the wake-up primitive the other runtime parts are built on.
//
// notify() wakes the oldest waiter, or leaves one permit behind when nobody waits, so a
// notification sent just before a wait begins is not lost; several notifications with
// nobody waiting still leave a single permit. A wait completes with success when it is
// woken and with operation_aborted when its cancellation slot fires first; exactly one of
// the two happens. Completions are always posted to the waiter's own executor (its
// strand), never run inside notify() or inside the cancelling call.
//
// Notify values live in shared pointers (create()), so that a cancellation arriving late
// never touches a destroyed object. Waits are safe from any thread; a waiter's
// cancellation must be emitted on the waiter's executor, as Asio requires of every
// operation.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/system/error_code.hpp>

#include "runtime/asio.h"

namespace zorv::runtime {

class Notify : public std::enable_shared_from_this<Notify> {
  struct Tag {};

 public:
  explicit Notify(Tag) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  static std::shared_ptr<Notify> create() { return std::make_shared<Notify>(Tag{}); }

  // Wakes the oldest waiter, or stores the permit.
  void notify();

  // Completes with an error_code: success once woken, operation_aborted when cancelled.
  template <class Token = asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) { self->start_wait(std::move(handler)); }, token);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Posts the completion to the waiter's executor. Called once, with no lock held.
    virtual void complete(boost::system::error_code ec) = 0;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    using BaseExecutor = asio::associated_executor_t<Handler, asio::system_executor>;
    using TrackedExecutor = std::decay_t<decltype(asio::prefer(
        std::declval<BaseExecutor>(), asio::execution::outstanding_work.tracked))>;

    explicit WaiterFor(Handler h)
        : handler(std::move(h)),
          executor(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                asio::execution::outstanding_work.tracked)) {}

    void complete(boost::system::error_code ec) override {
      auto ex = executor;
      asio::post(ex, [h = std::move(handler), ec, work = std::move(executor)]() mutable {
        // The slot still holds our cancellation handler; drop it before the waiter
        // resumes and installs its next one. This runs on the waiter's executor, where
        // cancellation is emitted too.
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    }

    Handler handler;
    TrackedExecutor executor;
  };

  struct CancelHandler {
    std::weak_ptr<Notify> notify;
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      auto n = notify.lock();
      auto w = waiter.lock();
      if (n && w) n->cancel(w);
    }
  };

  template <class Handler>
  void start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    // Installed before the waiter becomes visible to notify(), whose completion clears it.
    if (slot.is_connected()) slot.template emplace<CancelHandler>(weak_from_this(), waiter);
    std::unique_lock lock(mu_);
    if (permit_) {
      permit_ = false;
      lock.unlock();
      waiter->complete({});
      return;
    }
    waiters_.push_back(std::move(waiter));
  }

  void cancel(const std::shared_ptr<Waiter>& waiter);

  std::mutex mu_;
  bool permit_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A list of one-shot wake-ups kept beside some shared state: wake_all() empties it and
// notifies each, so everyone who armed it re-checks the state. Guarded by the owner's lock.
class WakeList {
 public:
  void add(std::shared_ptr<Notify> n) { list_.push_back(std::move(n)); }
  void remove(const Notify* n);
  std::size_t size() const { return list_.size(); }
  // Takes the list out, for notifying after the owner's lock is released.
  std::deque<std::shared_ptr<Notify>> take() { return std::exchange(list_, {}); }
  static void wake(std::deque<std::shared_ptr<Notify>>&& list) {
    for (auto& n : list) n->notify();
  }

 private:
  std::deque<std::shared_ptr<Notify>> list_;
};

namespace detail {

// A sender's share of some state that counts its senders: copies count in
// `State::senders` (under `State::mu`), and when the last one goes, everyone armed on
// `State::readers` is woken to see the end.
template <class State>
class SenderShare {
 public:
  SenderShare() = default;
  explicit SenderShare(std::shared_ptr<State> s) : s_(std::move(s)) {}
  SenderShare(const SenderShare& other) : s_(other.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  SenderShare(SenderShare&&) noexcept = default;
  SenderShare& operator=(SenderShare other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~SenderShare() { reset(); }

  void reset() {
    if (!s_) return;
    auto s = std::move(s_);
    std::deque<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lock(s->mu);
      if (--s->senders == 0) wake = s->readers.take();
    }
    WakeList::wake(std::move(wake));
  }

  explicit operator bool() const { return s_ != nullptr; }
  State* operator->() const { return s_.get(); }
  const std::shared_ptr<State>& shared() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace detail

// Awaits `wake`, which the caller has added to `list` under `mu`. When the wait is
// cancelled, takes `wake` back out of the list and throws operation_aborted.
Task<void> await_listed(std::shared_ptr<Notify> wake, std::mutex& mu, WakeList& list);

}  // namespace zorv::runtime
