// Watch channels: one latest value with a version, many readers.
//
// Every send() or modify() that changes the value bumps the version and wakes the readers
// waiting in changed(). Each WatchReceiver remembers the version it has seen. The channel
// closes when the last WatchSender goes; readers keep the last value and see changed()
// give false once they have seen it.
//
// Several tasks may hold WatchSender copies and change the value in place with modify(),
// under the watch's lock (the engine's progress counters are kept this way).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/asio.h"
#include "runtime/notify.h"

namespace zorv::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}

  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  WakeList readers;  // wake-ups of readers waiting for a new version or the end
};

}  // namespace detail

// A read of the current value that holds the watch's lock while it lives: keep it short,
// and never across a co_await.
template <class T>
class WatchRef {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  template <class U>
  friend class WatchReceiver;
  template <class U>
  friend class WatchSender;

  WatchRef(std::unique_lock<std::mutex> lock, const T* value)
      : lock_(std::move(lock)), value_(value) {}

  std::unique_lock<std::mutex> lock_;
  const T* value_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // The current value, without marking it seen.
  WatchRef<T> borrow() const { return WatchRef<T>(std::unique_lock(s_->mu), &s_->value); }
  // The current value, marked seen.
  WatchRef<T> borrow_and_update() {
    std::unique_lock lock(s_->mu);
    seen_ = s_->version;
    return WatchRef<T>(std::move(lock), &s_->value);
  }
  // A copy of the current value, marked seen.
  T get() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }

  // The current version: 0 for the initial value, one more for every change.
  std::uint64_t version() const {
    std::lock_guard lock(s_->mu);
    return s_->version;
  }
  // Whether a version newer than the last one seen is there.
  bool has_changed() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0;
  }

  // Waits for a version not yet seen and marks it seen: true. False when the channel is
  // closed and its last version was already seen.
  Task<bool> changed() {
    auto s = s_;
    std::shared_ptr<Notify> wake;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (auto answer = poll_locked()) co_return *answer;
        if (!wake) wake = Notify::create();
        s->readers.add(wake);
      }
      co_await await_listed(wake, s->mu, s->readers);
    }
  }

  // For select(): a new version marked seen gives true, the end gives false, and nullopt
  // means neither yet.
  std::optional<bool> poll() {
    std::lock_guard lock(s_->mu);
    return poll_locked();
  }
  void arm(const std::shared_ptr<Notify>& wake) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->version == seen_ && s_->senders != 0) return s_->readers.add(wake);
    }
    wake->notify();
  }
  void disarm(const std::shared_ptr<Notify>& wake) {
    std::lock_guard lock(s_->mu);
    s_->readers.remove(wake.get());
  }

 private:
  template <class U>
  friend class WatchSender;

  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}

  // The answer of changed() when there is one: true for a new version (now marked seen),
  // false for the end.
  std::optional<bool> poll_locked() {
    if (s_->version != seen_) {
      seen_ = s_->version;
      return true;
    }
    if (s_->senders == 0) return false;
    return std::nullopt;
  }

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;

  // Drops this handle; the watch closes when the last one goes.
  void reset() { s_.reset(); }

  // Replaces the value and wakes the readers.
  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Calls fn(value) under the watch's lock. When fn returns bool, readers are woken only
  // when it returned true; a void fn always counts as a change.
  template <class F>
  void modify(F&& fn) {
    std::deque<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lock(s_->mu);
      bool changed = true;
      if constexpr (std::is_same_v<std::invoke_result_t<F&, T&>, bool>) {
        changed = fn(s_->value);
      } else {
        fn(s_->value);
      }
      if (!changed) return;
      ++s_->version;
      wake = s_->readers.take();
    }
    WakeList::wake(std::move(wake));
  }

  WatchRef<T> borrow() const { return WatchRef<T>(std::unique_lock(s_->mu), &s_->value); }

  // A new reader that has seen the current version.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(s_->mu);
    return WatchReceiver<T>(s_.shared(), s_->version);
  }

 private:
  template <class U>
  friend struct Watch;

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}

  detail::SenderShare<detail::WatchState<T>> s_;
};

// A new watch holding `initial`: `auto [tx, rx] = Watch<T>::make(initial);`
template <class T>
struct Watch {
  WatchSender<T> sender;
  WatchReceiver<T> receiver;

  static Watch make(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchSender<T> tx(s);
    auto rx = tx.subscribe();
    return Watch{std::move(tx), std::move(rx)};
  }
};

}  // namespace zorv::runtime
