/*
 * Checks crash reporting from two sides. The text builders and thread names are tested inside the
 * test process, while real failures happen in a child, since most of them end the process they
 * occur in. run_probe starts that child on a given folder, waits for it and returns its status and
 * output; the tests then read the crash.log and app.log left in the folder. blocks_of cuts
 * crash.log into blocks and turns leftover text into an extra one, so a check on the number of
 * blocks also catches malformed output.
 */
#include "main/crash.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_server.h"
#include "platform/test_files.h"

// POSIX leaves this declaration to the program; passing it to posix_spawn gives the probe the
// test's own environment.
extern char** environ;

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using zorv::testing::read_file;
using zorv::testing::TempDir;

struct ProbeRun {
  int status = 0;  // as waitpid gives it
  std::string out;
  std::string err;
};

// Runs the crash probe in `dir` and waits for it.
ProbeRun run_probe(const fs::path& dir, const std::string& mode, const std::string& message) {
  // Output goes to files, not pipes, so the parent can wait first and read later without a full
  // pipe blocking the probe.
  const fs::path out = dir / "probe.out";
  const fs::path err = dir / "probe.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The redirections apply in the child alone. O_TRUNC makes a second run in the same folder
  // replace this output, while crash.log keeps growing.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {ZORV_CRASH_PROBE, dir.string(), mode, message};
  // posix_spawn takes mutable pointers ended by a null one. They point into the strings of `args`,
  // which must stay unchanged until the spawn returns. The program's path is the first argument,
  // so the probe counts four.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, ZORV_CRASH_PROBE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("can't start the crash probe");
  ProbeRun run;
  // Blocks until the probe has ended, so both files are complete when they are read below.
  waitpid(pid, &run.status, 0);
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

TEST(CrashTextTest, DescriptionAndBlock) {
  const PanicInfo with{"src/x.cpp", 12, 5, "the index is out of range"};
  const PanicInfo without{"src/x.cpp", 12, 5, std::nullopt};
  EXPECT_EQ(panic_description(with), "panicked at src/x.cpp:12:5:\nthe index is out of range");
  EXPECT_EQ(panic_description(without), "panicked at src/x.cpp:12:5:");
  // The backtrace comes without a final line feed and the block adds two, which is the "\n\n" that
  // blocks_of looks for as the end of a block.
  EXPECT_EQ(
      crash_block(1700000000, "zorv-sync-engine", panic_description(without), "   0: f\n   1: g"),
      "Zorv Sync 0.11.1 panicked (unix time 1700000000) on thread 'zorv-sync-engine': "
      "panicked at src/x.cpp:12:5:\n   0: f\n   1: g\n\n");
}

TEST(ThreadNameTest, MainNamedAndUnnamed) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string unnamed;
  // The join comes before the read of `unnamed`, so the thread's write is finished and visible
  // here.
  std::thread([&] { unnamed = current_thread_name(); }).join();
  EXPECT_EQ(unnamed, "unnamed");
  std::string named;
  char os_name[32] = {};
  start_thread("zorv-sync-engine-long-name", [&] {
    named = current_thread_name();
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
  }).join();
  EXPECT_EQ(named, "zorv-sync-engine-long-name");      // the program keeps the whole name
  EXPECT_EQ(std::string(os_name), "zorv-sync-engin");  // the system keeps 15 bytes
}

// The blocks of crash.log: each a header line (with the message on its own line), the
// backtrace, an empty line.
struct Block {
  std::string header;  // up to the end of the description
  std::string backtrace;
};

// The caller passes the expected message because nothing in the text separates a message line from
// the first backtrace line. An empty text gives no blocks.
std::vector<Block> blocks_of(const std::string& text, const std::string& message) {
  std::vector<Block> out;
  const std::regex head(
      R"(Zorv Sync 0\.11\.1 panicked \(unix time \d+\) on thread '[^']+': panicked at [^\n]+:\d+:\d+:\n)");
  size_t at = 0;
  while (at < text.size()) {
    std::smatch m;
    const std::string rest = text.substr(at);
    // match_continuous ties the match to the start of `rest`. Without it, junk before a header
    // would be skipped unnoticed.
    if (!std::regex_search(rest, m, head, std::regex_constants::match_continuous)) break;
    size_t pos = static_cast<size_t>(m.length());
    std::string header = m.str();
    // Comparing the line feed too means that a message that is merely the start of a longer line
    // does not count. On a mismatch the line stays in the backtrace and the header lacks it.
    if (rest.compare(pos, message.size() + 1, message + "\n") == 0) {
      header += message + "\n";
      pos += message.size() + 1;
    }
    const size_t end = rest.find("\n\n", pos);
    if (end == std::string::npos) break;
    out.push_back({header, rest.substr(pos, end - pos)});
    // `end` counts from `at`, and the 2 steps over the line feed that ends the backtrace and the
    // empty line.
    at += end + 2;
  }
  // A clean parse stops exactly at the end of the text; whatever stopped it earlier is kept here
  // for the failure message.
  if (at != text.size()) out.push_back({"unparsed rest: " + text.substr(at), ""});
  return out;
}

TEST(CrashHookTest, AFailureEndsItsThreadAndOnTheMainThreadTheProcess) {
  struct Case {
    std::string mode;
    std::string thread;
    std::string message;  // as the block shows it
    bool goes_on;
    int exit_code;      // when it ends by exit
    int signal;         // when it ends by a signal
    std::string frame;  // a frame the backtrace must hold
  };
  // In the throw-thread case the exception has left the thread's body before it is reported, so
  // the expected frame is the capture itself. In the terminate case nothing catches it, and main
  // is still on the stack.
  const Case cases[] = {
      {"main", "main", "the main thread broke", false, 101, 0, "zorv::app::fatal("},
      {"thread", "zorv-sync-engine", "the engine broke", true, 0, 0, "zorv::app::fatal("},
      {"throw-thread", "zorv-sync-engine", "thrown on the engine", true, 0, 0, "capture_backtrace"},
      {"terminate", "main", "an exception was not caught: escaped main", false, 0, SIGABRT,
       "(main+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    // The terminate report puts its own words before the exception's text, so the probe gets the
    // bare text while the block is compared with the longer one.
    const std::string arg = c.mode == "terminate" ? "escaped main" : c.message;
    const ProbeRun run = run_probe(dir.path(), c.mode, arg);
    if (c.signal != 0) {
      // An assertion, because WTERMSIG means something only for a process that a signal ended; the
      // same holds for WEXITSTATUS below.
      ASSERT_TRUE(WIFSIGNALED(run.status));
      EXPECT_EQ(WTERMSIG(run.status), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(run.status));
      EXPECT_EQ(WEXITSTATUS(run.status), c.exit_code);
    }
    EXPECT_EQ(run.out, c.goes_on ? "went on\n" : "");
    const std::string crash = read_file(dir.path() / "crash.log");
    const std::vector<Block> blocks = blocks_of(crash, c.message);
    // Must stop the test on failure, since blocks[0] is used next. For terminate, a count of one
    // also shows that the closing SIGABRT added no block.
    ASSERT_EQ(blocks.size(), 1u) << crash;
    EXPECT_NE(blocks[0].header.find("on thread '" + c.thread + "': panicked at "),
              std::string::npos)
        << blocks[0].header;
    EXPECT_TRUE(blocks[0].header.ends_with(":\n" + c.message + "\n")) << blocks[0].header;
    EXPECT_NE(blocks[0].backtrace.find(c.frame), std::string::npos) << blocks[0].backtrace;
    // The log line, and the previous hook's report on standard error.
    const std::string log = read_file(dir.path() / "app.log");
    EXPECT_NE(log.find("Z ERROR panic on thread '" + c.thread + "': panicked at "),
              std::string::npos)
        << log;
    EXPECT_NE(run.err.find("thread '" + c.thread + "' panicked at "), std::string::npos) << run.err;
  }
}

// A fatal signal, raised or met, leaves one block and still ends the process by that
// signal; the thread's name is the one the program gave it.
TEST(CrashHookTest, AFatalSignalWritesTheBlockAndEndsTheProcessByIt) {
  struct Case {
    std::string mode;
    int signal;
    std::string thread;
    std::string word;
  };
  // The last case meets a real fault in the probe instead of raising the signal, and the probe
  // does not use the number passed to it.
  const Case cases[] = {
      {"signal", SIGSEGV, "main", "SIGSEGV"},
      {"signal", SIGBUS, "main", "SIGBUS"},
      {"signal", SIGFPE, "main", "SIGFPE"},
      {"signal", SIGILL, "main", "SIGILL"},
      {"signal", SIGABRT, "main", "SIGABRT"},
      {"signal-thread", SIGSEGV, "tray-icon", "SIGSEGV"},
      {"null-write", SIGSEGV, "tray-icon", "SIGSEGV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.word);
    TempDir dir;
    const ProbeRun run = run_probe(dir.path(), c.mode, std::to_string(c.signal));
    // A handler that returned without raising the signal again would let the probe reach a normal
    // exit, which fails here.
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.err;
    EXPECT_EQ(WTERMSIG(run.status), c.signal);
    const std::string crash = read_file(dir.path() / "crash.log");
    const std::regex block(
        R"(Zorv Sync 0\.11\.1 panicked \(unix time \d+\) on thread '([^']+)': fatal signal )" +
        c.word + R"( \([a-z ]+\)\n( +\d+: [^\n]+\n){2,}\n)");
    std::smatch m;
    // regex_match must cover the whole file, so this also proves that there is a single block,
    // with at least two numbered frames and the closing empty line.
    ASSERT_TRUE(std::regex_match(crash, m, block)) << crash;
    EXPECT_EQ(m[1].str(), c.thread);
  }
}

TEST(CrashHookTest, TwoFailingRunsLeaveTwoBlocksTheEarlierFirst) {
  TempDir dir;
  run_probe(dir.path(), "main", "first failure");
  run_probe(dir.path(), "thread", "second failure");
  const std::string crash = read_file(dir.path() / "crash.log");
  const size_t first = crash.find("first failure\n");
  const size_t second = crash.find("second failure\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // A header stands before its message, so the first "Zorv Sync" found after the first message
  // starts the second block. Cutting there gives blocks_of one message for each part.
  EXPECT_EQ(blocks_of(crash.substr(0, crash.find("Zorv Sync", first)), "first failure").size(), 1u);
  EXPECT_EQ(blocks_of(crash.substr(crash.find("Zorv Sync", first)), "second failure").size(), 1u);
  EXPECT_TRUE(crash.ends_with("\n\n"));
}

}  // namespace
}  // namespace zorv::app
