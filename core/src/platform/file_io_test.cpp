#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/test_files.h"

namespace zorv::platform {
namespace {

using zorv::testing::read_file;
using zorv::testing::TempFolder;
using zorv::testing::write_file;
namespace fs = std::filesystem;

int err_of(const Error& e) { return e.os_code().value(); }

// A pair folder with a link to an outside folder, a file and a real folder inside.
class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(base());
    fs::create_directory(outside());
    fs::create_directory(base() / "real");
    fs::create_directory_symlink(outside(), base() / "link");
    fs::create_directory_symlink(outside(), base() / "real" / "deep-link");
    write_file(base() / "file", "f");
    write_file(outside() / "x", "outside");
  }
  fs::path base() const { return t_ / "pair"; }
  fs::path outside() const { return t_ / "outside"; }
  PathBelow below(std::string rel) const { return PathBelow{base(), std::move(rel)}; }
  std::vector<std::string> outside_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder t_;
};

TEST_F(FileIoTest, EveryOperationBelowAFolderRefusesLinksAndFilesOnTheWay) {
  struct Rel {
    std::string rel;
    int err;
  };
  const Rel rels[] = {
      {"link/x", ENOTDIR},                                 // a link to a folder
      {"real/deep-link/x", ENOTDIR}, {"file/x", ENOTDIR},  // a file where a folder should be
      {"real/../link/x", EINVAL},                          // names that would leave the walk
      {"../outside/x", EINVAL},      {"./x", EINVAL},
  };
  using Op = std::function<Result<void>(const PathBelow&)>;
  const std::pair<const char*, Op> ops[] = {
      {"make folders", [](const PathBelow& p) { return make_folders_below(p.base, p.rel); }},
      {"open",
       [](const PathBelow& p) {
         return WriteFile::open(p, WriteMode::Truncate).and_then([](WriteFile f) {
           return f.write_all("written");
         });
       }},
      {"append",
       [](const PathBelow& p) { return WriteFile::open(p, WriteMode::Append).map([](auto&&) {}); }},
      {"stat", [](const PathBelow& p) { return stat_below(p).map([](auto&&) {}); }},
      {"remove", [](const PathBelow& p) { return remove_file_below(p); }},
      {"set time", [](const PathBelow& p) { return set_mtime_below(p, 0); }},
      {"rename from",
       [](const PathBelow& p) {
         return rename_below(p, PathBelow{p.base, "real/moved"}, Replace::No);
       }},
      {"rename to",
       [&](const PathBelow& p) {
         write_file(base() / "real" / "source", "s");
         return rename_below(PathBelow{p.base, "real/source"}, p, Replace::Yes);
       }},
  };
  for (const auto& [what, op] : ops) {
    for (const Rel& r : rels) {
      Result<void> done = op(below(r.rel));
      ASSERT_FALSE(done) << what << " " << r.rel;
      EXPECT_EQ(err_of(done.error()), r.err) << what << " " << r.rel << ": " << done.error().text();
    }
  }
  // Nothing reached the outside folder, and the file there is as it was.
  EXPECT_EQ(outside_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(read_file(outside() / "x"), "outside");
  EXPECT_EQ(read_file(base() / "file"), "f");
  EXPECT_FALSE(fs::exists(base() / "real" / "moved"));
}

TEST_F(FileIoTest, MakeFoldersBelowMakesWhatIsMissingAndStopsAtALink) {
  ASSERT_TRUE(make_folders_below(base(), "new/deeper/deepest"));
  EXPECT_TRUE(fs::is_directory(base() / "new" / "deeper" / "deepest"));
  ASSERT_TRUE(make_folders_below(base(), "new//deeper/"));  // there already; empty names skipped
  ASSERT_TRUE(make_folders_below(base(), ""));

  Result<void> made = make_folders_below(base(), "real/deep-link/a/b");
  ASSERT_FALSE(made);
  EXPECT_EQ(err_of(made.error()), ENOTDIR);
  EXPECT_EQ(outside_names(), std::vector<std::string>{"x"});

  // The trusted folder itself may be a link; the walk starts behind it.
  fs::create_directory_symlink(base(), t_ / "pair-link");
  ASSERT_TRUE(make_folders_below(t_ / "pair-link", "via/link"));
  EXPECT_TRUE(fs::is_directory(base() / "via" / "link"));
}

TEST_F(FileIoTest, WriteModesCreateCutOrAppend) {
  struct Case {
    WriteMode mode;
    bool existing;  // "abc" is there before
    std::string want;
    int err;
  };
  const Case cases[] = {
      {WriteMode::Truncate, true, "xy", 0},          {WriteMode::Truncate, false, "xy", 0},
      {WriteMode::Append, true, "abcxy", 0},         {WriteMode::Append, false, "xy", 0},
      {WriteMode::AppendExisting, true, "abcxy", 0}, {WriteMode::AppendExisting, false, "", ENOENT},
      {WriteMode::Exclusive, false, "xy", 0},        {WriteMode::Exclusive, true, "abc", EEXIST},
  };
  for (bool by_path : {true, false}) {
    int n = 0;
    for (const Case& c : cases) {
      const std::string name = "real/f" + std::to_string(n++) + (by_path ? "p" : "b");
      if (c.existing) write_file(base() / name, "abc");
      Result<WriteFile> file =
          by_path ? WriteFile::open(base() / name, c.mode) : WriteFile::open(below(name), c.mode);
      if (c.err != 0) {
        ASSERT_FALSE(file) << name;
        EXPECT_EQ(err_of(file.error()), c.err) << name;
      } else {
        ASSERT_TRUE(file) << name << ": " << file.error().text();
        ASSERT_TRUE(file->write_all("xy"));
        EXPECT_EQ(*file->size(), c.want.size()) << name;
        ASSERT_TRUE(file->sync());
        ASSERT_TRUE(file->close());
        EXPECT_EQ(err_of(file->write_all("z").error()), EBADF);
      }
      EXPECT_EQ(read_file(base() / name), c.want) << name;
    }
  }
}

TEST_F(FileIoTest, ACreatedFileGetsItsPermissions) {
  const mode_t umask_before = ::umask(022);
  for (uint32_t permissions : {0600u, 0640u, 0666u}) {
    const std::string name = "real/secret" + std::to_string(permissions);
    ASSERT_TRUE(WriteFile::open(below(name), WriteMode::Exclusive, permissions));
    struct stat st;
    ASSERT_EQ(::stat((base() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, permissions & ~0022u);
  }
  ::umask(umask_before);
}

TEST_F(FileIoTest, OnlyARegularFileOpensForWriting) {
  fs::create_symlink(outside() / "x", base() / "real" / "file-link");
  fs::create_directory(base() / "real" / "folder");
  zorv::testing::make_fifo(base() / "real" / "fifo");  // opening would wait for a reader
  struct Case {
    std::string rel;
    WriteMode mode;
    int err;
  };
  const Case cases[] = {
      {"real/file-link", WriteMode::Truncate, ELOOP},
      {"real/file-link", WriteMode::Append, ELOOP},
      {"real/file-link", WriteMode::AppendExisting, ELOOP},
      {"real/file-link", WriteMode::Exclusive, EEXIST},
      {"real/folder", WriteMode::Truncate, EISDIR},
      {"real/fifo", WriteMode::Append, ENXIO},
  };
  for (const Case& c : cases) {
    for (bool by_path : {true, false}) {
      Result<WriteFile> file =
          by_path ? WriteFile::open(base() / c.rel, c.mode) : WriteFile::open(below(c.rel), c.mode);
      ASSERT_FALSE(file) << c.rel;
      EXPECT_EQ(err_of(file.error()), c.err) << c.rel << ": " << file.error().text();
    }
  }
  EXPECT_EQ(read_file(outside() / "x"), "outside");
}

TEST_F(FileIoTest, RenameBelowReplacesOnlyWhenAsked) {
  struct Case {
    bool target_there;
    Replace replace;
    std::string want_target;
    bool source_stays;
  };
  const Case cases[] = {
      {false, Replace::No, "new", false},
      {true, Replace::No, "old", true},  // EEXIST, both kept
      {true, Replace::Yes, "new", false},
      {false, Replace::Yes, "new", false},
  };
  for (const Case& c : cases) {
    write_file(base() / "real" / "from", "new");
    fs::remove(base() / "to");
    if (c.target_there) write_file(base() / "to", "old");
    Result<void> renamed = rename_below(below("real/from"), below("to"), c.replace);
    EXPECT_EQ(renamed.has_value(), !c.source_stays);
    if (!renamed) {
      EXPECT_EQ(err_of(renamed.error()), EEXIST);
    }
    EXPECT_EQ(read_file(base() / "to"), c.want_target);
    EXPECT_EQ(fs::exists(base() / "real" / "from"), c.source_stays);
  }
}

TEST_F(FileIoTest, StatRemoveAndTimesBelowAFolder) {
  write_file(base() / "real" / "a", "12345");
  fs::create_symlink("a", base() / "real" / "a-link");

  Result<ItemStat> a = stat_below(below("real/a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->attrs.kind, FileKind::File);
  EXPECT_EQ(a->attrs.size, 5u);
  EXPECT_EQ(a->key, *file_key(base() / "real" / "a"));
  EXPECT_EQ(stat_below(below("real/a-link"))->attrs.kind, FileKind::Link);
  EXPECT_EQ(stat_below(below("real"))->attrs.kind, FileKind::Dir);
  EXPECT_EQ(err_of(stat_below(below("real/missing")).error()), ENOENT);

  ASSERT_TRUE(set_mtime_below(below("real/a"), 1'700'000'000'123));
  EXPECT_EQ(stat_below(below("real/a"))->attrs.mtime_ms, 1'700'000'000'123);
  ASSERT_TRUE(set_mtime_below(below("real/a"), -5));
  EXPECT_EQ(stat_below(below("real/a"))->attrs.mtime_ms, 0);

  ASSERT_TRUE(remove_file_below(below("real/a-link")));  // the link, not what it names
  EXPECT_TRUE(fs::exists(base() / "real" / "a"));
  ASSERT_TRUE(remove_file_below(below("real/a")));
  EXPECT_FALSE(fs::exists(base() / "real" / "a"));
  EXPECT_TRUE(remove_file_below(below("real/a")));         // missing: removed already
  EXPECT_TRUE(remove_file_below(below("gone/folder/a")));  // so is a missing folder
  EXPECT_EQ(err_of(remove_file_below(below("real")).error()), EISDIR);
}

TEST_F(FileIoTest, AHeldFolderIsReachedThroughTheWalkAndTakesOnlyPlainNames) {
  for (const char* rel : {"link/x", "real/deep-link/x", "file/x", "../outside/x", "real/../x"}) {
    EXPECT_FALSE(FolderBelow::holding(below(rel))) << rel;
  }
  fs::create_directories(base() / "real" / "sub");
  write_file(base() / "real" / "a", "12345");
  fs::create_symlink("a", base() / "real" / "a-link");
  Result<FolderBelow> real = FolderBelow::holding(below("real/any"));
  ASSERT_TRUE(real) << real.error().text();

  for (const char* name : {"", ".", "..", "sub/a", "deep-link/x"}) {
    EXPECT_EQ(err_of(real->stat(name).error()), EINVAL) << name;
    EXPECT_EQ(err_of(real->set_mtime(name, 0).error()), EINVAL) << name;
    EXPECT_EQ(err_of(real->remove_file(name).error()), EINVAL) << name;
    EXPECT_EQ(err_of(real->rename("a", name, Replace::Yes).error()), EINVAL) << name;
    EXPECT_EQ(err_of(real->rename(name, "b", Replace::Yes).error()), EINVAL) << name;
  }
  EXPECT_EQ(real->stat("a-link")->attrs.kind, FileKind::Link);  // the link, never followed
  EXPECT_EQ(real->stat("deep-link")->attrs.kind, FileKind::Link);
  ASSERT_TRUE(real->set_mtime("a", 1'700'000'000'123));
  Result<ItemStat> a = real->stat("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->attrs.size, 5u);
  EXPECT_EQ(a->attrs.mtime_ms, 1'700'000'000'123);
  EXPECT_EQ(a->key, *file_key(base() / "real" / "a"));

  write_file(base() / "real" / "b", "old");
  EXPECT_EQ(err_of(real->rename("a", "b", Replace::No).error()), EEXIST);
  EXPECT_EQ(read_file(base() / "real" / "b"), "old");
  ASSERT_TRUE(real->rename("a", "b", Replace::Yes));
  EXPECT_EQ(read_file(base() / "real" / "b"), "12345");
  ASSERT_TRUE(real->remove_file("a-link"));
  ASSERT_TRUE(real->remove_file("a-link"));  // missing: removed already
  EXPECT_EQ(err_of(real->remove_file("sub").error()), EISDIR);
  EXPECT_EQ(outside_names(), std::vector<std::string>{"x"});
}

TEST_F(FileIoTest, AHeldFolderSwappedForALinkIsNotFollowed) {
  // The folder is moved away and a link to the outside put in its place after it was
  // reached: what is done through it stays in the moved folder.
  fs::create_directory(base() / "real" / "docs");
  write_file(base() / "real" / "docs" / "part", "new");
  Result<FolderBelow> docs = FolderBelow::holding(below("real/docs/part"));
  ASSERT_TRUE(docs);
  fs::rename(base() / "real" / "docs", base() / "real" / "moved");
  fs::create_directory_symlink(outside(), base() / "real" / "docs");

  ASSERT_TRUE(docs->set_mtime("part", 1'000));
  ASSERT_TRUE(docs->rename("part", "x", Replace::Yes));
  EXPECT_EQ(docs->stat("x")->attrs.size, 3u);
  ASSERT_TRUE(docs->remove_file("x"));
  EXPECT_EQ(outside_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(read_file(outside() / "x"), "outside");
  EXPECT_FALSE(fs::exists(base() / "real" / "moved" / "part"));
  EXPECT_FALSE(fs::exists(base() / "real" / "moved" / "x"));
  // A new hold walks again and is refused at the link.
  EXPECT_EQ(err_of(FolderBelow::holding(below("real/docs/part")).error()), ENOTDIR);
}

// A private file stays private when it is replaced; a new one gets what the caller asks.
TEST_F(FileIoTest, ReplaceDurablyKeepsThePermissionsOfTheFileItReplaces) {
  const auto mode = [&](const char* name) {
    return fs::status(base() / name).permissions() & fs::perms::all;
  };
  const fs::perms private_file = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_TRUE(replace_durably(base(), "config.json", "new", 0600));
  EXPECT_EQ(mode("config.json"), private_file);
  write_file(base() / "status.json", "old");
  fs::permissions(base() / "status.json", private_file);
  write_file(base() / "status.json.tmp", "left by a failure");  // 0644 less the umask
  ASSERT_TRUE(replace_durably(base(), "status.json", "new"));
  EXPECT_EQ(read_file(base() / "status.json"), "new");
  EXPECT_EQ(mode("status.json"), private_file);
}

TEST_F(FileIoTest, MoveAsideNamesTheReasonAndTheTimeAndNeverReplaces) {
  write_file(base() / "config.json", "damaged");
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'766'000'000));
  Result<std::string> first = move_aside(base(), "config.json", "damaged", at);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "config.json.damaged-20251217-193320");
  EXPECT_EQ(read_file(base() / *first), "damaged");
  EXPECT_FALSE(fs::exists(base() / "config.json"));
  write_file(base() / "config.json", "again");
  Result<std::string> second = move_aside(base(), "config.json", "damaged", at);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "config.json.damaged-20251217-193320-2");
  EXPECT_EQ(read_file(base() / *first), "damaged");
  EXPECT_EQ(err_of(move_aside(base(), "config.json", "damaged", at).error()), ENOENT);
}

TEST_F(FileIoTest, ReplaceDurablyLeavesTheOldFileOrTheWholeNewOne) {
  ASSERT_TRUE(replace_durably(base(), "status.json", "first"));
  EXPECT_EQ(read_file(base() / "status.json"), "first");
  ASSERT_TRUE(replace_durably(base(), "status.json", "second, longer"));
  EXPECT_EQ(read_file(base() / "status.json"), "second, longer");
  EXPECT_FALSE(fs::exists(base() / "status.json.tmp"));

  // A temporary name that can't be written leaves the file as it was...
  fs::create_directory(base() / "status.json.tmp");
  EXPECT_EQ(err_of(replace_durably(base(), "status.json", "third").error()), EISDIR);
  EXPECT_EQ(read_file(base() / "status.json"), "second, longer");
  // ...and one that is a link is not written through.
  fs::remove(base() / "status.json.tmp");
  fs::create_symlink(outside() / "x", base() / "status.json.tmp");
  EXPECT_EQ(err_of(replace_durably(base(), "status.json", "third").error()), ELOOP);
  EXPECT_EQ(read_file(outside() / "x"), "outside");

  EXPECT_EQ(err_of(replace_durably(t_ / "missing", "a", "b").error()), ENOENT);
  EXPECT_TRUE(sync_folder(base()));
}

TEST_F(FileIoTest, APrivateFolderIsTheOwnersAloneAndNeverALink) {
  fs::create_directory(base() / "open");
  fs::permissions(base() / "open", fs::perms::all);
  fs::create_directory_symlink(outside(), base() / "folder-link");
  struct Case {
    std::string name;
    std::string message;  // "" when it is made
    int err;
  };
  const Case cases[] = {
      {"new", "", 0},
      {"open", "", 0},  // there already, with every bit set
      {"folder-link", "can't open", ELOOP},
      {"file", "can't open", ENOTDIR},
      {"missing/new", "can't create", ENOENT},
  };
  const mode_t umask_before = ::umask(022);
  for (const Case& c : cases) {
    const fs::path path = base() / c.name;
    Result<Fd> folder = make_private_folder(path);
    if (c.message.empty()) {
      ASSERT_TRUE(folder) << c.name << ": " << folder.error().text();
      EXPECT_TRUE(folder->valid());
      EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all) << c.name;
    } else {
      ASSERT_FALSE(folder) << c.name;
      EXPECT_EQ(folder.error().message(), c.message + " " + path.string());
      // O_NOFOLLOW on a link to a folder: the kernel answers ELOOP or ENOTDIR.
      const int err = err_of(folder.error());
      EXPECT_TRUE(err == c.err || (c.err == ELOOP && err == ENOTDIR)) << folder.error().text();
    }
  }
  ::umask(umask_before);
  EXPECT_NE(fs::status(outside()).permissions(), fs::perms::owner_all);
}

TEST_F(FileIoTest, AHeldFolderTakesNewFilesByNameAndStaysWhereItWasOpened) {
  Result<Fd> real = open_folder(base() / "real", Follow::No);
  ASSERT_TRUE(real) << real.error().text();
  write_file(base() / "real" / "there", "old");
  fs::create_symlink(outside() / "x", base() / "real" / "file-link");
  struct Case {
    std::string name;
    WriteMode mode;
    int err;
  };
  const Case cases[] = {
      {"new", WriteMode::Exclusive, 0},
      {"there", WriteMode::Exclusive, EEXIST},      // an existing name is not replaced
      {"file-link", WriteMode::Exclusive, EEXIST},  // nor a link
      {"file-link", WriteMode::Truncate, ELOOP},    // which is never written through
      {"..", WriteMode::Truncate, EINVAL},
      {"deep-link/x", WriteMode::Truncate, EINVAL},
      {"", WriteMode::Truncate, EINVAL},
  };
  for (const Case& c : cases) {
    Result<WriteFile> file = WriteFile::open(*real, c.name, c.mode, 0700);
    if (c.err == 0) {
      ASSERT_TRUE(file) << c.name << ": " << file.error().text();
      ASSERT_TRUE(file->write_all("written"));
      ASSERT_TRUE(file->close());
    } else {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(err_of(file.error()), c.err) << c.name << ": " << file.error().text();
    }
  }
  EXPECT_EQ(read_file(base() / "real" / "new"), "written");
  EXPECT_EQ(read_file(base() / "real" / "there"), "old");
  EXPECT_EQ(outside_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(read_file(outside() / "x"), "outside");

  Result<std::vector<std::string>> names = list_names(*real);
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"deep-link", "file-link", "new", "there"}));
  EXPECT_EQ(list_names(*real)->size(), 4u);  // each listing from the start
  EXPECT_EQ(stat_in(*real, "file-link")->attrs.kind, FileKind::Link);
  EXPECT_EQ(stat_in(*real, "new")->key, *file_key(base() / "real" / "new"));
  ASSERT_TRUE(remove_file_in(*real, "file-link"));  // the link, not what it names
  ASSERT_TRUE(remove_file_in(*real, "file-link"));  // missing: removed already
  EXPECT_EQ(err_of(remove_file_in(*real, "..").error()), EINVAL);
  EXPECT_EQ(outside_names(), std::vector<std::string>{"x"});

  // The folder moved away and a link to the outside put at its name: what is done
  // through the held one stays in the moved folder.
  fs::rename(base() / "real", base() / "moved");
  fs::create_directory_symlink(outside(), base() / "real");
  ASSERT_TRUE(WriteFile::open(*real, "later", WriteMode::Exclusive));
  ASSERT_TRUE(remove_file_in(*real, "new"));
  EXPECT_TRUE(fs::exists(base() / "moved" / "later"));
  EXPECT_FALSE(fs::exists(base() / "moved" / "new"));
  EXPECT_EQ(outside_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(list_names(*real)->size(), 3u);
}

TEST_F(FileIoTest, RemoveFileByPathRemovesALinkNotWhatItNames) {
  fs::create_symlink(outside() / "x", base() / "file-link");
  ASSERT_TRUE(remove_file(base() / "file-link"));
  EXPECT_FALSE(fs::is_symlink(base() / "file-link"));
  EXPECT_EQ(read_file(outside() / "x"), "outside");
  ASSERT_TRUE(remove_file(base() / "file"));
  EXPECT_FALSE(fs::exists(base() / "file"));
  EXPECT_TRUE(remove_file(base() / "file"));  // missing: removed already
  EXPECT_EQ(err_of(remove_file(base() / "real").error()), EISDIR);
}

TEST_F(FileIoTest, TheSignalHandlersAppendMakesItsFileWithItsModeAndAppends) {
  const fs::path path = base() / "crash.log";
  const mode_t umask_before = ::umask(022);
  for (std::string_view block : {"first\n", "second\n"}) {
    Fd file = open_append_in_signal_handler(path.c_str(), 0600);
    ASSERT_TRUE(file.valid());
    write_all_in_signal_handler(file, block);
  }
  ::umask(umask_before);
  EXPECT_EQ(read_file(path), "first\nsecond\n");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  errno = 0;
  EXPECT_FALSE(open_append_in_signal_handler((t_ / "missing" / "crash.log").c_str(), 0600).valid());
  EXPECT_EQ(errno, ENOENT);
}

TEST(PathBelow, NamesItsItemAndItsSiblings) {
  const PathBelow p{"/pair", "docs/a.txt"};
  EXPECT_EQ(p.full(), fs::path("/pair/docs/a.txt"));
  EXPECT_EQ(p.name(), "a.txt");
  EXPECT_EQ(p.beside(".a.txt.zorv-part"), (PathBelow{"/pair", "docs/.a.txt.zorv-part"}));
  EXPECT_EQ((PathBelow{"/pair", "top"}).beside("other"), (PathBelow{"/pair", "other"}));
  EXPECT_EQ((PathBelow{"/pair", "a//b/"}).full(), fs::path("/pair/a/b"));
}

}  // namespace
}  // namespace zorv::platform
