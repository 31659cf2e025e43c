// Work handed to the main thread (the GTK main loop's thread) from any thread.
//
// post() never waits: it queues the work and wakes the loop. The queue runs in the
// order of the posts (across threads: the order in which post() took the queue's lock),
// one item after another on the main thread. Work posted from the main thread itself
// runs later, not inside post().
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace zorv::shell {

class MainThread {
 public:
  // Runs the work on the thread that runs the default GLib main context.
  MainThread() = default;
  // Work still queued is dropped; the loop must not run this object's wake-up any more.
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  void post(std::function<void()> work);

 private:
  static int drain(void* self);

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  unsigned source_ = 0;  // the pending wake-up, 0 when none (under mu_)
};

}  // namespace zorv::shell
