// Child processes, their command lines, and whether a process still runs.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// windows.h first.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

// Writes the file args[0] and waits (at most 30 s) for the file args[1].
VELOXA_TEST_CHILD(wait_for_file) {
  // The file is the child's signal that it runs, so a parent waits for it before it looks at the
  // process or ends it.
  platform::WriteWholeFile(args.at(0), "started");
  // Exit code 0 means the second file turned up in time, 1 that 30000 ms went by without it. A
  // parent that reads 0 therefore knows that its signal ended the child.
  return testing::WaitForFile(args.at(1), 30000) ? 0 : 1;
}

// Writes its other arguments, one a line, to the file args[0].
VELOXA_TEST_CHILD(write_arguments) {
  std::string lines;
  // Counting starts at 1 because args[0] is the output path. Each argument gets its own newline,
  // so an empty one would still show as an empty line.
  for (size_t i = 1; i < args.size(); ++i) lines += platform::WideToUtf8(args[i]) + "\n";
  return platform::WriteWholeFile(args.at(0), lines) == 0 ? 0 : 1;
}

// One table of expected results serves two checks: SplitCommandLine on every build, and on Windows
// the system's own CommandLineToArgvW. A wrong expectation therefore shows up on Windows as a
// failure of the second check.
TEST(SplitCommandLineTest, SplitsAsTheSystemDoes) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> expected;
  };
  // Backslashes are special only in front of a quote, where two stand for one. In "a\\\"b" three
  // of them and a quote give a\"b; in "a\\\\" four give two and the quote closes the argument; in
  // a\\b, with no quote after them, both stay. A doubled quote inside quotes gives one literal
  // quote.
  const Case kCases[] = {
      {LR"("C:\Windows\system32\msiexec.exe" /i "C:\Cache\veloxa.msi" UPDATEPLUGIN="True")",
       {LR"(C:\Windows\system32\msiexec.exe)", L"/i", LR"(C:\Cache\veloxa.msi)",
        L"UPDATEPLUGIN=True"}},
      {L"prog", {L"prog"}},
      {L"prog  a\tb  ", {L"prog", L"a", L"b"}},
      {LR"(prog "a b" c)", {L"prog", L"a b", L"c"}},
      {LR"(prog a\\b c\)", {L"prog", LR"(a\\b)", LR"(c\)"}},
      {LR"(prog "a\\\"b")", {L"prog", LR"(a\"b)"}},
      {LR"(prog "a\\\\" b)", {L"prog", LR"(a\\)", L"b"}},
      {LR"(prog \"a)", {L"prog", LR"("a)"}},
      {LR"(prog "" x)", {L"prog", L"", L"x"}},
      {LR"(prog "a""b")", {L"prog", LR"(a"b)"}},
      {LR"(prog a"""b)", {L"prog", LR"(a"b)"}},
      // The program's name keeps its backslashes and ends at its quote.
      {LR"("C:\dir\"x y)", {LR"(C:\dir\)", L"x", L"y"}},
      {LR"(C:\dir\a"b c)", {LR"(C:\dir\a"b)", L"c"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(platform::WideToUtf8(c.line));
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.expected);
#ifdef _WIN32
    int count = 0;
    // The system returns one block holding the pointers and the strings. The vector copies the
    // strings before LocalFree releases it, and the null check comes first because the range is
    // built from the pointer.
    LPWSTR* system = ::CommandLineToArgvW(c.line, &count);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(std::vector<std::wstring>(system, system + count), c.expected);
    ::LocalFree(system);
#endif
  }
}

TEST(SplitCommandLineTest, GivesBackWhatBuildCommandLineJoined) {
  // Joining these with bare spaces would lose or change them: the empty one would vanish, "two
  // words" would become two arguments, and the quote inside quote"inside would be taken as a
  // delimiter.
  const std::vector<std::wstring> arguments = {L"plain",
                                               L"",
                                               L"two words",
                                               LR"(quote"inside)",
                                               LR"(trailing\)",
                                               LR"(tail\\ "x")",
                                               LR"(C:\Cache\veloxa.msi)",
                                               L"tab\tand space "};
  // The program's path has a space in it, so it comes back as one element only if BuildCommandLine
  // quotes it.
  std::vector<std::wstring> expected = {LR"(C:\Program Files\veloxa\prog.exe)"};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(platform::SplitCommandLine(platform::BuildCommandLine(expected[0], arguments)),
            expected);
}

TEST(ChildProcessTest, StartCommandLineHandsTheLineOverAsItStands) {
  testing::TempFolder folder;
  const std::wstring output = folder.File(L"arguments.txt");
  // The tail is appended raw, after the part that BuildCommandLine quoted. Its own quotes must
  // reach the child unchanged, where splitting removes them: UPDATEPLUGIN="True" is written out as
  // UPDATEPLUGIN=True.
  const std::wstring line =
      platform::BuildCommandLine(platform::ExecutablePath(),
                                 testing::ChildArguments("write_arguments", {output})) +
      LR"( /i "C:\Cache\veloxa.msi" UPDATEPLUGIN="True")";
  platform::ChildProcess child;
  ASSERT_EQ(child.StartCommandLine(platform::ExecutablePath(), line, platform::ChildOptions{}), 0u);
  EXPECT_NE(child.GetProcessId(), 0u);
  // A console program has no input queue: nothing to wait for.
  const uint64_t before = platform::TickCount();
  EXPECT_TRUE(child.WaitUntilIdle(60000));
  // Half the time-out is the bound, so a wait that ran its full 60000 ms fails here even though it
  // returned true.
  EXPECT_LT(platform::TickCount() - before, 30000u);
  // The child returns 0 or 1, so a Wait that left this variable alone would show as 99.
  uint32_t exit_code = 99;
  ASSERT_TRUE(child.Wait(30000, &exit_code));
  EXPECT_EQ(exit_code, 0u);
  std::string written;
  ASSERT_EQ(platform::ReadWholeFile(output, &written), 0u);
  // The output path is the child's args[0] and is not written, which leaves the three arguments of
  // the raw tail.
  EXPECT_EQ(written, "/i\nC:\\Cache\\veloxa.msi\nUPDATEPLUGIN=True\n");
}

TEST(ChildProcessTest, NothingStartsWithoutAProgram) {
  platform::ChildProcess child;
  // The empty program path decides, although the line still has arguments after its empty name.
  // After the refusal the object behaves as one without a child: its id is 0, both waits return
  // false, and Wait accepts a null exit code pointer.
  EXPECT_EQ(child.StartCommandLine(L"", L"\"\" /i x", platform::ChildOptions{}), 3u);
  EXPECT_EQ(child.GetProcessId(), 0u);
  EXPECT_FALSE(child.WaitUntilIdle(0));
  EXPECT_FALSE(child.Wait(0, nullptr));
}

#ifdef _WIN32
// The job this test's process runs in.
HANDLE g_job = nullptr;
#endif

// Whether the running child `child` is in the group of processes of this one.
bool SharesParentsGroup(const platform::ChildProcess& child) {
#ifdef _WIN32
  // g_job must be set before this call: given a null job, IsProcessInJob answers for any job at
  // all, not for this test's.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, /*bInheritHandle=*/FALSE,
                                 child.GetProcessId());
  // The EXPECT macros are used because the ASSERT ones return without a value and do not compile
  // in a function that returns bool.
  EXPECT_NE(process, nullptr);
  BOOL in_job = FALSE;
  EXPECT_TRUE(::IsProcessInJob(process, g_job, &in_job));
  ::CloseHandle(process);
  return in_job != FALSE;
#else
  const pid_t pid = static_cast<pid_t>(child.GetProcessId());
  // An argument of 0 means the calling process. Session and process group must both match, so a
  // child that changed either one counts as outside.
  return ::getsid(pid) == ::getsid(0) && ::getpgid(pid) == ::getpgid(0);
#endif
}

// The job is set up before the first child starts, since a child enters its parent's job when it
// is created. The loop then starts one child that stays and one that leaves.
TEST(ChildProcessTest, ALeavingChildIsOutOfItsParentsGroup) {
#ifdef _WIN32
  // This test's process (one case per process) goes into a job of its own
  // that lets children leave.
  g_job = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(g_job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // The flag permits a child to break away but does not make it: with leave_job false the child is
  // still expected in the job. Kill-on-close is not set, so closing the handle at the end kills no
  // member.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  ASSERT_TRUE(
      ::SetInformationJobObject(g_job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  ASSERT_TRUE(::AssignProcessToJobObject(g_job, ::GetCurrentProcess()));
#endif
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "leaving" : "staying");
    testing::TempFolder signals;
    const std::wstring line = platform::BuildCommandLine(
        platform::ExecutablePath(),
        testing::ChildArguments("wait_for_file", {signals.File(L"started"), signals.File(L"end")}));
    platform::ChildOptions options;
    options.leave_job = leave;
    platform::ChildProcess child;
    ASSERT_EQ(child.StartCommandLine(platform::ExecutablePath(), line, options), 0u);
    ASSERT_TRUE(testing::WaitForFile(signals.File(L"started")));
    EXPECT_EQ(SharesParentsGroup(child), !leave);
    // The group is looked up before this file lets the child go; the other way round, the lookup
    // could meet a process that has already ended.
    platform::WriteWholeFile(signals.File(L"end"), "");
    uint32_t exit_code = 99;
    ASSERT_TRUE(child.Wait(30000, &exit_code));
    EXPECT_EQ(exit_code, 0u);
  }
#ifdef _WIN32
  ::CloseHandle(g_job);
  g_job = nullptr;
#endif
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
    // The id is kept aside so that the same number can be asked about while the child runs, after
    // its end and after Wait.
    const uint32_t id = child.GetProcessId();
    EXPECT_TRUE(platform::IsProcessAlive(id));
    if (c.kill) {
      child.Kill();
      // Ended before its parent has reaped it (on POSIX a zombie until Wait).
      const uint64_t deadline = platform::TickCount() + 10000;
      // A kill may take effect after the call returns, so the loop polls every 5 ms for up to 10
      // seconds.
      while (platform::IsProcessAlive(id) && platform::TickCount() < deadline) {
        platform::SleepMilliseconds(5);
      }
      EXPECT_FALSE(platform::IsProcessAlive(id));
    } else {
      platform::WriteWholeFile(signals.File(L"end"), "");
    }
    uint32_t exit_code = 99;
    ASSERT_TRUE(child.Wait(30000, &exit_code));
    // A child returns 0 only after it has seen the end file, which the killed case does not write.
    EXPECT_EQ(exit_code == 0, !c.kill);
    EXPECT_FALSE(platform::IsProcessAlive(id));
  }
  // 0 needs an answer of its own: on POSIX, kill with pid 0 addresses the caller's process group
  // and would succeed.
  EXPECT_FALSE(platform::IsProcessAlive(0));
}

}  // namespace
}  // namespace veloxa
