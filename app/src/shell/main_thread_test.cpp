// Work posted from many threads reaches the main loop's thread in order, and post()
// never runs work inline or waits for the loop. A plain GLib main loop, no display.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/main_thread.h"

namespace zorv::shell {
namespace {

TEST(MainThreadTest, PostsFromAnyThreadRunOnTheLoopThreadInOrder) {
  constexpr int kThreads = 4, kEach = 2000;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  MainThread main;
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> off_thread{0};
  int done = 0;

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        main.post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) ++off_thread;
          seen[t].push_back(i);
          if (++done == kThreads * kEach) g_main_loop_quit(loop);
        });
      }
    });
  }
  // The posting threads do not wait for the loop: they end before it runs.
  for (std::thread& p : posters) p.join();
  EXPECT_EQ(done, 0);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);

  EXPECT_EQ(off_thread, 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(MainThreadTest, WorkPostedByWorkRunsAfterIt) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  MainThread main;
  std::vector<std::string> order;
  main.post([&] {
    main.post([&] {
      order.push_back("inner");
      g_main_loop_quit(loop);
    });
    order.push_back("outer");
  });
  main.post([&] { order.push_back("second"); });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "second", "inner"}));
}

}  // namespace
}  // namespace zorv::shell
