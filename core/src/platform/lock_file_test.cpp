/*
 * Checks who gets the lock when two opens of one file compete, and what opening and rewriting do
 * to the file's mode and content. Two `LockFile` objects in one process suffice, since `flock`
 * ties a lock to the open, not to the process.
 */
#include "platform/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "platform/test_files.h"

namespace zorv::platform {
namespace {

using zorv::testing::read_file;
using zorv::testing::TempFolder;
using zorv::testing::write_file;

TEST(LockFile, AHeldLockIsRefusedToEveryOtherOpenUntilItIsLetGo) {
  TempFolder t;
  const std::filesystem::path path = t / "instance.lock";
  Result<LockFile> first = LockFile::open(path, 0600);
  Result<LockFile> opened = LockFile::open(path, 0600);
  ASSERT_TRUE(first && opened);
  // Held in an optional so that `reset()` can destroy it, and so close its file, in mid-test.
  std::optional<LockFile> second(std::move(*opened));
  EXPECT_EQ(first->try_lock(), true);
  EXPECT_EQ(first->try_lock(), true);  // held already
  EXPECT_EQ(second->try_lock(), false);
  first->unlock();
  EXPECT_EQ(second->try_lock(), true);
  EXPECT_EQ(first->try_lock(), false);
  // Closing the file lets the lock go, as a holder's end does.
  second.reset();
  EXPECT_EQ(first->try_lock(), true);
}

TEST(LockFile, ItsFileIsMadeWithItsModeAndKeepsWhatItHolds) {
  TempFolder t;
  // The umask is process-wide: it is fixed here for a predictable mode (0600 less 022 stays 0600)
  // and restored before an assertion can leave the test.
  const mode_t umask_before = ::umask(022);
  Result<LockFile> made = LockFile::open(t / "made.lock", 0600);
  ::umask(umask_before);
  ASSERT_TRUE(made);
  struct stat st;
  ASSERT_EQ(::stat((t / "made.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write_file(t / "held.lock", "what the holder wrote");
  Result<LockFile> held = LockFile::open(t / "held.lock", 0600);
  ASSERT_TRUE(held);
  EXPECT_EQ(read_file(t / "held.lock"), "what the holder wrote");
  ASSERT_TRUE(held->replace_content("shorter"));
  EXPECT_EQ(read_file(t / "held.lock"), "shorter");
  // A second write through the same open shows that writing starts at offset 0 again.
  ASSERT_TRUE(held->replace_content("a longer text again"));
  EXPECT_EQ(read_file(t / "held.lock"), "a longer text again");

  Result<LockFile> nowhere = LockFile::open(t / "missing" / "a.lock", 0600);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().os_code().value(), ENOENT);
}

}  // namespace
}  // namespace zorv::platform
