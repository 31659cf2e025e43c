// Stand-in engines for the supervisor's tests, run on the real engine thread: engines
// that fail to open, vanish before they answer, ignore Stop, never read a command, or
// end by themselves. A shared FakeEngines record steers them, counts what they did and
// publishes status, progress and transfer values as the latest engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/face.h"
#include "runtime/watch.h"
#include "supervisor/supervisor.h"

namespace zorv::supervisor::testing {

struct FakeBehaviour {
  std::optional<std::string> open_error;  // the opener fails with this
  bool vanish = false;                    // the opener throws: the thread ends without an answer
  bool reads_commands = true;             // false: the 32 slots fill up and stay full
  bool obeys_stop = true;                 // false: Stop is taken and ignored
  bool held = false;                      // commands wait unread until release()

  static FakeBehaviour obedient() { return {}; }
  static FakeBehaviour failing_open(std::string error) {
    FakeBehaviour b;
    b.open_error = std::move(error);
    return b;
  }
  static FakeBehaviour vanishing() {
    FakeBehaviour b;
    b.vanish = true;
    return b;
  }
  static FakeBehaviour deaf() {
    FakeBehaviour b;
    b.reads_commands = false;
    return b;
  }
  static FakeBehaviour ignoring_stop() {
    FakeBehaviour b;
    b.obeys_stop = false;
    return b;
  }
  static FakeBehaviour holding() {
    FakeBehaviour b;
    b.held = true;
    return b;
  }
};

// The watches an engine publishes on; they close when the engine ends.
struct FakeOutlets {
  runtime::WatchSender<engine::Status> status;
  runtime::WatchSender<std::optional<engine::Progress>> progress;
  runtime::WatchSender<std::optional<engine::TransferProgress>> transfer;
  bool ended = false;
};

class FakeEngines : public std::enable_shared_from_this<FakeEngines> {
 public:
  // What the next engines do.
  void set_behaviour(FakeBehaviour b);
  // Lets every engine that ignores Stop or reads nothing end; held commands are read.
  void release();
  // Ends the running engines as if they had failed by themselves.
  void end_by_themselves();

  // Publish on the watches of the engine opened last, as the engine does; false when it
  // has ended.
  bool publish_status(engine::Status status);
  bool publish_progress(std::optional<engine::Progress> progress);
  bool publish_transfer(std::optional<engine::TransferProgress> transfer);

  // The factory for SupervisorOptions::open_engine.
  EngineOpenerFactory factory();

  // Counts and records.
  int opened() const;
  int ended() const;
  int live() const { return opened() - ended(); }
  int most_live() const;  // the most engines running at one time
  std::vector<engine::EngineCommand> received() const;
  // The SetPaused values received, in order.
  std::vector<bool> pauses() const;
  std::vector<EngineStart> starts() const;

  // Waits until `ready()` holds, looking again at every change; false after 20 s (a
  // broken test, not a timing).
  bool wait_for(const std::function<bool()>& ready) const;

 private:
  friend class FakeBody;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  FakeBehaviour behaviour_;
  bool released_ = false;
  uint64_t end_round_ = 0;  // bumped by end_by_themselves
  int opened_ = 0;
  int ended_ = 0;
  int most_live_ = 0;
  uint64_t changes_ = 0;
  std::vector<engine::EngineCommand> received_;
  std::vector<EngineStart> starts_;
  std::shared_ptr<FakeOutlets> latest_;  // the outlets of the engine opened last
  // Wakes the bodies waiting on a release or an end.
  std::vector<std::function<void()>> wakers_;
};

}  // namespace zorv::supervisor::testing
