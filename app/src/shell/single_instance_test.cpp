// One running copy per state folder, whatever runtime folder each copy is given.
#include "shell/single_instance.h"

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "harness/test_server.h"

namespace zorv::shell {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceTest, TheLockIsTheStateFoldersWhateverTheRuntimeFolder) {
  zorv::testing::TempDir tmp;
  const fs::path state = tmp.path() / "state";
  const fs::path run_a = tmp.path() / "run-a";
  const fs::path run_b = tmp.path() / "run-b";
  for (const fs::path& p : {state, run_a, run_b}) fs::create_directories(p);

  Result<std::unique_ptr<RunningInstance>> first = try_claim_instance(instance_paths(state, run_a));
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(fs::exists(state / "instance.lock"));
  // Another runtime folder, or the same one: the state folder is taken either way.
  for (const fs::path& run : {run_b, run_a}) {
    Result<std::unique_ptr<RunningInstance>> again = try_claim_instance(instance_paths(state, run));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(*again) << run;
  }

  // A copy with the other runtime folder still reaches the running one.
  int handled = 0;
  (*first)->serve([&](SecondLaunch launch) {
    EXPECT_EQ(launch.cwd, "/somewhere");
    ++handled;
  });
  std::future<Result<std::unique_ptr<RunningInstance>>> handed =
      std::async(std::launch::async, [&] {
        return hand_over(instance_paths(state, run_b), {{"zorv-sync"}, "/somewhere"});
      });
  // The hand-over is handled on this thread's main context, as the program's loop does.
  while (handled == 0) g_main_context_iteration(nullptr, TRUE);
  Result<std::unique_ptr<RunningInstance>> result = handed.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(*result);
  EXPECT_EQ(handled, 1);

  // Another state folder is another copy's.
  const fs::path other = tmp.path() / "other";
  fs::create_directories(other);
  Result<std::unique_ptr<RunningInstance>> second =
      try_claim_instance(instance_paths(other, run_a));
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
}

}  // namespace
}  // namespace zorv::shell
