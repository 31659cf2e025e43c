// The motion of the tray logo's two bubbles: a smooth spin-up while syncing, and a coast
// to a stop at a whole turn after it. Everything is f32 so that the motion is the same on
// every build; phases are in turns (1.0 = one revolution), speeds in turns per second.
#pragma once

#include <cstdint>

namespace zorv::shell {

enum class SpinMode : std::int32_t {
  Rest = 0,
  Spinning = 1,  // the large bubble spins; the small one follows half a turn behind
  Stopping = 2,  // braking towards the target turn
};

// The animator's private motion state; all zero at rest.
//
// Phases and targets are kept within a few turns of zero: whole turns are subtracted from
// all four together (see advance_icon_spin), so they never grow with the length of a sync.
// Unbounded f32 phases stop moving after about 2^19 turns, when one step rounds to nothing.
struct IconSpin {
  SpinMode large_mode = SpinMode::Rest;
  float large_target = 0;  // whole-turn phase at which the large bubble stops
  float large_phase = 0;
  float large_speed = 0;
  SpinMode small_mode = SpinMode::Rest;
  float small_target = 0;
  float small_phase = 0;
  float small_speed = 0;
  bool small_started = false;  // the small bubble has moved in this animation
  bool syncing = false;        // the icon state last read was Syncing

  bool operator==(const IconSpin&) const = default;
};

// The speeds and the acceleration of the motion.
inline constexpr float kSpinTopSpeed = 0.7692308f;
inline constexpr float kSpinCrawlSpeed = 0.03076923f;
inline constexpr float kSpinAcceleration = 1.6436554f;
inline constexpr float kSmallTopSpeed = 1.1538461f;
// Twice the acceleration: v² / kSpinBrake is the braking distance from speed v.
inline constexpr float kSpinBrake = 3.2873108f;

// The whole turn at which a bubble at phase p with speed v stops: the next whole turn,
// or the one after it when the next is closer than 60 % of the braking distance.
float icon_stop_turn(float p, float v);

// Takes a new reading of "the icon state is Syncing". Entering syncing spins up (again)
// from the current speeds; leaving it sets both bubbles braking towards their stop turns.
// Nothing happens when the reading equals the last one.
void set_icon_spin_syncing(IconSpin& s, bool syncing);

// Advances the motion by dt seconds (the animator always passes 0.04). Returns true while
// something still moves or syncing goes on; once all motion has ended it resets the spin to
// all zero (the bubbles stand at whole turns, so the picture does not change) and returns
// false.
bool advance_icon_spin(IconSpin& s, float dt);

}  // namespace zorv::shell
