// Child processes and whether a process still runs.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

// Writes the file args[0] and waits (at most 30 s) for the file args[1].
VELOXA_TEST_CHILD(wait_for_file) {
  platform::WriteWholeFile(args.at(0), "started");
  return testing::WaitForFile(args.at(1), 30000) ? 0 : 1;
}

TEST(IsProcessAliveTest, RunningProcessesAreAliveAndEndedOnesAreNot) {
  EXPECT_TRUE(platform::IsProcessAlive(platform::CurrentProcessId()));

  struct Case {
    const char* name;
    bool kill;
  } const kCases[] = {{"ended by itself", false}, {"killed", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder signals;
    platform::ChildProcess child;
    ASSERT_EQ(testing::StartChild("wait_for_file", {signals.File(L"started"), signals.File(L"end")},
                                  &child),
              0u);
    ASSERT_TRUE(testing::WaitForFile(signals.File(L"started")));
    const uint32_t id = child.GetProcessId();
    EXPECT_TRUE(platform::IsProcessAlive(id));
    if (c.kill) {
      child.Kill();
      // Ended before its parent has reaped it (on POSIX a zombie until Wait).
      const uint64_t deadline = platform::TickCount() + 10000;
      while (platform::IsProcessAlive(id) && platform::TickCount() < deadline) {
        platform::SleepMilliseconds(5);
      }
      EXPECT_FALSE(platform::IsProcessAlive(id));
    } else {
      platform::WriteWholeFile(signals.File(L"end"), "");
    }
    uint32_t exit_code = 99;
    ASSERT_TRUE(child.Wait(30000, &exit_code));
    EXPECT_EQ(exit_code == 0, !c.kill);
    EXPECT_FALSE(platform::IsProcessAlive(id));
  }
  EXPECT_FALSE(platform::IsProcessAlive(0));
}

}  // namespace
}  // namespace veloxa
