#include "supervisor/events.h"

#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "runtime/select.h"
#include "runtime/watch.h"
#include "supervisor/notices.h"
#include "supervisor/snapshot.h"

namespace zorv::supervisor {

using runtime::Millis;
using runtime::Task;

namespace {

// The statuses of one engine, applied one at a time in arrival order. A status task per
// change could store an older status over a newer one; here a single drain job runs
// while any wait, and ends when none is left.
class StatusQueue : public std::enable_shared_from_this<StatusQueue> {
 public:
  StatusQueue(std::weak_ptr<Supervisor> supervisor, runtime::asio::thread_pool& pool,
              uint64_t generation)
      : supervisor_(std::move(supervisor)), pool_(pool), generation_(generation) {}

  void push(engine::Status status) {
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(std::move(status));
      if (draining_) return;
      draining_ = true;
    }
    runtime::asio::post(pool_, [self = shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    for (;;) {
      engine::Status next;
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          draining_ = false;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      if (std::shared_ptr<Supervisor> s = supervisor_.lock()) {
        apply_engine_status(*s, generation_, std::move(next));
      }
    }
  }

  std::weak_ptr<Supervisor> supervisor_;
  runtime::asio::thread_pool& pool_;
  const uint64_t generation_;
  std::mutex mu_;
  std::deque<engine::Status> waiting_;
  bool draining_ = false;
};

// Emits `name` with the compact text of `payload`; a text that can't be written is
// dropped, as a failed emit is.
void emit_json(Shell& shell, const char* name, const nlohmann::ordered_json& payload) {
  if (Result<std::string> text = compact_text(payload)) shell.emit(name, std::move(*text));
}

void forward_transfer(Supervisor& supervisor, EventThrottle& throttle,
                      const std::optional<engine::TransferProgress>& value) {
  if (!throttle.transfer(value, supervisor.clock().now())) return;
  emit_json(supervisor.desktop(), kTransferEvent,
            value ? transfer_json(*value) : nlohmann::ordered_json(nullptr));
}

void forward_progress(Supervisor& supervisor, EventThrottle& throttle, uint64_t generation,
                      std::optional<engine::Progress> value) {
  if (!supervisor.store_progress(generation, value)) return;
  const EventThrottle::ProgressTurn turn = throttle.progress(value, supervisor.clock().now());
  if (turn.emit) {
    emit_json(supervisor.desktop(), kProgressEvent,
              value ? progress_json(*value) : nlohmann::ordered_json(nullptr));
  }
  if (turn.refresh_tray) {
    runtime::asio::post(supervisor.shell_runtime().executor(),
                        [weak = supervisor.weak_from_this()] {
                          if (std::shared_ptr<Supervisor> s = weak.lock()) s->refresh_tray();
                        });
  }
}

}  // namespace

EventThrottle::EventThrottle(Millis start)
    : transfer_sent_at_(start - Millis(1'000)),
      progress_sent_at_(start - Millis(1'000)),
      tray_refreshed_at_(start - Millis(10'000)) {}

bool EventThrottle::transfer(const std::optional<engine::TransferProgress>& value, Millis now) {
  // A clear while the page shows no transfer (after a finish or a clear) changes nothing
  // there; a sync of many small files clears once per file.
  if (!value && !transfer_shown_) return false;
  const bool finished = value && value->done >= value->total;
  const bool finishes_shown = finished && transfer_shown_ &&
                              transfer_shown_->first == value->pair &&
                              transfer_shown_->second == value->rel;
  const bool due = !value || finishes_shown || now - transfer_sent_at_ >= kTransferEvery;
  if (!due) return false;
  transfer_sent_at_ = now;
  if (value && !finished) {
    transfer_shown_.emplace(value->pair, value->rel);
  } else {
    transfer_shown_.reset();
  }
  return true;
}

EventThrottle::ProgressTurn EventThrottle::progress(const std::optional<engine::Progress>& value,
                                                    Millis now) {
  std::optional<std::pair<std::string, Phase>> key;
  if (value) key.emplace(value->pair, value->phase);
  const bool changed = key != progress_key_;
  progress_key_ = std::move(key);
  ProgressTurn turn;
  turn.emit = changed || now - progress_sent_at_ >= kProgressEvery;
  if (turn.emit) progress_sent_at_ = now;
  turn.refresh_tray = changed || !value || now - tray_refreshed_at_ >= kTrayEvery;
  if (turn.refresh_tray) tray_refreshed_at_ = now;
  return turn;
}

Task<void> forward_engine_events(Supervisor& supervisor, engine::EngineHandle handle,
                                 uint64_t generation, ForwardHooks hooks) {
  EventThrottle throttle(supervisor.clock().now());
  auto statuses = std::make_shared<StatusQueue>(
      supervisor.weak_from_this(), supervisor.shell_runtime().blocking_pool(), generation);
  runtime::WatchReceiver<engine::Status> status_rx = std::move(handle.status_rx);
  runtime::WatchReceiver<std::optional<engine::TransferProgress>> transfer_rx =
      std::move(handle.transfer_rx);
  runtime::WatchReceiver<std::optional<engine::Progress>> progress_rx =
      std::move(handle.progress_rx);
  for (;;) {
    // Each round starts at a random branch: a busy channel can't starve the others.
    auto fired =
        co_await runtime::select(runtime::on_change(status_rx), runtime::on_change(transfer_rx),
                                 runtime::on_change(progress_rx));
    if (!std::visit([](bool changed) { return changed; }, fired)) co_return;  // closed
    // get() copies the latest value out under the watch's lock and marks it seen.
    switch (fired.index()) {
      case 0:
        statuses->push(status_rx.get());
        break;
      case 1:
        forward_transfer(supervisor, throttle, transfer_rx.get());
        break;
      default:
        forward_progress(supervisor, throttle, generation, progress_rx.get());
        break;
    }
    if (hooks.on_handled) hooks.on_handled();
  }
}

EngineForwarder engine_forwarder(ForwardHooks hooks) {
  return [hooks = std::move(hooks)](Supervisor& supervisor, engine::EngineHandle handle,
                                    uint64_t generation) {
    return forward_engine_events(supervisor, std::move(handle), generation, hooks);
  };
}

void spawn_update_check(runtime::Runtime& rt, Updater& updater) {
  rt.spawn([&updater]() { return updater.check_for_update(false); });
}

}  // namespace zorv::supervisor
