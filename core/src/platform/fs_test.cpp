/*
 * Runs the file-system calls against real items on disk and checks failures by the errno value
 * that `os_code()` carries. Each test builds its own `TempFolder`, so none depends on what another
 * left behind. The last test covers the clock, the processor count and path resolution from
 * `platform/system.h`.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/system.h"
#include "platform/test_files.h"

namespace zorv::platform {
namespace {

using zorv::testing::TempFolder;
namespace fs = std::filesystem;

TEST(PlatformFs, ListingReportsEachKindWithoutFollowing) {
  TempFolder t;
  zorv::testing::write_file(t / "file", "12345");
  fs::create_directory(t / "dir");
  fs::create_symlink(t / "file", t / "link");
  fs::create_symlink(t / "dir", t / "dirlink");
  zorv::testing::make_fifo(t / "fifo");
  zorv::testing::make_socket(t / "sock");

  auto listing = list_directory(t.path(), Follow::No);
  ASSERT_TRUE(listing) << listing.error().text();
  std::map<std::string, FileKind> kinds;
  for (const DirEntry& e : *listing) {
    // The kind is read through `attrs` on the next line, so an absent value has to end the test
    // here.
    ASSERT_TRUE(e.attrs) << e.name;
    kinds[e.name] = e.attrs->kind;
    if (e.name == "file") {
      EXPECT_EQ(e.attrs->size, 5u);
    }
  }
  std::map<std::string, FileKind> want = {{"file", FileKind::File},  {"dir", FileKind::Dir},
                                          {"link", FileKind::Link},  {"dirlink", FileKind::Link},
                                          {"fifo", FileKind::Other}, {"sock", FileKind::Other}};
  // Comparing whole maps also fails on an extra or a missing name, so "." and ".." showing up
  // would be caught.
  EXPECT_EQ(kinds, want);

  // A link to a folder is listed only when the caller allows it.
  EXPECT_FALSE(list_directory(t / "dirlink", Follow::No));
  EXPECT_TRUE(list_directory(t / "dirlink", Follow::Yes));
  EXPECT_EQ(list_directory(t / "missing", Follow::Yes).error().os_code().value(), ENOENT);
}

TEST(PlatformFs, ReadFileOpensOnlyRegularFiles) {
  TempFolder t;
  zorv::testing::write_file(t / "file", "abc");
  fs::create_directory(t / "dir");
  fs::create_symlink(t / "file", t / "link");
  zorv::testing::make_fifo(t / "fifo");  // opening it for reading would wait for a writer

  auto file = ReadFile::open(t / "file", Follow::No);
  ASSERT_TRUE(file);
  char buf[8];
  EXPECT_EQ(*file->read(buf, sizeof buf), 3u);
  // The first read took all 3 bytes, so the position is at the end and 0 reports that, not an
  // error.
  EXPECT_EQ(*file->read(buf, sizeof buf), 0u);

  struct Case {
    const char* name;
    Follow follow;
    int err;
  };
  // All four fail at the look before the open: `lstat` sees the link itself, giving ELOOP, and the
  // FIFO gets EINVAL from the regular-file check, so the test cannot hang on it.
  for (const Case& c : {Case{"dir", Follow::No, EISDIR}, Case{"link", Follow::No, ELOOP},
                        Case{"fifo", Follow::Yes, EINVAL}, Case{"missing", Follow::No, ENOENT}}) {
    auto r = ReadFile::open(t / c.name, c.follow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().os_code().value(), c.err) << c.name;
  }
  EXPECT_TRUE(ReadFile::open(t / "link", Follow::Yes));
}

TEST(PlatformFs, RenameNeverReplaces) {
  TempFolder t;
  zorv::testing::write_file(t / "a", "a");
  zorv::testing::write_file(t / "b", "b");
  auto r = rename_no_replace(t / "a", t / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code().value(), EEXIST);
  EXPECT_TRUE(fs::exists(t / "a"));
  ASSERT_TRUE(rename_no_replace(t / "a", t / "c"));
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_TRUE(fs::exists(t / "c"));
}

TEST(PlatformSystem, ClockProcessorsAndCanonicalPath) {
  EXPECT_GT(realtime_ms(), 1'600'000'000'000);  // after 2020
  EXPECT_GE(processor_count(), 1u);

  TempFolder t;
  fs::create_directories(t / "real/sub");
  fs::create_symlink(t / "real", t / "alias");
  // `alias` leads to `real`, "." changes nothing, and `sub/..` steps back to `real`.
  auto c = canonical_path(t / "alias/./sub/..");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c, fs::canonical(t / "real"));
  EXPECT_FALSE(canonical_path(t / "missing"));
}

}  // namespace
}  // namespace zorv::platform
