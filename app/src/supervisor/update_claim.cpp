// The tests-and-sets that keep a check from overwriting an install, and two installs
// from running at once.
#include "supervisor/supervisor.h"

namespace zorv::supervisor {

bool Supervisor::claim_install() {
  std::lock_guard lock(update_mu_);
  if (install_claimed_ || update_busy(update_)) return false;
  install_claimed_ = true;
  return true;
}

void Supervisor::release_install_claim() {
  std::lock_guard lock(update_mu_);
  install_claimed_ = false;
}

bool Supervisor::begin_update_check(bool user_started) {
  {
    std::lock_guard lock(update_mu_);
    if (install_claimed_ || update_busy(update_)) return false;
    if (!user_started) return true;
    update_ = update_state::Checking{};
  }
  publish_snapshot();
  return true;
}

runtime::Task<bool> Supervisor::settle_update_check(
    UpdateState state, std::optional<std::optional<PendingUpdate>> slot) {
  {
    // The slot's lock first, then the state's, as take_pending_update and
    // current_update_state are never held together the other way round.
    runtime::Semaphore::Permit permit = co_await pending_lock_.acquire();
    std::lock_guard lock(update_mu_);
    if (install_claimed_ || std::holds_alternative<update_state::Downloading>(update_) ||
        std::holds_alternative<update_state::Installing>(update_)) {
      co_return false;
    }
    update_ = std::move(state);
    if (slot) pending_update_ = std::move(*slot);
  }
  publish_snapshot();
  co_return true;
}

}  // namespace zorv::supervisor
