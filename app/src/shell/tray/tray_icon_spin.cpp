#include "shell/tray/tray_icon_spin.h"

#include <algorithm>
#include <cmath>

namespace zorv::shell {
namespace {

// One braking step of a bubble in mode Stopping; true when it arrived at the target.
bool brake_towards(float& phase, float& speed, float target, float acc, float dt) {
  float d = target - phase;
  if (speed * speed / kSpinBrake >= d) {
    speed = std::max(speed - speed * speed / (2 * std::max(d, 0.000001f)) * dt, kSpinCrawlSpeed);
  } else {
    speed = std::min(speed + acc, kSpinTopSpeed);
  }
  phase += speed * dt;
  if (phase >= target - 0.0001f) {
    phase = target;
    speed = 0;
    return true;
  }
  return false;
}

// The small bubble chases the point half a turn behind the large one.
void follow_large(IconSpin& s, float dt) {
  float behind = s.large_phase - 0.5f - s.small_phase;
  float e = behind - std::round(behind);
  float wanted = std::clamp(3 * e + s.large_speed, 0.0f, kSmallTopSpeed);
  float step = kSpinBrake * dt;
  s.small_speed += std::clamp(wanted - s.small_speed, -step, step);
  s.small_phase += s.small_speed * dt;
}

// Subtracts the whole turns both bubbles have made from both phases and both targets. The
// same count from all four keeps every difference the motion reads (the distance to a
// target, the small bubble's lag, which target is larger) as it was, and the picture
// depends on the phases only modulo one turn. The subtraction itself is exact in f32.
void drop_whole_turns(IconSpin& s) {
  float turns = std::floor(std::min(s.large_phase, s.small_phase));
  if (turns < 1) return;
  s.large_phase -= turns;
  s.small_phase -= turns;
  s.large_target -= turns;
  s.small_target -= turns;
}

}  // namespace

float icon_stop_turn(float p, float v) {
  float t = std::ceil(p);
  if (t - p < 0.6f * v * v / kSpinBrake) t += 1;
  return t;
}

void set_icon_spin_syncing(IconSpin& s, bool syncing) {
  if (syncing == s.syncing) return;
  s.syncing = syncing;
  if (syncing) {
    s.large_mode = SpinMode::Spinning;
    if (s.small_started) s.small_mode = SpinMode::Spinning;
    return;
  }
  if (s.large_mode == SpinMode::Rest) return;
  s.large_target = icon_stop_turn(s.large_phase, s.large_speed);
  s.large_mode = SpinMode::Stopping;
  if (s.small_started) {
    s.small_mode = SpinMode::Stopping;
    float own = icon_stop_turn(s.small_phase, s.small_speed);
    s.small_target = std::isnan(own) ? s.large_target : std::max(s.large_target, own);
  }
}

bool advance_icon_spin(IconSpin& s, float dt) {
  if (s.large_mode == SpinMode::Rest && s.small_mode == SpinMode::Rest && !s.syncing) {
    return false;
  }
  const float acc = kSpinAcceleration * dt;

  const bool large_spinning = s.large_mode == SpinMode::Spinning;
  if (large_spinning) {
    s.large_speed = std::min(s.large_speed + acc, kSpinTopSpeed);
    s.large_phase += s.large_speed * dt;
  } else if (s.large_mode == SpinMode::Stopping) {
    if (brake_towards(s.large_phase, s.large_speed, s.large_target, acc, dt)) {
      s.large_mode = SpinMode::Rest;
    }
  }

  if (!s.small_started && s.large_phase >= 0.5f) {
    s.small_started = true;
    if (s.syncing) {
      s.small_mode = SpinMode::Spinning;
    } else {
      s.small_mode = SpinMode::Stopping;
      s.small_target =
          s.large_mode == SpinMode::Stopping ? s.large_target : std::ceil(s.large_phase);
    }
  }

  if (large_spinning && s.small_mode == SpinMode::Spinning) {
    follow_large(s, dt);
  } else if (s.small_mode == SpinMode::Stopping) {
    if (brake_towards(s.small_phase, s.small_speed, s.small_target, acc, dt)) {
      s.small_mode = SpinMode::Rest;
    }
  }

  if (s.small_mode == SpinMode::Rest && !s.syncing && s.large_mode == SpinMode::Rest) {
    s = IconSpin{};
    return false;
  }
  drop_whole_turns(s);
  return true;
}

}  // namespace zorv::shell
