// Bounded multi-producer, single-consumer channels.
//
// Closing works from both ends, which the engine relies on:
// - When every Sender is gone, the Receiver still gets what is buffered, and only then
//   sees the channel closed (receive() gives nullopt).
// - When the Receiver is gone (destroyed or close()d), buffered values are dropped, and
//   senders waiting for room as well as every later send fail at once.
//
// Senders may live on any executor or on plain threads (blocking_send); each async
// operation resumes on its caller's own executor. Values are taken out only by
// try_receive() and receive(), so a cancelled or lost wait never loses a value.
#pragma once

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/asio.h"
#include "runtime/notify.h"

namespace zorv::runtime {

enum class SendStatus { sent, full, closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  // Whether the receiver has something to look at: a value, or the end.
  bool readable() const { return receiver_gone || !buffer.empty() || senders == 0; }

  std::mutex mu;
  std::condition_variable room;  // blocking senders wait here
  std::deque<T> buffer;
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t blocked = 0;  // blocking senders waiting for room
  bool receiver_gone = false;
  WakeList readers;  // the receiver's wake-ups: a value arrived, or the last sender left
  WakeList writers;  // async senders' wake-ups: room was made, or the receiver left
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;

  // Drops this handle; the receiver sees the channel closed once the last one goes.
  void reset() { s_.reset(); }

  // Queues `value` when there is room; moves from it only when it was sent.
  SendStatus try_send(T&& value) {
    if (!s_) return SendStatus::closed;
    std::unique_lock lock(s_->mu);
    if (s_->receiver_gone) return SendStatus::closed;
    if (s_->buffer.size() >= s_->capacity) return SendStatus::full;
    push_locked(std::move(lock), std::move(value));
    return SendStatus::sent;
  }

  // Queues `value`, waiting while the channel is full. False when the receiver is gone
  // (before or during the wait); the value is then dropped.
  Task<bool> send(T value) {
    if (!s_) co_return false;
    auto s = s_.shared();
    std::shared_ptr<Notify> wake;
    for (;;) {
      {
        std::unique_lock lock(s->mu);
        if (s->receiver_gone) co_return false;
        if (s->buffer.size() < s->capacity) {
          push_locked(std::move(lock), std::move(value));
          co_return true;
        }
        if (!wake) wake = Notify::create();
        s->writers.add(wake);
      }
      co_await await_listed(wake, s->mu, s->writers);
    }
  }

  // send() for threads outside the runtime: blocks the calling thread while the channel is
  // full, and returns false at once when the receiver is or becomes gone.
  bool blocking_send(T value) {
    if (!s_) return false;
    std::unique_lock lock(s_->mu);
    ++s_->blocked;
    s_->room.wait(lock, [&] { return s_->receiver_gone || s_->buffer.size() < s_->capacity; });
    --s_->blocked;
    if (s_->receiver_gone) return false;
    push_locked(std::move(lock), std::move(value));
    return true;
  }

  // The sends, of any handle of this channel, that wait for room now.
  std::size_t waiting_senders() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->blocked + s_->writers.size();
  }

  // True once the receiver is gone: every send fails from then on.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }

 private:
  template <class U>
  friend struct Channel;

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  void push_locked(std::unique_lock<std::mutex> lock, T&& value) {
    s_->buffer.push_back(std::move(value));
    auto wake = s_->readers.take();
    lock.unlock();
    WakeList::wake(std::move(wake));
  }

  detail::SenderShare<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The oldest queued value, if any; never waits.
  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    if (s_->receiver_gone || s_->buffer.empty()) return std::nullopt;
    return pop_locked(std::move(lock));
  }

  // The next value, waiting for one; nullopt once every sender is gone and the buffer is
  // drained, or after close().
  Task<std::optional<T>> receive() {
    if (!s_) co_return std::nullopt;
    auto s = s_;
    std::shared_ptr<Notify> wake;
    for (;;) {
      {
        std::unique_lock lock(s->mu);
        if (s->receiver_gone) co_return std::nullopt;
        if (!s->buffer.empty()) co_return pop_locked(std::move(lock));
        if (s->senders == 0) co_return std::nullopt;
        if (!wake) wake = Notify::create();
        s->readers.add(wake);
      }
      co_await await_listed(wake, s->mu, s->readers);
    }
  }

  // True when nothing will ever arrive again: every sender is gone and the buffer is empty,
  // or the receiver was closed.
  bool drained() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone || (s_->senders == 0 && s_->buffer.empty());
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone ? 0 : s_->buffer.size();
  }

  // Ends the receiving side: buffered values are dropped, blocked senders are woken and
  // fail, and later sends fail. Destroying the receiver does the same.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    std::deque<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receiver_gone) return;
      s_->receiver_gone = true;
      dropped.swap(s_->buffer);
      wake = s_->writers.take();
    }
    s_->room.notify_all();
    WakeList::wake(std::move(wake));
  }

  // For select(): notifies `wake` once there is something to look at (at once when there
  // already is), until disarm().
  void arm(const std::shared_ptr<Notify>& wake) {
    if (!s_) return wake->notify();
    {
      std::lock_guard lock(s_->mu);
      if (!s_->readable()) return s_->readers.add(wake);
    }
    wake->notify();
  }
  void disarm(const std::shared_ptr<Notify>& wake) {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->readers.remove(wake.get());
  }

 private:
  template <class U>
  friend struct Channel;

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  T pop_locked(std::unique_lock<std::mutex> lock) {
    T value = std::move(s_->buffer.front());
    s_->buffer.pop_front();
    auto wake = s_->writers.take();
    lock.unlock();
    s_->room.notify_all();
    WakeList::wake(std::move(wake));
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The two ends of a new bounded channel: `auto [tx, rx] = Channel<T>::make(32);`
template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;

  static Channel make(std::size_t capacity) {
    assert(capacity > 0);
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return Channel{Sender<T>(s), Receiver<T>(s)};
  }
};

}  // namespace zorv::runtime
