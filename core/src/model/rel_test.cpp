/*
 * Pins down the path and name rules with plain text cases; no test creates or reads a file, so the
 * folders named here need not exist. Conversions are checked in both directions, with special
 * attention to near misses such as a sibling folder that shares a prefix or differs in letter
 * case. The tests for safe rels and for local paths belong together, since the two functions treat
 * empty pieces differently.
 */
#include "model/rel.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(Rel, ParentAndName) {
  EXPECT_EQ(parent_rel("a/b/c"), "a/b");
  EXPECT_EQ(parent_rel("c"), "");
  EXPECT_EQ(name_of_rel("a/b/c"), "c");
  EXPECT_EQ(name_of_rel("c"), "c");
  EXPECT_EQ(name_of_rel(""), "");
  EXPECT_EQ(join_rel("", "x"), "x");
  EXPECT_EQ(join_rel("a", "x"), "a/x");
}

TEST(Rel, Subtree) {
  EXPECT_TRUE(rel_in_subtree("anything", ""));
  EXPECT_TRUE(rel_in_subtree("a/b", "a/b"));
  EXPECT_TRUE(rel_in_subtree("a/b/c", "a/b"));
  // "a/bc" shares the text "a/b" but not the component, so a bare prefix test would wrongly accept
  // it.
  EXPECT_FALSE(rel_in_subtree("a/bc", "a/b"));
  EXPECT_FALSE(rel_in_subtree("a", "a/b"));
}

TEST(Rel, RemotePathOf) {
  struct Case {
    const char *folder, *rel, *path;
  };
  // Each element names its type so that the loop can deduce the list. "/" and "" stand for the
  // same server root, and a trailing slash on the folder must not be doubled.
  for (const Case& c : {Case{"/Docs/", "a/b", "/Docs/a/b"}, Case{"/", "", "/"},
                        Case{"/", "a", "/a"}, Case{"/Docs", "", "/Docs"}, Case{"", "a", "/a"}}) {
    EXPECT_EQ(remote_path_of(c.folder, c.rel), c.path) << c.folder << " " << c.rel;
  }
}

TEST(Rel, RelOfRemotePath) {
  struct Case {
    const char *folder, *path;
    // An unset value means the path lies outside the folder, whereas an empty string means it is
    // the folder itself; the table needs both.
    std::optional<std::string> rel;
  };
  const Case cases[] = {
      {"/", "//x", "x"},
      {"/Docs/", "/Docs", ""},
      {"/Docs", "/Doc", std::nullopt},
      {"/Docs", "/Docs/a", "a"},
      {"/Docs", "/Docsx/a", std::nullopt},
      {"/Docs", "/docs/a", std::nullopt},
      {"/Docs", "/Docs/", ""},
      {"/Docs", "/Docs/../../x/a", "../../x/a"},  // kept as it comes; is_safe_rel refuses it
  };
  for (const Case& c : cases) EXPECT_EQ(rel_of_remote_path(c.folder, c.path), c.rel) << c.path;
}

TEST(Rel, SafeRels) {
  // Dots are refused only as a whole piece, so "..a" and "b.." pass, and a backslash is an
  // ordinary character here.
  for (std::string ok : {"", "a", "a/b", "a b/.c", "..a/b..", "a\\b"}) {
    EXPECT_TRUE(is_safe_rel(ok)) << ok;
  }
  // The list type is written out because C strings and a std::string are mixed, which leaves
  // nothing to deduce. The NUL case passes its length, or it would shrink to "a".
  for (std::string bad : std::initializer_list<std::string>{
           "..", "../x", "a/../../x", ".", "a/./b", "/a", "a/", "a//b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_safe_rel(bad)) << bad;
  }
}

TEST(Rel, LocalPath) {
  std::filesystem::path root = "/home/u/Docs";
  EXPECT_EQ(local_path(root, ""), root);
  EXPECT_EQ(local_path(root, "a/b"), root / "a" / "b");
  // `is_safe_rel` refuses both "a//b" and "a/b/", but here empty pieces are merely skipped.
  EXPECT_EQ(local_path(root, "a//b"), local_path(root, "a/b"));
  EXPECT_EQ(local_path(root, "a/b/"), local_path(root, "a/b"));
  for (std::string bad :
       std::initializer_list<std::string>{"..", "a/../../etc", "./a", std::string("a\0b", 3)}) {
    EXPECT_FALSE(local_path(root, bad)) << bad;
  }
}

TEST(Rel, RelOfLocalPath) {
  std::filesystem::path root = "/home/u/Docs";
  EXPECT_EQ(rel_of_local_path(root, "/home/u/Docs"), "");
  EXPECT_EQ(rel_of_local_path(root, "/home/u/Docs/a/b.txt"), "a/b.txt");
  EXPECT_EQ(rel_of_local_path(root, "/home//u/./Docs/a"), "a");
  EXPECT_EQ(rel_of_local_path("/home/u/Docs/", "/home/u/Docs/a"), "a");
  // The ".." survives because nothing is resolved, so a rel obtained this way is not necessarily
  // one that `local_path` accepts.
  EXPECT_EQ(rel_of_local_path(root, "/home/u/Docs/../x"), "../x");
  EXPECT_EQ(rel_of_local_path(root, "/home/u/docs/a"), std::nullopt);
  EXPECT_EQ(rel_of_local_path(root, "/home/u/Docs2/a"), std::nullopt);
  EXPECT_EQ(rel_of_local_path(root, "/other/a"), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8, so there is no rel even though the path is under the
  // folder.
  EXPECT_EQ(rel_of_local_path(root, "/home/u/Docs/\xff"), std::nullopt);
}

TEST(Rel, WindowsNameProblem) {
  const char* chars = "contains characters Windows doesn't allow";
  const char* end = "ends with a space or a dot, which Windows doesn't allow";
  const char* reserved = "is a name Windows reserves";
  struct Case {
    std::string name;
    std::optional<std::string> problem;
  };
  // Several names break two rules and fix which one is reported: "con." is reserved too, but its
  // final dot is found first. "COM0", "CONSOLE" and "con x" show that only an exact stem is
  // reserved.
  const Case cases[] = {
      {"", "not a valid name"},
      {".", "not a valid name"},
      {"..", "not a valid name"},
      {"a:b.", chars},
      {"a\x1f", chars},
      {"a|b", chars},
      {"a\\b", chars},
      {"q?", chars},
      {"con.", end},
      {"a ", end},
      {"con.txt", reserved},
      {"Aux", reserved},
      {"lpt9.tar.gz", reserved},
      {"NUL", reserved},
      {"COM0", std::nullopt},
      {"CONSOLE", std::nullopt},
      {"con x", std::nullopt},
      {"a/b", std::nullopt},
      {"del\x7f", std::nullopt},
      {"h\xc3\xa9llo", std::nullopt},
  };
  // Comparing optionals covers both outcomes at once: the exact wording, or no problem at all.
  for (const Case& c : cases) EXPECT_EQ(windows_name_problem(c.name), c.problem) << c.name;
}

}  // namespace
}  // namespace zorv
