/*
 * Starts a real shell child and reads its output and exit code, then checks the inputs the
 * launcher refuses or hides.
 */
#include "platform/linux/linux_processes.h"

#include <gtest/gtest.h>

#include "platform/process_test_support.h"

namespace hl {
namespace {

TEST(LinuxProcesses, RunsTheCommandThroughTheShellWithTheGivenEnvironment) {
  LinuxProcesses processes;
  auto child = processes.start("/bin/cmd.exe", "cmd /c echo \"$TUNNEL\" 'a  b'; echo err >&2; exit 3",
                               {"TUNNEL=wg0"});
  ASSERT_TRUE(child) << child.error().message();
  // The two blanks survive because the quoted text reaches the shell untouched, and stderr arrives
  // in the same output as stdout.
  EXPECT_EQ(readAllOutput(**child), "wg0 a  b\nerr\n");
  EXPECT_EQ(*(*child)->wait(), 3u);
}

TEST(LinuxProcesses, RefusesCommandLinesForOtherInterpretersAndHidesComspec) {
  LinuxProcesses processes;
  auto child = processes.start("/bin/cmd.exe", "powershell -c exit", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code(), win::kInvalidParameter);
  // Set first, so that the empty answer shows the name is hidden and not just unset.
  setenv("COMSPEC", "C:\\Windows\\system32\\cmd.exe", 1);
  EXPECT_FALSE(processes.environmentVariable("COMSPEC"));
  unsetenv("COMSPEC");
  EXPECT_TRUE(processes.environmentVariable("PATH"));
}

}  // namespace
}  // namespace hl
