/*
 * Tests GitignoreMatcher in two ways: against hand-written tables of lines, rels and expected
 * answers, and against the answers of the git program itself. For the second, each pattern set
 * becomes the .gitignore of a new temporary repository, the same paths go to both sides, and git's
 * output is parsed into a map that the matcher's answers are compared with. That part runs a child
 * process and needs "git" to be found through PATH; without it the output is empty and the check
 * on the number of fields fails.
 */
#include "ignore/gitignore.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/test_files.h"

namespace zorv {
namespace {

// Only for lines that should be accepted: a refused one is reported as a test failure with its
// text, and the remaining lines are still added. Refused lines are tested by calling add_line
// directly.
GitignoreMatcher matcher_of(std::initializer_list<const char*> lines) {
  GitignoreMatcher m;
  for (const char* line : lines) EXPECT_TRUE(m.add_line(line)) << line;
  return m;
}

constexpr auto None = GitignoreMatch::None;
constexpr auto Ignore = GitignoreMatch::Ignore;
constexpr auto Whitelist = GitignoreMatch::Whitelist;

TEST(Gitignore, MatchesByGitignoreRules) {
  struct Case {
    // An initializer_list does not own its elements. The arrays behind these live as long as
    // `cases`, because they are written inside its own braces; a Case built elsewhere and returned
    // would point at dead storage.
    std::initializer_list<const char*> lines;
    const char* rel;
    bool is_dir;
    GitignoreMatch want;
  };
  const Case cases[] = {
      {{"*.log"}, "deep/down/a.log", false, Ignore},  // no "/": any depth
      {{"*.LOG"}, "a.log", false, None},              // case-sensitive
      {{"/a.log"}, "sub/a.log", false, None},         // anchored
      {{"doc/*.md"}, "x/doc/a.md", false, None},      // a "/" inside anchors too
      {{"doc/*.md"}, "doc/sub/a.md", false, None},    // "*" stops at "/"
      {{"build/"}, "build", false, None},             // folders only
      {{"build/"}, "x/build", true, Ignore},
      {{"build/"}, "build/x.txt", false, None},  // the rel itself, not its parents
      {{"*.o", "!keep.o"}, "keep.o", false, Whitelist},
      {{"!keep.o", "*.o"}, "keep.o", false, Ignore},  // the last matching line wins
      {{"**/foo"}, "foo", true, Ignore},
      {{"**/foo"}, "a/b/foo", false, Ignore},
      {{"a/**/b"}, "a/b", false, Ignore},
      {{"a/**/b"}, "a/x/y/b", false, Ignore},
      {{"a/**/b"}, "a/xb", false, None},
      {{"foo/**"}, "foo", true, None},
      {{"foo/**"}, "foo/x/y", false, Ignore},
      {{"a**"}, "ab/c", false, None},  // "**" inside a name is "*"
      {{"a**"}, "x/abc", false, Ignore},
      {{"[a-c]?[!0-9]"}, "bxy", false, Ignore},
      {{"[a-c]?[!0-9]"}, "bx1", false, None},
      {{"[[:digit:][:upper:]]x"}, "Qx", false, Ignore},
      {{"[]]x"}, "]x", false, Ignore},
      {{"a[/]b"}, "a/b", false, None},  // a class never takes "/"
      {{"\\#hash", "\\!bang"}, "!bang", false, Ignore},
      {{"lit\\*"}, "litx", false, None},
      {{"abc   "}, "abc", false, Ignore},                // trailing blanks dropped
      {{"abc\\ "}, "abc ", false, Ignore},               // unless escaped
      {{"caf?.txt"}, "caf\xc3\xa9.txt", false, Ignore},  // "?" is one character
      {{"# note", "", "!"}, "# note", false, None},
  };
  for (const Case& c : cases) {
    GitignoreMatcher m = matcher_of(c.lines);
    // The message shows only the first line of the set, so a failure in a set of several lines is
    // best found by its rel.
    EXPECT_EQ(m.match(c.rel, c.is_dir), c.want) << *c.lines.begin() << " vs " << c.rel;
  }
}

TEST(Gitignore, RefusesBadLinesAndKeepsTheOthers) {
  GitignoreMatcher m;
  // The last string is built with an explicit length, since a plain literal would end at its NUL
  // and arrive as a valid "a".
  for (std::string bad : {std::string("[abc"), std::string("x\\"), std::string("[[:nope:]]"),
                          std::string("a\0b", 3)}) {
    EXPECT_FALSE(m.add_line(bad)) << bad;
  }
  // A refused line must leave nothing behind, and the matcher must still accept and apply a good
  // line afterwards.
  EXPECT_EQ(m.size(), 0u);
  ASSERT_TRUE(m.add_line("*.tmp"));
  EXPECT_EQ(m.match("a.tmp", false), Ignore);
  EXPECT_EQ(m.match("[abc", false), None);
}

TEST(Gitignore, StaysFastOnManyStars) {
  // The name holds no "b", so the match must fail, and a matcher that tried each way of spreading
  // the stars over 200 letters would practically never end. No time limit is checked: a slow
  // matcher shows up as a test that hangs.
  GitignoreMatcher m = matcher_of({"*a*a*a*a*a*a*a*a*a*a*b"});
  EXPECT_EQ(m.match(std::string(200, 'a'), false), None);
}

// --- comparison with git itself ---

// Runs argv in `cwd` with extra environment variables and `input` on its standard
// input; returns its standard output.
std::string run(const std::vector<std::string>& argv, const std::string& cwd,
                const std::map<std::string, std::string>& env, const std::string& input = {}) {
  // The input goes through a file instead of a second pipe, so the parent never blocks writing
  // input while the child blocks writing output. The folder must outlive the child, which holds
  // because waitpid comes before the return.
  zorv::testing::TempFolder scratch;
  zorv::testing::write_file(scratch / "stdin", input);
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int in = open((scratch / "stdin").c_str(), O_RDONLY);
    dup2(in, 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(fds[0]);
    // _exit ends the child without running the exit handlers or flushing the stream buffers it
    // copied from the test process, which would otherwise print their contents twice.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // The variables are added to the inherited environment and replace those of the same name;
    // PATH therefore still reaches the child.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer. The other pointers refer to the
    // strings in `argv`, which stay unchanged until the call.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent has to close its copy of the write end before reading: while it is open, read never
  // reports the end of the output and the loop below would wait for ever.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child. The status is not judged, as git check-ignore also exits with a non-zero code
  // when no path is ignored; callers look at the output instead.
  waitpid(pid, &status, 0);
  return out;
}

TEST(Gitignore, AgreesWithGitCheckIgnore) {
  // Folders end with "/" here; they are made on disk, since git takes folder-ness from it.
  const std::vector<std::string> paths = {"build/",
                                          "build/out.o",
                                          "build.txt",
                                          "sub/",
                                          "sub/build/",
                                          "sub/x.log",
                                          "a.log",
                                          "A.LOG",
                                          "a/",
                                          "a/b/",
                                          "a/b/c/",
                                          "a/b/c/d.txt",
                                          "a/x/",
                                          "a/x/b/",
                                          "a/x/b/file",
                                          "a/xb",
                                          "doc/",
                                          "doc/readme.md",
                                          "doc/api/",
                                          "doc/api/index.md",
                                          "foo/",
                                          "foo/bar",
                                          "x/",
                                          "x/foo/",
                                          "x/foo/bar.c",
                                          "x/foo.c",
                                          "foo.c",
                                          "ab",
                                          "abc",
                                          "a]b",
                                          "lit*",
                                          "litx",
                                          "#hash",
                                          "!bang",
                                          "space ",
                                          "d1",
                                          "dA",
                                          "d-",
                                          "file.o",
                                          "x/file.o",
                                          "deep/er/file.o",
                                          "keep.o",
                                          "q/",
                                          "q/r/",
                                          "q/r/s"};
  const std::vector<std::vector<std::string>> pattern_sets = {
      {"*.log"},
      {"*.LOG"},
      {"/build"},
      {"build/"},
      {"build"},
      {"a/b"},
      {"/a/b/"},
      {"a/**/b"},
      {"**/foo"},
      {"foo/**"},
      {"doc/*.md"},
      {"doc/**/*.md"},
      {"*.o", "!x/file.o"},
      {"!*.o", "*.o"},
      {"*.o", "!file.o", "deep/**/file.o"},
      {"[ab]*"},
      {"[!a]*.c"},
      {"d[0-9]", "d[[:upper:]]"},
      {"d[-]", "[]]b", "a[]]b"},
      {"\\#hash", "\\!bang", "#hash"},
      {"space\\ "},
      {"space "},
      {"lit\\*"},
      {"lit*"},
      {"a?c", "?b"},
      {"**"},
      {"*", "!*/"},
      {"*/b"},
      {"a/*/b"},
      {"x/foo*"},
      {"a**", "q/**/"},
      {"**/r/s", "!q/r"},
      {"doc/", "!doc/"},
      {"# comment", "", "   ", "abc   "},
      {"[a-", "ab"},  // the first line is refused by us and matches nothing in git
  };

  // An empty home and no system configuration keep the settings of the machine's user from
  // changing git's answers.
  zorv::testing::TempFolder home;
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"GIT_CONFIG_NOSYSTEM", "1"}};
  for (const auto& lines : pattern_sets) {
    zorv::testing::TempFolder repo;
    run({"git", "init", "-q"}, repo.path(), env);
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    zorv::testing::write_file(repo / ".gitignore", text);
    // Case sensitivity is forced because git init may turn it off to suit the file system. "-v"
    // with "-n" makes git report the paths that match nothing too, so there is one record for each
    // path, and "-z" keeps odd names unquoted.
    std::vector<std::string> argv = {"git",
                                     "-c",
                                     "core.ignorecase=false",
                                     "-c",
                                     "core.excludesFile=/dev/null",
                                     "check-ignore",
                                     "--no-index",
                                     "-v",
                                     "-n",
                                     "-z",
                                     "--stdin"};
    std::string input;
    for (std::string p : paths) {
      if (p.ends_with('/')) {
        std::filesystem::create_directories(repo / p);
        // Neither git nor the matcher is given the trailing "/": git learns from the disk that
        // this is a folder, the matcher from its is_dir argument.
        p.pop_back();
      } else {
        zorv::testing::write_file(repo / p);
      }
      input += p + '\0';
    }
    // -z output: source, line number, pattern, path, each ended by NUL.
    std::string out = run(argv, repo.path(), env, input);
    std::vector<std::string> fields;
    // Empty fields must be kept, because a path without a match has an empty source, line number
    // and pattern. For example, three NULs, "ab" and a NUL give the four fields "", "", "" and
    // "ab".
    for (size_t start = 0, nul; (nul = out.find('\0', start)) != std::string::npos;
         start = nul + 1) {
      fields.push_back(out.substr(start, nul - start));
    }
    // Stops the test before the loop below indexes in steps of four, and also catches a git that
    // could not be run.
    ASSERT_EQ(fields.size(), 4 * paths.size()) << "git check-ignore gave: " << out;
    std::map<std::string, GitignoreMatch> git;
    for (size_t i = 0; i < fields.size(); i += 4) {
      const std::string& pattern = fields[i + 2];
      // An empty source means that no line matched. The pattern comes back as it was written, so
      // the escaped "\!bang" starts with a backslash and counts as Ignore, not as a "!" line.
      git[fields[i + 3]] = fields[i].empty() ? None : pattern.starts_with('!') ? Whitelist : Ignore;
    }

    GitignoreMatcher m;
    // The result is dropped on purpose: in the set with "[a-" that line is refused and "ab" alone
    // is left to compare.
    for (const std::string& l : lines) (void)m.add_line(l);
    size_t compared = 0;
    for (std::string p : paths) {
      bool is_dir = p.ends_with('/');
      if (is_dir) p.pop_back();
      // git answers for a path under an ignored folder with the folder's line; the
      // matcher is asked about the rel alone, so such paths are not compared.
      bool ancestor_ignored = false;
      // Walks the folders above the path from the top: "a/x/b/file" looks up "a", "a/x" and
      // "a/x/b". A folder that is not in `paths`, such as "deep", is created in the map as None,
      // so "deep/er/file.o" is compared with every set.
      for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        ancestor_ignored = ancestor_ignored || git[p.substr(0, slash)] == Ignore;
      }
      if (ancestor_ignored) continue;
      ++compared;
      EXPECT_EQ(m.match(p, is_dir), git[p])
          << "lines " << ::testing::PrintToString(lines) << " path " << p;
    }
    // Guards against a set for which each path was skipped, which would pass without having tested
    // anything.
    EXPECT_GT(compared, 0u);
  }
}

}  // namespace
}  // namespace zorv
