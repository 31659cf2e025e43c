/*
 * Plays scripted engines for the supervisor: the opener made by factory() copies the current
 * behaviour, builds the command channel and the watches, and returns a handle together with a body
 * whose run() takes commands until something ends it. Openers, bodies and the test meet in one
 * FakeEngines record under its mutex. Opening, receiving and ending bump a change counter that
 * wait_for() sleeps on. In the other direction, release() and end_by_themselves() change the
 * record first and then poke the bodies, which read it again.
 */
#include "supervisor/testing/fake_engines.h"

#include <stdexcept>
#include <utility>

#include "runtime/channel.h"
#include "runtime/flag.h"
#include "runtime/select.h"
#include "runtime/watch.h"

namespace zorv::supervisor::testing {

using runtime::Task;

class FakeBody final : public engine::EngineBody {
 public:
  FakeBody(std::shared_ptr<FakeEngines> owner, FakeBehaviour behaviour, uint64_t end_round,
           runtime::Receiver<engine::EngineCommand> commands, std::shared_ptr<FakeOutlets> outlets,
           runtime::WatchSender<uint64_t> poke_tx, runtime::WatchReceiver<uint64_t> poke)
      : owner_(std::move(owner)),
        behaviour_(behaviour),
        end_round_(end_round),
        commands_(std::move(commands)),
        outlets_(std::move(outlets)),
        poke_tx_(std::move(poke_tx)),
        poke_(std::move(poke)) {}

  Task<void> run(runtime::Runtime&) override {
    co_await loop();
    // Whatever ended the loop, the closing and the counting are one step under the mutex. A
    // publisher therefore either sends before the senders are reset or sees the ended flag and
    // returns false.
    std::lock_guard lock(owner_->mu_);
    // The watches close with the engine, as the real engine's do.
    outlets_->status.reset();
    outlets_->progress.reset();
    outlets_->transfer.reset();
    outlets_->ended = true;
    ++owner_->ended_;
    ++owner_->changes_;
    owner_->cv_.notify_all();
  }

 private:
  Task<void> loop() {
    for (;;) {
      bool released = false;
      {
        std::lock_guard lock(owner_->mu_);
        // The body keeps the round it was opened in. One opened in round 0 ends once
        // end_by_themselves() has made it 1, while one opened after that carries 1 and runs on.
        if (owner_->end_round_ != end_round_) co_return;  // ended by itself
        released = owner_->released_;
      }
      // Looked at before any wait, so an engine of this kind opened after release() ends at once;
      // an obedient one isn't affected, and a held one starts reading below.
      if (released && (!behaviour_.reads_commands || !behaviour_.obeys_stop)) co_return;
      const bool reading = behaviour_.reads_commands && (!behaviour_.held || released);
      if (!reading) {
        // Waits on the poke alone and leaves the commands in the channel, so even a Stop goes
        // unnoticed here.
        co_await poke_.changed();
        continue;
      }
      auto fired =
          co_await runtime::select(runtime::on_receive(commands_), runtime::on_change(poke_));
      // Index 1 is the poke: no command was taken, and the record has to be read again from the
      // top.
      if (fired.index() == 1) continue;
      std::optional<engine::EngineCommand>& c = std::get<0>(fired);
      if (!c) co_return;  // every sender is gone
      // Found out now because the command is moved into the record before the answer is used.
      const bool stop = std::holds_alternative<engine::command::Stop>(*c);
      if (auto* p = std::get_if<engine::command::SetPaused>(&*c)) {
        // Published before the command is recorded, so a test that has seen the command in
        // received() can rely on the paused status being out.
        outlets_->status.modify([&](engine::Status& s) { s.paused = p->paused; });
      }
      {
        std::lock_guard lock(owner_->mu_);
        owner_->received_.push_back(std::move(*c));
        ++owner_->changes_;
        owner_->cv_.notify_all();
      }
      if (stop && behaviour_.obeys_stop) co_return;
    }
  }

  std::shared_ptr<FakeEngines> owner_;
  FakeBehaviour behaviour_;
  uint64_t end_round_;
  runtime::Receiver<engine::EngineCommand> commands_;
  std::shared_ptr<FakeOutlets> outlets_;    // reset only under the owner's mutex
  runtime::WatchSender<uint64_t> poke_tx_;  // keeps the poke watch open
  runtime::WatchReceiver<uint64_t> poke_;
};

void FakeEngines::set_behaviour(FakeBehaviour b) {
  std::lock_guard lock(mu_);
  behaviour_ = b;
}

void FakeEngines::release() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    // The wakers are copied and called after the lock is dropped, since a woken body takes the
    // same mutex. The flag is set first, or a body could wake, read the old value and sleep again.
    wake = wakers_;
  }
  for (auto& w : wake) w();
}

void FakeEngines::end_by_themselves() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    ++end_round_;
    wake = wakers_;
  }
  for (auto& w : wake) w();
}

EngineOpenerFactory FakeEngines::factory() {
  // Weak, so that the factory and its openers don't keep the record alive; the body of an opened
  // engine does hold it.
  std::weak_ptr<FakeEngines> weak = weak_from_this();
  return [weak](EngineStart start) -> engine::EngineOpener {
    return [weak, start = std::move(start)]() -> Result<engine::OpenedRun> {
      std::shared_ptr<FakeEngines> self = weak.lock();
      FakeBehaviour behaviour;
      uint64_t round = 0;
      {
        std::lock_guard lock(self->mu_);
        behaviour = self->behaviour_;
        round = self->end_round_;
        // Recorded before the failures below, so starts() also lists the opens that vanish or
        // fail, which opened() leaves out.
        self->starts_.push_back(start);
      }
      if (behaviour.vanish) throw std::runtime_error("the engine vanished");
      if (behaviour.open_error) return fail(*behaviour.open_error);
      auto commands = runtime::Channel<engine::EngineCommand>::make(engine::kCommandSlots);
      auto status = runtime::Watch<engine::Status>::make(engine::Status{});
      auto progress = runtime::Watch<std::optional<engine::Progress>>::make(std::nullopt);
      auto transfer = runtime::Watch<std::optional<engine::TransferProgress>>::make(std::nullopt);
      auto stop = runtime::Watch<bool>::make(false);
      auto poke = runtime::Watch<uint64_t>::make(0);
      {
        std::lock_guard lock(self->mu_);
        // The waker holds its own copy of the sender, as the original moves into the body. A
        // release that comes just before this line isn't lost: the body reads the record before
        // its first wait.
        self->wakers_.push_back(
            [tx = poke.sender]() mutable { tx.modify([](uint64_t& v) { ++v; }); });
        ++self->opened_;
        // Only an open can raise the number of live engines, so the peak is taken here: a second
        // open gives 2 - 0 = 2, or 2 - 1 = 1 if the first has ended.
        self->most_live_ = std::max(self->most_live_, self->opened_ - self->ended_);
        ++self->changes_;
        self->cv_.notify_all();
      }
      auto outlets = std::make_shared<FakeOutlets>(FakeOutlets{
          std::move(status.sender), std::move(progress.sender), std::move(transfer.sender)});
      {
        std::lock_guard lock(self->mu_);
        self->latest_ = outlets;
      }
      engine::EngineHandle handle;
      handle.commands = std::move(commands.sender);
      handle.status_rx = std::move(status.receiver);
      handle.progress_rx = std::move(progress.receiver);
      handle.transfer_rx = std::move(transfer.receiver);
      handle.command_waiting = runtime::make_shared_flag();
      handle.stop_tx = std::move(stop.sender);
      return engine::OpenedRun{
          std::move(handle),
          std::make_unique<FakeBody>(self, behaviour, round, std::move(commands.receiver),
                                     std::move(outlets), std::move(poke.sender),
                                     std::move(poke.receiver))};
    };
  };
}

namespace {

// The member pointer picks the watch. The latest outlets come by reference, so they are read only
// once the lock is held.
template <class T>
bool publish_on(std::mutex& mu, const std::shared_ptr<FakeOutlets>& latest,
                runtime::WatchSender<T> FakeOutlets::*watch, T value) {
  std::lock_guard lock(mu);
  if (!latest || latest->ended) return false;
  ((*latest).*watch).send(std::move(value));
  return true;
}

}  // namespace

bool FakeEngines::publish_status(engine::Status status) {
  return publish_on(mu_, latest_, &FakeOutlets::status, std::move(status));
}

bool FakeEngines::publish_progress(std::optional<engine::Progress> progress) {
  return publish_on(mu_, latest_, &FakeOutlets::progress, std::move(progress));
}

bool FakeEngines::publish_transfer(std::optional<engine::TransferProgress> transfer) {
  return publish_on(mu_, latest_, &FakeOutlets::transfer, std::move(transfer));
}

int FakeEngines::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

int FakeEngines::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

int FakeEngines::most_live() const {
  std::lock_guard lock(mu_);
  return most_live_;
}

std::vector<engine::EngineCommand> FakeEngines::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<bool> FakeEngines::pauses() const {
  std::lock_guard lock(mu_);
  std::vector<bool> out;
  for (const auto& c : received_) {
    if (auto* p = std::get_if<engine::command::SetPaused>(&c)) out.push_back(p->paused);
  }
  return out;
}

std::vector<EngineStart> FakeEngines::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

bool FakeEngines::wait_for(const std::function<bool()>& ready) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::unique_lock lock(mu_);
  for (;;) {
    // The counter is read before ready() runs, and the lock is dropped because ready() usually
    // calls getters that take it. If it was 4 and a command arrives meanwhile, it is 5 and the
    // wait below returns at once.
    const uint64_t seen = changes_;
    lock.unlock();
    const bool done = ready();
    lock.lock();
    if (done) return true;
    if (!cv_.wait_until(lock, deadline, [&] { return changes_ != seen; })) return false;
  }
}

}  // namespace zorv::supervisor::testing
