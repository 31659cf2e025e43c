/*
 * Polls the wanted state, steps the spin and hands the sink either a moving frame or, once, a
 * static icon. The spin state left by one tick sets the wait before the next. The started thread
 * owns its animator but shares the sink and sleeper.
 */
#include "shell/tray/tray_icon_animator.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "platform/system.h"

namespace zorv::shell {

bool SystemSleeper::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

TrayIconAnimator::TrayIconAnimator(IconStateSource source, std::shared_ptr<IconSink> sink)
    : source_(std::move(source)), sink_(std::move(sink)) {}

std::chrono::milliseconds TrayIconAnimator::next_sleep() const {
  bool moving = spin_.large_mode != SpinMode::Rest || spin_.small_mode != SpinMode::Rest;
  return moving || spin_.syncing ? kMovingTick : kRestTick;
}

void TrayIconAnimator::tick() {
  std::optional<IconState> state = source_();
  if (!state) return;
  // Set before the advance, so a switch to Syncing yields a frame in this same tick.
  set_icon_spin_syncing(spin_, *state == IconState::Syncing);
  if (advance_icon_spin(spin_, kSpinStep)) {
    // Animation frames are always the blue logo without a badge; the state's own picture
    // follows once the motion has ended.
    IconCanvas canvas;
    paint_tray_icon_frame(canvas, spin_.small_phase, spin_.large_phase, IconGradient::Blue);
    (void)sink_->show(unpremultiply_rgba(std::move(canvas)));
    // Forgetting the static icon forces a repaint after the spin: Idle, Syncing, Idle paints Idle
    // twice.
    shown_static_.reset();
    return;
  }
  if (shown_static_ != state) {
    (void)sink_->show(paint_tray_icon(*state, 0));
    shown_static_ = state;
  }
}

// Sleeping comes first: under constant Syncing the waits are 120, 40, 40 ms.
void TrayIconAnimator::run(Sleeper& sleeper) {
  while (sleeper.sleep_for(next_sleep())) tick();
}

Result<std::thread> start_tray_icon_thread(IconStateSource source, std::shared_ptr<IconSink> sink,
                                           std::shared_ptr<Sleeper> sleeper) {
  try {
    // Without mutable the captured animator would be const and run() could not be called.
    return std::thread([animator = TrayIconAnimator(std::move(source), std::move(sink)),
                        sleeper = std::move(sleeper)]() mutable {
      // Named for the system and for crash reports alike.
      platform::set_thread_name(kTrayIconThreadName);
      animator.run(*sleeper);
    });
  } catch (const std::system_error& e) {
    return fail(Error::from_code(e.code(), "could not start the tray icon thread"));
  }
}

}  // namespace zorv::shell
