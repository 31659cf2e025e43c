#include "ignore/ignore_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/test_files.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using zorv::testing::TempFolder;
using zorv::testing::write_file;

TEST(IgnoreRules, BuiltinNames) {
  for (const char* name : {"Thumbs.db",
                           "THUMBS.DB",
                           "desktop.ini",
                           ".DS_Store",
                           "._photo.jpg",
                           "~$report.docx",
                           "~WRL0001.tmp",
                           "~wrd12.TMP",
                           ".~lock.notes.odt#",
                           "$Recycle.Bin",
                           "Node_Modules",
                           ".git",
                           "__PYCACHE__",
                           ".zorv",
                           ".zorv-sync",
                           ".zorv-anything",
                           ".report.pdf.zorv-part",
                           "Icon\r",
                           "Trip.PhotosLibrary",
                           "x@SynoEAStream",
                           "Photo Booth Library",
                           "SYSTEM VOLUME INFORMATION",
                           "@eaDir",
                           "*.zorv-part"}) {
    EXPECT_TRUE(is_builtin_ignored_name(name)) << name;
  }
  for (const char* name :
       {".Report.pdf.zorv-rename", "Icon", "build", "report.docx", "~WRL0001.txt", ".zorvignore",
        "Thumbs.db.bak", ".~lock.notes.odt", "git", "a.zorv-part.txt", "\xc3\x9f.git",
        // A "*" in the name is taken as the pattern's "*" itself, and then no star is left.
        "*x.zorv-part"}) {
    EXPECT_FALSE(is_builtin_ignored_name(name)) << name;
  }
}

TEST(IgnoreRules, BuiltinNamesAtAnyDepth) {
  IgnoreRules rules{"/nonexistent", nullptr};
  struct Case {
    const char* rel;
    bool is_dir;
    bool want;
  };
  for (const Case& c :
       {Case{"", true, false}, Case{"a/b/Thumbs.db", false, true},
        Case{"x/node_modules/y/z.js", false, true}, Case{"NODE_MODULES", true, true},
        Case{"docs/.git/config", false, true}, Case{"docs/report.txt", false, false},
        Case{"a/.report.txt.zorv-part", false, true}}) {
    EXPECT_EQ(is_ignored_path(rules, c.rel, c.is_dir), c.want) << c.rel;
  }
}

TEST(IgnoreRules, BuildOutputNeedsAMarkerFileBesideIt) {
  TempFolder pair;
  write_file(pair / "package.json", "{}");
  write_file(pair / "rust/Cargo.toml");
  write_file(pair / "a/Cargo.toml");
  fs::create_directories(pair / "c/package.json");  // a folder is no marker
  write_file(pair / "real-pom.xml");
  fs::create_directories(pair / "e");
  fs::create_symlink(pair / "real-pom.xml", pair / "e/pom.xml");  // links are followed
  IgnoreRules rules = load_ignore_file(pair.path());

  struct Case {
    const char* rel;
    bool is_dir;
    bool want;
  };
  for (const Case& c : {
           Case{"build", false, false},  // a file named build
           Case{"build", true, true}, Case{"build/x.o", false, true},
           Case{"rust/Target", true, true}, Case{"a/target/debug/x.o", false, true},
           Case{"c/build", true, false}, Case{"d/build", true, false}, Case{"e/target", true, true},
           Case{"rust/build", true, false},  // Cargo.toml marks target, not build
       }) {
    EXPECT_EQ(is_ignored_path(rules, c.rel, c.is_dir), c.want) << c.rel;
  }
}

TEST(IgnoreRules, UserRulesFromZorvignore) {
  TempFolder pair;
  write_file(pair / ".zorvignore", "*.LOG\r\n!Thumbs.db\n[bad\nbuild/\n# comment\n*.tmp");
  IgnoreRules rules = load_ignore_file(pair.path());
  ASSERT_TRUE(rules.user);
  EXPECT_EQ(rules.user->size(), 4u);  // the refused line is left out

  struct Case {
    const char* rel;
    bool is_dir;
    bool want;
  };
  for (const Case& c : {
           Case{"x.LOG", false, true},  // "\r" before "\n" removed
           Case{"a.log", false, false},
           Case{"Thumbs.db", false, true},  // no way to bring back a built-in name
           Case{"build", true, true},
           Case{"build/x.txt", false, false},  // asked about the rel alone
           Case{"sub/a.tmp", false, true},     // the last line has no "\n"
           Case{".zorvignore", false, false},
       }) {
    EXPECT_EQ(is_ignored_path(rules, c.rel, c.is_dir), c.want) << c.rel;
  }
}

TEST(IgnoreRules, UnusableZorvignoreMeansNoUserRules) {
  TempFolder missing;
  EXPECT_FALSE(load_ignore_file(missing.path()).user);

  TempFolder latin1;
  write_file(latin1 / ".zorvignore", "caf\xe9\n*.txt\n");
  EXPECT_FALSE(load_ignore_file(latin1.path()).user);

  TempFolder fifo;  // must not wait for a writer
  zorv::testing::make_fifo(fifo / ".zorvignore");
  EXPECT_FALSE(load_ignore_file(fifo.path()).user);

  TempFolder empty;
  write_file(empty / ".zorvignore");
  IgnoreRules rules = load_ignore_file(empty.path());
  EXPECT_FALSE(is_ignored_path(rules, "a.txt", false));
  EXPECT_TRUE(is_ignored_path(rules, "Thumbs.db", false));
}

TEST(IgnoreRules, PassAlsoFindsMarkersInTheServerMirror) {
  TempFolder pair;
  write_file(pair / "local/CMakeLists.txt");
  IgnoreRules rules = load_ignore_file(pair.path());
  std::vector<std::string> asked;
  IgnorePassContext pass{pair.path(),
                         "/Remote/",
                         [&](std::string_view server_path) {
                           asked.emplace_back(server_path);
                           return server_path == "/Remote/web/package.json";
                         },
                         {}};

  // package.json exists only on the server: the pass ignores the folder, the local test not.
  EXPECT_TRUE(is_builtin_ignored_in_pass(rules, "web/build", true, pass));
  EXPECT_FALSE(is_ignored_path(rules, "web/build", true));
  std::vector<std::string> want = {"/Remote/web/build.gradle",    "/Remote/web/build.gradle.kts",
                                   "/Remote/web/settings.gradle", "/Remote/web/settings.gradle.kts",
                                   "/Remote/web/CMakeLists.txt",  "/Remote/web/package.json"};
  EXPECT_EQ(asked, want);

  // Each marker is looked up once a pass; a marker on disk needs no server look-up.
  asked.clear();
  EXPECT_TRUE(is_builtin_ignored_in_pass(rules, "web/build/out/x.js", false, pass));
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(is_builtin_ignored_in_pass(rules, "local/build", true, pass));
  EXPECT_EQ(asked.size(), 4u);  // the four markers before CMakeLists.txt, found on disk
  EXPECT_FALSE(is_builtin_ignored_in_pass(rules, "none/build", true, pass));
  EXPECT_EQ(asked.size(), 12u);  // and the eight markers of none/
  EXPECT_FALSE(is_builtin_ignored_in_pass(rules, "none/build", true, pass));
  EXPECT_EQ(asked.size(), 12u);
  EXPECT_EQ(pass.markers.at("web/package.json"), true);
  EXPECT_EQ(pass.markers.at("none/setup.py"), false);
}

// In a folder the pass keeps, asking about the item alone gives the full answer: its
// own name, its markers as a build folder, and the user's rules on the whole rel.
TEST(IgnoreRules, AnItemInAKeptFolderGetsTheFullAnswer) {
  TempFolder pair;
  write_file(pair / "app/CMakeLists.txt");
  write_file(pair / ".zorvignore", "*.log\ndocs/private\n");
  IgnoreRules rules = load_ignore_file(pair.path());
  IgnorePassContext pass{pair.path(), "/Remote", nullptr, {}};
  const std::pair<std::string_view, bool> cases[] = {
      {"app/main.cpp", false}, {"app/build", true},          {"app/Thumbs.db", false},
      {"app/x.log", false},    {"docs/private", true},       {"docs/private", false},
      {"docs/public", true},   {"a/b/c/node_modules", true}, {"a/b/c/d.txt", false}};
  for (const auto& [rel, is_dir] : cases) {
    EXPECT_EQ(is_builtin_ignored_in_kept_folder(rules, rel, is_dir, pass),
              is_builtin_ignored_in_pass(rules, rel, is_dir, pass))
        << rel;
  }
  EXPECT_TRUE(is_builtin_ignored_in_kept_folder(rules, "app/build", true, pass));
  EXPECT_TRUE(is_builtin_ignored_in_kept_folder(rules, "app/x.log", false, pass));
  EXPECT_FALSE(is_builtin_ignored_in_kept_folder(rules, "app/main.cpp", false, pass));
}

}  // namespace
}  // namespace zorv
