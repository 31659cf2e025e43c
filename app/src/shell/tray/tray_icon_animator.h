// The tray icon's animator: a loop on its own thread that reads the wanted icon state,
// spins the logo while syncing, and hands each picture to the tray.
//
// Its pieces are injected, so that it runs without a display and without real time: the
// source of the wanted state, the sink that shows a picture, and the sleeper between ticks.
// The motion uses a fixed step of 0.04 s whatever time really passed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "model/error.h"
#include "shell/tray/icon_state.h"
#include "shell/tray/tray_icon_paint.h"
#include "shell/tray/tray_icon_spin.h"

namespace zorv::shell {

inline constexpr const char* kTrayIconThreadName = "tray-icon";
inline constexpr std::chrono::milliseconds kMovingTick{40};
inline constexpr std::chrono::milliseconds kRestTick{120};
inline constexpr float kSpinStep = 0.04f;

// The wanted icon state, read once per tick; nothing while the tray does not exist yet (the
// tick is skipped). Called on the animator thread: it must take the tray's own lock.
using IconStateSource = std::function<std::optional<IconState>()>;

// Where pictures go: the tray's image. Called on the animator thread. An error is dropped by
// the animator; the next frame or the next change of state tries again.
class IconSink {
 public:
  virtual ~IconSink() = default;
  virtual Result<void> show(const IconImage& image) = 0;
};

// Waits between ticks. Returning false ends the loop (the program never does; tests do).
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
};

// Sleeps the calling thread for real.
class SystemSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds duration) override;
};

class TrayIconAnimator {
 public:
  TrayIconAnimator(IconStateSource source, std::shared_ptr<IconSink> sink);

  // 40 ms while something moves or the state is Syncing, else 120 ms.
  std::chrono::milliseconds next_sleep() const;

  // One tick: read the state, advance the motion by one step and show a frame while the
  // logo moves, or the static icon of the state once when it differs from the last one
  // shown.
  void tick();

  // Sleeps and ticks until the sleeper says stop.
  void run(Sleeper& sleeper);

  const IconSpin& spin() const { return spin_; }

 private:
  IconStateSource source_;
  std::shared_ptr<IconSink> sink_;
  IconSpin spin_;
  std::optional<IconState> shown_static_;  // none after a frame, or before the first picture
};

// Starts the thread "tray-icon" running an animator until `sleeper` says stop; a failure to
// start the thread is returned. The program detaches it and lets it run until the process
// ends; tests stop it through their sleeper and join it.
Result<std::thread> start_tray_icon_thread(IconStateSource source, std::shared_ptr<IconSink> sink,
                                           std::shared_ptr<Sleeper> sleeper);

}  // namespace zorv::shell
