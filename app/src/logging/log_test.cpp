/*
 * Tests the filter, the line form, the log file and its rotation. The filter and line tests call
 * pure functions with tables of cases. The LogFileTest cases run init_logging on a temporary
 * folder, log through the real loggers and read the file back. Loggers and sink are shared by the
 * whole process and outlast a test, so each of these cases calls init_logging before it logs, and
 * two of them end by moving the loggers to another folder. RotateLogTest needs no logger, as
 * rotate_log works on the folder alone.
 */
#include "logging/log.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "harness/test_server.h"
#include "platform/test_files.h"

namespace zorv::logging {
namespace {

namespace fs = std::filesystem;
using zorv::testing::read_file;
using zorv::testing::TempDir;

// getline drops the line feeds, and a final one adds no empty entry, so the count equals the
// number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// The padding belongs to the level group, so " INFO" matches with its leading space, after the
// space that ends the time.
const std::regex kLine(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) .*$)");

TEST(LogFilterTest, LevelsByTargetSegment) {
  struct Case {
    std::optional<std::string> value;
    std::string target;
    LogLevel level;
  };
  // The byte 0xff never occurs in UTF-8. Without it the value would parse and give Warn, so the
  // Info expected below shows that the whole value was dropped.
  const std::string bad_utf8 = "zorv_sync_app=warn\xff";
  // Most of the discarded values contain a valid directive for Warn while the standard filter
  // gives Info, so a parser that kept the valid half would fail here.
  const Case cases[] = {
      // The standard filter: the program's own modules at INFO, nothing else.
      {std::nullopt, "zorv_sync_app", LogLevel::Info},
      {std::nullopt, "zorv_sync_app::supervisor", LogLevel::Info},
      {std::nullopt, "zorv_sync_core::engine", LogLevel::Info},
      {std::nullopt, "zorv_sync_application", LogLevel::Off},  // a segment, not a prefix
      {std::nullopt, "hyper", LogLevel::Off},
      {"zorv_sync_app=warn", "zorv_sync_app::tray", LogLevel::Warn},
      {"zorv_sync_app=warn", "zorv_sync_core::engine", LogLevel::Off},
      {"zorv_sync_app=warn,zorv_sync_app::supervisor=debug", "zorv_sync_app::supervisor",
       LogLevel::Debug},
      {"zorv_sync_app::supervisor=debug,zorv_sync_app=warn", "zorv_sync_app::supervisor",
       LogLevel::Debug},  // the most specific wins, in any order
      {"zorv_sync_app=warn,zorv_sync_app::supervisor=debug", "zorv_sync_app::tray", LogLevel::Warn},
      {"DEBUG", "some_library::module", LogLevel::Debug},
      {"info,zorv_sync_core=error", "zorv_sync_core::engine", LogLevel::Error},
      {"info,zorv_sync_core=error", "libfoo", LogLevel::Info},
      {" zorv_sync_app = Warn ", "zorv_sync_app", LogLevel::Warn},
      {"zorv_sync_app=off", "zorv_sync_app", LogLevel::Off},
      // One directive that does not parse: the whole value is discarded.
      {"zorv_sync_app=warn,zorv_sync_core=loud", "zorv_sync_app", LogLevel::Info},
      {"zorv_sync_app=warn,zorv_sync_app:supervisor=info", "zorv_sync_app", LogLevel::Info},
      {"zorv_sync_app=warn,zorv_sync_app", "zorv_sync_app", LogLevel::Info},
      {"zorv_sync_app=warn,=info", "zorv_sync_app", LogLevel::Info},
      {"zorv_sync_app::=warn", "zorv_sync_app", LogLevel::Info},
      {"", "zorv_sync_app", LogLevel::Info},
      {",,", "zorv_sync_core::engine", LogLevel::Info},
      {bad_utf8, "zorv_sync_app", LogLevel::Info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogFilter::from_variable(c.value).level_for(c.target), c.level)
        << (c.value ? *c.value : "(unset)") << " / " << c.target;
  }
}

TEST(LogLineTest, ExactForm) {
  using namespace std::chrono;
  const system_clock::time_point at =
      system_clock::time_point(seconds(1714564800)) + microseconds(123456);  // 2024-05-01 12:00
  struct Case {
    spdlog::level::level_enum level;
    std::string text;
    std::string line;
  };
  // Critical is expected to print as ERROR, and a line feed inside the text to stay as it is.
  const Case cases[] = {
      {spdlog::level::info, "hello", "2024-05-01T12:00:00.123456Z  INFO hello\n"},
      {spdlog::level::warn, "w", "2024-05-01T12:00:00.123456Z  WARN w\n"},
      {spdlog::level::err, "e", "2024-05-01T12:00:00.123456Z ERROR e\n"},
      {spdlog::level::critical, "c", "2024-05-01T12:00:00.123456Z ERROR c\n"},
      {spdlog::level::debug, "d", "2024-05-01T12:00:00.123456Z DEBUG d\n"},
      {spdlog::level::trace, "t", "2024-05-01T12:00:00.123456Z TRACE t\n"},
      {spdlog::level::info, "two\nlines", "2024-05-01T12:00:00.123456Z  INFO two\nlines\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_line(at, c.level, c.text), c.line);
  // Seven microseconds after the epoch must print as .000007, which checks the zero padding of the
  // fraction.
  EXPECT_EQ(format_log_line(system_clock::time_point(microseconds(7)), spdlog::level::info, "x"),
            "1970-01-01T00:00:00.000007Z  INFO x\n");
}

class LogFileTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a filter set by one test does not reach the next.
  void TearDown() override { ::unsetenv("ZORV_SYNC_LOG"); }
  TempDir dir_;
};

TEST_F(LogFileTest, OneBadDirectiveStillLetsInfoOfBothModulesThrough) {
  ::setenv("ZORV_SYNC_LOG", "zorv_sync_app=warn,zorv_sync_core=loudly", 1);
  init_logging(dir_.path());
  logger(kSupervisorTarget).info("supervisor info");
  // This lookup goes past logger() and finds something only because init_logging registers the
  // engine's target up front.
  spdlog::get(kEngineTarget)->info("engine info");  // how the engine finds its logger
  logger(kSecretTarget).debug("not at debug");
  // Dropped even at error level: the standard filter has no bare level, so a target outside its
  // two modules is off.
  logger("some_library").error("not another target");
  const std::vector<std::string> lines = lines_of(read_file(dir_.path() / "app.log"));
  ASSERT_EQ(lines.size(), 2u);
  // The first of the two spaces separates time and level; the second is the padding of " INFO".
  EXPECT_TRUE(lines[0].ends_with("  INFO supervisor info")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  INFO engine info")) << lines[1];
  for (const std::string& l : lines) {
    EXPECT_TRUE(std::regex_match(l, kLine)) << l;
    EXPECT_EQ(l.find("zorv_sync"), std::string::npos) << l;
  }
}

TEST_F(LogFileTest, ABareLevelLogsEveryTargetAndNoColourEvenOnATerminalRequest) {
  ::setenv("ZORV_SYNC_LOG", "debug", 1);
  ::setenv("CLICOLOR_FORCE", "1", 1);
  init_logging(dir_.path());
  // This target is not among those set up by init_logging; its logger is made on this first
  // request and takes the bare level then.
  logger("some_library::io").debug("library debug");
  logger(kAppTarget).warn("app warn");
  logger(kAppTarget).trace("not at trace");
  ::unsetenv("CLICOLOR_FORCE");
  const std::string text = read_file(dir_.path() / "app.log");
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_TRUE(lines[0].ends_with("Z DEBUG library debug"));
  EXPECT_TRUE(lines[1].ends_with("Z  WARN app warn"));
  // 0x1b is the escape character that starts a terminal colour sequence.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(LogFileTest, LinesOfManyThreadsNeverInterleaveAndTheFileIsAppended) {
  { std::ofstream(dir_.path() / "app.log") << "an earlier line\n"; }
  init_logging(dir_.path());
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run; filler can be a reference
    // because it outlives the joins.
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < 200; ++i) logger(kAppTarget).info("t{} i{} {}", t, i, filler);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> lines = lines_of(read_file(dir_.path() / "app.log"));
  // The line written beforehand plus 8 threads with 200 lines each makes 1601; opening the file
  // without appending would lose the first.
  ASSERT_EQ(lines.size(), 1u + 8 * 200);
  EXPECT_EQ(lines[0], "an earlier line");
  for (size_t i = 1; i < lines.size(); ++i) {
    // The pattern checks the start of a line and the filler its end, so a line cut into by another
    // thread fails one of the two.
    ASSERT_TRUE(std::regex_match(lines[i], kLine)) << lines[i];
    ASSERT_TRUE(lines[i].ends_with(filler)) << lines[i];
  }
}

// A program that runs for weeks: the running copy rotates app.log whenever a line takes
// it past 5 MiB; a copy that only hands over never does.
TEST_F(LogFileTest, TheRunningCopyRotatesAppLogWhileItRuns) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "the running copy" : "a copy that hands over");
    TempDir dir;
    {
      std::ofstream pad(dir.path() / "app.log");
      pad << std::string(kLogRotateBytes - 100, 'x') << "\n";
    }
    { std::ofstream(dir.path() / "app.log.1") << "older generation"; }
    init_logging(dir.path(), LogFilter::from_variable(std::nullopt));
    // Has to come after init_logging, because it marks the sink made there.
    if (running) keep_log_rotated();
    const std::string filler(200, 'y');
    for (int i = 0; i < 3; ++i) logger(kAppTarget).info("line {} {}", i, filler);
    const std::string now = read_file(dir.path() / "app.log");
    const std::string old = read_file(dir.path() / "app.log.1");
    if (running) {
      // The first line passed the size: it ends the old file, the next ones start anew.
      EXPECT_TRUE(old.ends_with("line 0 " + filler + "\n")) << old.substr(old.size() - 300);
      const std::vector<std::string> lines = lines_of(now);
      ASSERT_EQ(lines.size(), 2u) << now;
      EXPECT_TRUE(lines[0].ends_with("line 1 " + filler));
      // The padded file was created by the test itself, so the mode checked here is that of the
      // new app.log opened during rotation.
      EXPECT_EQ(fs::status(dir.path() / "app.log").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    } else {
      // Without keep_log_rotated the three lines bring app.log to 5,243,507 bytes, and the earlier
      // app.log.1 stays untouched.
      EXPECT_EQ(old, "older generation");
      EXPECT_GT(now.size(), kLogRotateBytes);
    }
  }
  // The sink still refers to the folder of the last pass, whose TempDir is gone; this moves the
  // loggers off it.
  init_logging(dir_.path());
}

TEST_F(LogFileTest, WithoutAnAppLogTheLinesGoToStandardOutput) {
  // A regular file in place of the state folder makes opening app.log below it fail, whatever
  // rights the test runs with.
  const fs::path not_a_folder = dir_.path() / "file";
  { std::ofstream(not_a_folder) << "x"; }
  const fs::path out = dir_.path() / "stdout.txt";
  // Empties the buffer first, so that earlier test output does not end up in the captured file.
  std::fflush(stdout);
  // Keeps the real standard output open under another descriptor, so that it can be put back after
  // the capture.
  const int saved = ::dup(1);
  FILE* f = std::fopen(out.c_str(), "w");
  ::dup2(::fileno(f), 1);
  init_logging(not_a_folder);
  logger(kAppTarget).info("to standard output");
  ::dup2(saved, 1);
  ::close(saved);
  // The file can be read right after this: the sink flushes each line, so the text reached it
  // before descriptor 1 was put back.
  std::fclose(f);
  const std::vector<std::string> lines = lines_of(read_file(out));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("  INFO to standard output"));
  init_logging(dir_.path());  // later tests must not write into the restored stdout
}

TEST(RotateLogTest, OnlyALogLargerThanFiveMebibytesIsMovedAside) {
  struct Case {
    std::optional<uint64_t> size;  // nothing: no app.log
    bool rotated;
  };
  // 5'242'880 is exactly 5 * 1024 * 1024 and must stay; one byte more is the smallest size that
  // moves.
  const Case cases[] = {{std::nullopt, false}, {0, false}, {5'242'880, false}, {5'242'881, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path log = dir.path() / "app.log";
    const fs::path old = dir.path() / "app.log.1";
    { std::ofstream(old) << "older generation"; }
    if (c.size) {
      // resize_file needs an existing file, so an empty one is created first and then stretched to
      // the size.
      std::ofstream(log).close();
      fs::resize_file(log, *c.size);
    }
    rotate_log(dir.path());
    // app.log should remain only if it was there and was not moved.
    EXPECT_EQ(fs::exists(log), c.size.has_value() && !c.rotated) << c.size.value_or(0);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), *c.size);  // replaced
    } else {
      EXPECT_EQ(read_file(old), "older generation");
    }
  }
  rotate_log("/nonexistent/folder");  // no folder: nothing happens
}

}  // namespace
}  // namespace zorv::logging
