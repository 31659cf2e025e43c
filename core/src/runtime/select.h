// select(): wait for the first of several channels, watches and a deadline.
//
//   auto fired = co_await select(on_receive(commands), on_value(events), on_deadline(clock, t));
//   switch (fired.index()) { case 0: ... std::get<0>(fired) ... }
//
// Values are taken out synchronously while the branches are polled, and the first branch
// that has something ends the wait, so no value is ever received and then dropped. While
// nothing is ready, every live branch is armed with one shared wake-up and the coroutine
// sleeps; any branch becoming ready wakes it to poll again. Each poll round starts at a
// branch picked uniformly at random, so a busy branch cannot starve the others.
//
// The result is a variant whose index is the position of the branch that fired. Branches
// made by on_value() switch themselves off for the rest of the wait when their channel is
// closed; when every branch is off, the wait lasts until it is cancelled.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "runtime/asio.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/notify.h"
#include "runtime/watch.h"

namespace zorv::runtime {

namespace detail {

// A uniformly drawn index in [0, n).
std::size_t random_below(std::size_t n);

// What both kinds of channel branch share: a channel wakes the select when it has
// something to look at.
template <class T>
class ChannelBranch {
 public:
  explicit ChannelBranch(Receiver<T>& rx) : rx_(&rx) {}
  void arm(const std::shared_ptr<Notify>& wake, const Executor&) { rx_->arm(wake); }
  void disarm(const std::shared_ptr<Notify>& wake) { rx_->disarm(wake); }

 protected:
  Receiver<T>* rx_;
};

template <class T>
class ReceiveBranch : public ChannelBranch<T> {
 public:
  using output = std::optional<T>;
  using ChannelBranch<T>::ChannelBranch;
  std::optional<output> poll(bool&) {
    std::optional<output> fired;
    output value = this->rx_->try_receive();
    if (value || this->rx_->drained()) fired.emplace(std::move(value));
    return fired;
  }
};

template <class T>
class ValueBranch : public ChannelBranch<T> {
 public:
  using output = T;
  using ChannelBranch<T>::ChannelBranch;
  std::optional<output> poll(bool& off) {
    if (auto v = this->rx_->try_receive()) return v;
    off = this->rx_->drained();
    return std::nullopt;
  }
};

template <class T>
class ChangeBranch {
 public:
  using output = bool;
  explicit ChangeBranch(WatchReceiver<T>& rx) : rx_(&rx) {}
  std::optional<output> poll(bool&) { return rx_->poll(); }
  void arm(const std::shared_ptr<Notify>& wake, const Executor&) { rx_->arm(wake); }
  void disarm(const std::shared_ptr<Notify>& wake) { rx_->disarm(wake); }

 private:
  WatchReceiver<T>* rx_;
};

}  // namespace detail

// What a deadline branch gives when it fires.
struct Timeout {};

namespace detail {

class DeadlineBranch {
 public:
  using output = Timeout;
  DeadlineBranch(Clock& clock, Millis at) : clock_(&clock), at_(at) {}
  std::optional<output> poll(bool&) {
    if (clock_->now() >= at_) return Timeout{};
    return std::nullopt;
  }
  void arm(const std::shared_ptr<Notify>& wake, const Executor& ex) {
    alarm_ = clock_->alarm_at(at_, wake, ex);
  }
  void disarm(const std::shared_ptr<Notify>&) { alarm_.reset(); }

 private:
  Clock* clock_;
  Millis at_;
  std::unique_ptr<Alarm> alarm_;
};

template <class Out, class Tuple, std::size_t N, std::size_t... I>
void poll_branch(Tuple& branches, std::size_t i, std::array<bool, N>& off,
                 std::optional<Out>& fired, std::index_sequence<I...>) {
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (i != J || off[J]) return;
    if (auto v = std::get<J>(branches).poll(off[J]))
      fired.emplace(std::in_place_index<J>, std::move(*v));
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

// Arms every live branch on construction and disarms them on destruction, so a cancelled
// wait leaves nothing registered behind.
template <class Tuple, std::size_t N>
class ArmedBranches {
 public:
  ArmedBranches(Tuple& branches, const std::array<bool, N>& off, std::shared_ptr<Notify> wake,
                const Executor& ex)
      : branches_(branches), off_(off), wake_(std::move(wake)) {
    for_each([&](auto& b) { b.arm(wake_, ex); });
  }
  ~ArmedBranches() {
    for_each([&](auto& b) { b.disarm(wake_); });
  }
  ArmedBranches(const ArmedBranches&) = delete;
  ArmedBranches& operator=(const ArmedBranches&) = delete;

 private:
  template <class F>
  void for_each(F&& f) {
    std::apply(
        [&](auto&... b) {
          std::size_t i = 0;
          ((off_[i++] ? void() : f(b)), ...);
        },
        branches_);
  }

  Tuple& branches_;
  const std::array<bool, N>& off_;
  std::shared_ptr<Notify> wake_;
};

}  // namespace detail

// The next value of `rx`; nullopt when every sender is gone and the buffer is drained.
template <class T>
detail::ReceiveBranch<T> on_receive(Receiver<T>& rx) {
  return detail::ReceiveBranch<T>(rx);
}

// The next value of `rx`; a closed channel switches the branch off for this wait.
template <class T>
detail::ValueBranch<T> on_value(Receiver<T>& rx) {
  return detail::ValueBranch<T>(rx);
}

// A version of the watch not yet seen (now marked seen): true; the watch closed: false.
template <class T>
detail::ChangeBranch<T> on_change(WatchReceiver<T>& rx) {
  return detail::ChangeBranch<T>(rx);
}

// Fires once `clock` has reached `at`.
inline detail::DeadlineBranch on_deadline(Clock& clock, Millis at) {
  return detail::DeadlineBranch(clock, at);
}

template <class... Branches>
Task<std::variant<typename Branches::output...>> select(Branches... branches) {
  constexpr std::size_t n = sizeof...(Branches);
  static_assert(n > 0, "select needs at least one branch");
  using Out = std::variant<typename Branches::output...>;
  using Tuple = std::tuple<Branches...>;

  Tuple all(std::move(branches)...);
  std::array<bool, n> off{};
  const Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<Out> fired;
    const std::size_t start = detail::random_below(n);
    for (std::size_t k = 0; k < n && !fired; ++k) {
      detail::poll_branch(all, (start + k) % n, off, fired, std::index_sequence_for<Branches...>{});
    }
    if (fired) co_return std::move(*fired);

    auto wake = Notify::create();
    detail::ArmedBranches<Tuple, n> armed(all, off, wake, ex);
    co_await wake->wait(asio::use_awaitable);
  }
}

}  // namespace zorv::runtime
