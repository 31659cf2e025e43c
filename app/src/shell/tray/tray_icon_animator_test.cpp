#include "shell/tray/tray_icon_animator.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

namespace zorv::shell {
namespace {

using std::chrono::milliseconds;

struct Recorder final : IconSink {
  std::vector<IconImage> shown;
  bool failing = false;

  Result<void> show(const IconImage& image) override {
    shown.push_back(image);
    if (failing) return fail("the tray refused the picture");
    return {};
  }
};

// The animator with a wanted state the test sets; nullopt: no tray yet.
struct Fixture {
  std::optional<IconState> wanted;
  std::shared_ptr<Recorder> sink = std::make_shared<Recorder>();
  TrayIconAnimator animator{[this] { return wanted; }, sink};

  // One tick at `state`; returns the pictures it showed.
  std::size_t tick(std::optional<IconState> state) {
    wanted = state;
    std::size_t before = sink->shown.size();
    animator.tick();
    return sink->shown.size() - before;
  }
};

IconImage blue_frame(const IconSpin& s) {
  IconCanvas canvas;
  paint_tray_icon_frame(canvas, s.small_phase, s.large_phase, IconGradient::Blue);
  return unpremultiply_rgba(std::move(canvas));
}

TEST(TrayIconAnimator, ShowsNothingUntilTheTrayExists) {
  Fixture f;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(f.animator.next_sleep(), kRestTick);
    EXPECT_EQ(f.tick(std::nullopt), 0u);
  }
  EXPECT_EQ(f.tick(IconState::SignedOut), 1u);
  EXPECT_EQ(f.sink->shown.back(), paint_tray_icon(IconState::SignedOut, 0));
}

TEST(TrayIconAnimator, AtRestEachNewStateIsPaintedOnce) {
  const IconState states[] = {IconState::Idle,    IconState::Idle,      IconState::Paused,
                              IconState::Paused,  IconState::Attention, IconState::Offline,
                              IconState::Offline, IconState::SignedOut, IconState::Idle};
  const IconState painted[] = {IconState::Idle,    IconState::Paused,    IconState::Attention,
                               IconState::Offline, IconState::SignedOut, IconState::Idle};
  Fixture f;
  for (IconState s : states) {
    f.tick(s);
    EXPECT_EQ(f.animator.next_sleep(), kRestTick);
  }
  ASSERT_EQ(f.sink->shown.size(), std::size(painted));
  for (std::size_t i = 0; i < std::size(painted); ++i) {
    EXPECT_EQ(f.sink->shown[i], paint_tray_icon(painted[i], 0)) << i;
  }
}

TEST(TrayIconAnimator, SpinsBlueFramesWhileSyncingThenShowsTheNewStateOnce) {
  Fixture f;
  EXPECT_EQ(f.tick(IconState::Paused), 1u);

  // The animator's frames follow the motion step by step: blue, no badge.
  IconSpin motion;
  set_icon_spin_syncing(motion, true);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(f.tick(IconState::Syncing), 1u) << i;
    ASSERT_TRUE(advance_icon_spin(motion, kSpinStep));
    EXPECT_EQ(f.animator.spin(), motion);
    EXPECT_EQ(f.sink->shown.back(), blue_frame(motion)) << i;
    EXPECT_EQ(f.animator.next_sleep(), kMovingTick);
  }

  // Leaving Syncing: frames until the logo stands, then the static picture of the new state.
  set_icon_spin_syncing(motion, false);
  int frames = 0;
  while (advance_icon_spin(motion, kSpinStep)) {
    ASSERT_EQ(f.tick(IconState::Offline), 1u);
    EXPECT_EQ(f.sink->shown.back(), blue_frame(motion));
    EXPECT_EQ(f.animator.next_sleep(), kMovingTick);
    ASSERT_LT(++frames, 100);
  }
  EXPECT_GT(frames, 0);
  ASSERT_EQ(f.tick(IconState::Offline), 1u);
  EXPECT_EQ(f.sink->shown.back(), paint_tray_icon(IconState::Offline, 0));
  EXPECT_EQ(f.animator.spin(), IconSpin{});
  EXPECT_EQ(f.animator.next_sleep(), kRestTick);
  EXPECT_EQ(f.tick(IconState::Offline), 0u);
}

TEST(TrayIconAnimator, AStaticPictureFollowsAStopEvenInTheStateShownBefore) {
  Fixture f;
  EXPECT_EQ(f.tick(IconState::Idle), 1u);
  for (int i = 0; i < 3; ++i) f.tick(IconState::Syncing);
  int ticks = 0;
  while (f.animator.next_sleep() == kMovingTick) {
    f.tick(IconState::Idle);
    ASSERT_LT(++ticks, 100);
  }
  // The last frame was a moving picture: the Idle picture is drawn again.
  EXPECT_EQ(f.sink->shown.back(), paint_tray_icon(IconState::Idle, 0));
  EXPECT_EQ(f.tick(IconState::Idle), 0u);
}

TEST(TrayIconAnimator, SinkErrorsAreDropped) {
  Fixture f;
  f.sink->failing = true;
  EXPECT_EQ(f.tick(IconState::Idle), 1u);
  // A refused static picture is not retried every tick, only on the next change.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.tick(IconState::Idle), 0u);
  EXPECT_EQ(f.tick(IconState::Attention), 1u);
  // Frames go on regardless.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.tick(IconState::Syncing), 1u);
}

// Lets the loop run `ticks` ticks, recording each wait and the thread it ran on.
struct CountingSleeper final : Sleeper {
  int ticks;
  std::vector<milliseconds> waits;
  std::string thread_name;

  explicit CountingSleeper(int t) : ticks(t) {}
  bool sleep_for(milliseconds d) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    waits.push_back(d);
    return static_cast<int>(waits.size()) <= ticks;
  }
};

TEST(TrayIconAnimator, RunSleepsBeforeEachTick) {
  auto sink = std::make_shared<Recorder>();
  TrayIconAnimator animator([] { return IconState::Syncing; }, sink);
  CountingSleeper sleeper(2);
  animator.run(sleeper);
  // At rest before the first reading, then the moving rhythm; the third wait ends the loop.
  EXPECT_EQ(sleeper.waits, (std::vector<milliseconds>{kRestTick, kMovingTick, kMovingTick}));
  EXPECT_EQ(sink->shown.size(), 2u);
}

TEST(TrayIconAnimator, RunsOnItsOwnNamedThread) {
  auto sink = std::make_shared<Recorder>();
  auto sleeper = std::make_shared<CountingSleeper>(3);
  Result<std::thread> thread =
      start_tray_icon_thread([] { return IconState::Syncing; }, sink, sleeper);
  ASSERT_TRUE(thread) << thread.error().text();
  thread->join();  // the sleeper ends the loop after three ticks
  EXPECT_EQ(sleeper->thread_name, kTrayIconThreadName);
  EXPECT_EQ(sink->shown.size(), 3u);
}

}  // namespace
}  // namespace zorv::shell
