// An async counting semaphore: bounded parallelism for tasks (at most 3 parts of an upload
// in flight, a few hashing tasks at once, ...).
//
// Waiters are served in the order they began waiting; a released permit goes straight to
// the oldest waiter, so a steady stream of try_acquire() calls cannot starve it. A waiter
// cancelled after it was handed a permit passes the permit on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/asio.h"

namespace zorv::runtime {

class Semaphore {
  struct State;

 public:
  // Holds one permit; gives it back when destroyed or release()d.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);

  // A permit when one is free and nobody is waiting for one.
  std::optional<Permit> try_acquire();
  // Waits for a permit. Cancellable: then throws operation_aborted.
  Task<Permit> acquire();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorv::runtime
