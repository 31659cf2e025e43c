#include "shell/tray/tray_icon_spin.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zorv::shell {
namespace {

constexpr float kDt = 0.04f;
constexpr float kGainPerTick = kSpinAcceleration * kDt;  // about 0.0657 turns/s

// Syncing for `ticks` ticks from rest.
IconSpin spun_up(int ticks) {
  IconSpin s;
  set_icon_spin_syncing(s, true);
  for (int i = 0; i < ticks; ++i) EXPECT_TRUE(advance_icon_spin(s, kDt));
  return s;
}

// Ticks until the motion ends; -1 when it has not ended after `limit` ticks.
int ticks_to_rest(IconSpin& s, int limit) {
  for (int i = 1; i <= limit; ++i) {
    if (!advance_icon_spin(s, kDt)) return i;
  }
  return -1;
}

TEST(IconSpin, SpinsUpToTopSpeedOnTheTwelfthTick) {
  IconSpin s;
  set_icon_spin_syncing(s, true);
  EXPECT_EQ(s.large_mode, SpinMode::Spinning);
  for (int tick = 1; tick <= 11; ++tick) {
    float before = s.large_speed;
    ASSERT_TRUE(advance_icon_spin(s, kDt));
    EXPECT_NEAR(s.large_speed - before, 0.0657f, 0.0001f) << "tick " << tick;
    EXPECT_LT(s.large_speed, kSpinTopSpeed) << "tick " << tick;
  }
  ASSERT_TRUE(advance_icon_spin(s, kDt));
  EXPECT_EQ(s.large_speed, kSpinTopSpeed);
  ASSERT_TRUE(advance_icon_spin(s, kDt));
  EXPECT_EQ(s.large_speed, kSpinTopSpeed);
}

TEST(IconSpin, SmallBubbleStartsOnceTheLargeHasPassedHalfATurn) {
  IconSpin s;
  set_icon_spin_syncing(s, true);
  for (int tick = 1; tick < 200 && !s.small_started; ++tick) {
    float before = s.large_phase;
    ASSERT_TRUE(advance_icon_spin(s, kDt));
    EXPECT_EQ(s.small_started, s.large_phase >= 0.5f) << "tick " << tick;
    if (s.small_started) {
      EXPECT_LT(before, 0.5f);
      EXPECT_EQ(s.small_mode, SpinMode::Spinning);
    } else {
      EXPECT_EQ(s.small_phase, 0.0f);
    }
  }
  ASSERT_TRUE(s.small_started);
  // Then it catches up to half a turn behind the large one and keeps that lag.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(advance_icon_spin(s, kDt));
  float lag = s.large_phase - s.small_phase;
  EXPECT_NEAR(lag - std::round(lag), 0.5f, 0.05f);
  EXPECT_NEAR(s.small_speed, kSpinTopSpeed, 0.01f);
}

TEST(IconSpin, StopTurnIsTheNextWholeTurnUnlessItIsTooCloseToBrakeFor) {
  struct Case {
    float phase, speed, turn;
  };
  const Case cases[] = {
      {2.95f, kSpinTopSpeed, 4.0f},  // 0.05 to go, 60 % of the braking distance is 0.108
      {2.5f, kSpinTopSpeed, 3.0f},   //
      {3.0f, kSpinTopSpeed, 4.0f},   // standing on a whole turn at speed passes it
      {3.0f, 0.0f, 3.0f},            //
      {2.95f, 0.1f, 3.0f},           // slow: the next turn is far enough
      {0.2f, 0.0f, 1.0f},            //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(icon_stop_turn(c.phase, c.speed), c.turn) << c.phase << " at " << c.speed;
  }
}

TEST(IconSpin, LeavingSyncingAt2_95BrakesToTurn4) {
  IconSpin s;
  s.syncing = true;
  s.large_mode = s.small_mode = SpinMode::Spinning;
  s.small_started = true;
  s.large_phase = 2.95f;
  s.large_speed = kSpinTopSpeed;
  s.small_phase = 2.45f;
  s.small_speed = kSpinTopSpeed;
  set_icon_spin_syncing(s, false);
  EXPECT_EQ(s.large_mode, SpinMode::Stopping);
  EXPECT_EQ(s.large_target, 4.0f);
  EXPECT_EQ(s.small_mode, SpinMode::Stopping);
  EXPECT_EQ(s.small_target, 4.0f);  // its own stop turn, 3.0, is below the large one's

  // The distance left shrinks every tick without overshooting, never below crawl speed
  // until the large bubble stands exactly on its target.
  float left = s.large_target - s.large_phase;
  int ticks = 0;
  while (s.large_mode == SpinMode::Stopping) {
    ASSERT_TRUE(advance_icon_spin(s, kDt));
    ASSERT_LT(++ticks, 200);
    float now_left = s.large_target - s.large_phase;
    EXPECT_LT(now_left, left);
    EXPECT_GE(now_left, 0.0f);
    if (s.large_mode == SpinMode::Stopping) {
      EXPECT_GE(s.large_speed, kSpinCrawlSpeed);
    }
    left = now_left;
  }
  EXPECT_EQ(s.large_phase, s.large_target);
  EXPECT_EQ(s.large_phase, std::floor(s.large_phase));
  EXPECT_EQ(s.large_speed, 0.0f);
}

TEST(IconSpin, EnteringSyncingWhileStoppingResumesAtTheCurrentSpeeds) {
  IconSpin s = spun_up(100);
  set_icon_spin_syncing(s, false);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(advance_icon_spin(s, kDt));
  ASSERT_EQ(s.large_mode, SpinMode::Stopping);
  const float large_speed = s.large_speed, small_speed = s.small_speed;
  ASSERT_GT(large_speed, 0.0f);

  set_icon_spin_syncing(s, true);
  EXPECT_EQ(s.large_mode, SpinMode::Spinning);
  EXPECT_EQ(s.small_mode, SpinMode::Spinning);
  EXPECT_EQ(s.large_speed, large_speed);
  EXPECT_EQ(s.small_speed, small_speed);
  ASSERT_TRUE(advance_icon_spin(s, kDt));
  EXPECT_EQ(s.large_speed, std::min(large_speed + kGainPerTick, kSpinTopSpeed));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(advance_icon_spin(s, kDt));
  float lag = s.large_phase - s.small_phase;
  EXPECT_NEAR(lag - std::round(lag), 0.5f, 0.05f);
}

TEST(IconSpin, ComesToRestWithEverythingBackToZero) {
  // Leaving after a few ticks (small bubble not started), after half a turn, and long after.
  for (int syncing_ticks : {3, 20, 500}) {
    IconSpin s = spun_up(syncing_ticks);
    set_icon_spin_syncing(s, false);
    int ticks = 0;
    IconSpin last;
    while (advance_icon_spin(s, kDt)) {
      last = s;
      ASSERT_LT(++ticks, 300) << syncing_ticks;
    }
    EXPECT_EQ(s, IconSpin{}) << syncing_ticks;
    // Before the reset both bubbles stood, or were arriving, at whole turns: the picture does
    // not jump.
    EXPECT_EQ(last.large_phase, std::floor(last.large_phase)) << syncing_ticks;
    EXPECT_EQ(last.large_mode, SpinMode::Rest) << syncing_ticks;
    EXPECT_FALSE(advance_icon_spin(s, kDt));
    EXPECT_EQ(s, IconSpin{});
  }
}

TEST(IconSpin, SmallBubbleStartedWhileStoppingStopsAtTheLargeOnesTarget) {
  IconSpin s = spun_up(8);  // the large bubble is before half a turn
  ASSERT_FALSE(s.small_started);
  set_icon_spin_syncing(s, false);
  EXPECT_EQ(s.small_mode, SpinMode::Rest);
  float target = s.large_target;
  while (!s.small_started) ASSERT_TRUE(advance_icon_spin(s, kDt));
  EXPECT_EQ(s.small_mode, SpinMode::Stopping);
  EXPECT_EQ(s.small_target, target);
}

// 10^8 ticks are 46 days of syncing, about 3 million turns: far past the 2^19 turns after
// which one step of an unbounded f32 phase rounds to nothing.
TEST(IconSpin, DaysOfSyncingKeepTheLogoMovingAndItStillStops) {
  IconSpin s = spun_up(100);
  double turns = 0;
  float slowest_step = 1;
  for (long i = 0; i < 100'000'000; ++i) {
    float before = s.large_phase;
    advance_icon_spin(s, kDt);
    float step = s.large_phase - before;
    step -= std::floor(step);  // whole turns taken off in between
    slowest_step = std::min(slowest_step, step);
    turns += step;
  }
  EXPECT_NEAR(slowest_step, kSpinTopSpeed * kDt, 0.0001f);
  EXPECT_NEAR(turns, 1e8 * kSpinTopSpeed * kDt, 1e8 * kSpinTopSpeed * kDt * 1e-4);
  EXPECT_LT(s.large_phase, 2.0f);
  EXPECT_LT(s.small_phase, 2.0f);
  float lag = s.large_phase - s.small_phase;
  EXPECT_NEAR(lag - std::round(lag), 0.5f, 0.05f);

  set_icon_spin_syncing(s, false);
  int ticks = ticks_to_rest(s, 1000);
  EXPECT_GT(ticks, 0);
  EXPECT_LE(ticks, 100);  // 4 s
}

}  // namespace
}  // namespace zorv::shell
