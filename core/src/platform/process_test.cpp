#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/test_files.h"

namespace zorv::platform {
namespace {

using zorv::testing::TempFolder;

TEST(StartDetached, RunsTheProgramInASessionOfItsOwnWithNothingOnItsStandardFiles) {
  TempFolder t;
  const std::filesystem::path go = t / "go";
  zorv::testing::make_fifo(go);
  // The child waits for a line on the FIFO its argument names: until it gets one, it is
  // there to look at.
  Result<pid_t> pid = start_detached({"/bin/sh", "-c", "read line < \"$0\"", go.string()});
  ASSERT_TRUE(pid) << pid.error().text();
  const std::filesystem::path fds = "/proc/" + std::to_string(*pid) + "/fd";
  for (const char* fd : {"0", "1", "2"}) {
    EXPECT_EQ(std::filesystem::read_symlink(fds / fd), "/dev/null") << fd;
  }
  EXPECT_EQ(::getsid(*pid), *pid);
  zorv::testing::write_file(go, "\n");  // waits for the child to open the FIFO
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);  // still this process's child
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(StartDetached, AProgramThatCantRunIsTheOperatingSystemsError) {
  TempFolder t;
  zorv::testing::write_file(t / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> argv;
    int err;
  };
  const Case cases[] = {
      {{(t / "missing").string()}, ENOENT},
      {{(t / "not-executable").string()}, EACCES},
      {{"sh", "-c", "true"}, ENOENT},  // a bare name is not looked up in PATH
      {{}, EINVAL},
  };
  for (const Case& c : cases) {
    Result<pid_t> pid = start_detached(c.argv);
    ASSERT_FALSE(pid) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(pid.error().os_code().value(), c.err) << pid.error().text();
  }
}

}  // namespace
}  // namespace zorv::platform
