/*
 * Checks NamedMutex between objects of one thread, between threads and between processes. The
 * child functions run in processes of their own and receive the mutex name and file paths as
 * arguments; marker files tell the parent when a child owns the mutex and tell the child when to
 * release it. Ownership belongs to a thread and is counted, so waits and releases have to balance.
 * On the non-Windows build the tests also list the lock files, which must be gone once a name is
 * no longer in use.
 */
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <filesystem>
#endif

#include "platform/error.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa::platform {
namespace {

using testing::ScopedDataFolders;
using testing::StartChild;
using testing::TempFolder;
using testing::WaitForFile;
using WaitResult = NamedMutex::WaitResult;

// A name no other test (or earlier run) uses.
std::wstring UniqueName(const wchar_t* what) {
  // The process id separates runs that overlap and the counter separates calls within one run. In
  // process 4711, a second call with "Threads" gives "Local\VeloxaTestThreads4711_1".
  static std::atomic<int> counter{0};
  return std::wstring(L"Local\\VeloxaTest") + what + std::to_wstring(CurrentProcessId()) + L"_" +
         std::to_wstring(counter++);
}

TEST(NamedMutexTest, RecursiveForTheOwningThread) {
  const std::wstring name = UniqueName(L"Recursive");
  NamedMutex first, second;
  ASSERT_EQ(first.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
  // This mode does not create the name; it succeeds because the first object has created it and
  // still has it open.
  ASSERT_EQ(second.Open(name, NamedMutex::OpenMode::kOpenFullAccess), kErrorSuccess);
  EXPECT_EQ(first.Wait(0), WaitResult::kSignalled);
  EXPECT_EQ(second.Wait(0), WaitResult::kSignalled) << "a nested guard owns it again at once";
  EXPECT_EQ(second.Release(), kErrorSuccess);
  EXPECT_EQ(first.Release(), kErrorSuccess);
  // Two waits were matched by two releases, one through each object, so this third release finds
  // nothing owned.
  EXPECT_EQ(first.Release(), kErrorNotOwner) << "one release per wait";
}

TEST(NamedMutexTest, OtherThreadTimesOutThenAcquires) {
  const std::wstring name = UniqueName(L"Threads");
  NamedMutex mine;
  ASSERT_EQ(mine.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
  ASSERT_EQ(mine.Wait(1000), WaitResult::kSignalled);

  // Both starting values differ from the expected ones, so the checks below fail if the thread
  // returns early because it could not open the mutex.
  WaitResult while_held = WaitResult::kFailed;
  uint32_t foreign_release = 0;
  std::thread([&] {
    NamedMutex theirs;
    if (theirs.Open(name, NamedMutex::OpenMode::kCreate) != kErrorSuccess) return;
    const uint64_t start = TickCount();
    while_held = theirs.Wait(150);
    // Allows 10 ms less than the requested 150, as a tick counter may advance in coarse steps.
    EXPECT_GE(TickCount() - start, 140u);
    // Runs after the timeout, so this thread owns nothing and the release must be refused although
    // the mutex is owned elsewhere.
    foreign_release = theirs.Release();
  }).join();
  EXPECT_EQ(while_held, WaitResult::kTimeout);
  EXPECT_EQ(foreign_release, kErrorNotOwner) << "a thread cannot release another's mutex";

  // Atomic because this thread reads it while the waiter may be writing it.
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    NamedMutex theirs;
    if (theirs.Open(name, NamedMutex::OpenMode::kCreate) != kErrorSuccess) return;
    if (theirs.Wait(10000) == WaitResult::kSignalled) {
      acquired = true;
      // Has to happen on the waiter's own thread, which is the owner now.
      theirs.Release();
    }
  });
  // Gives the waiter time to reach its wait. If it starts later than this, the next check still
  // holds, because the mutex has not been released.
  SleepMilliseconds(50);
  EXPECT_FALSE(acquired);
  ASSERT_EQ(mine.Release(), kErrorSuccess);
  // The waiter must have ended before its result is read, and before the locals it refers to go
  // away.
  waiter.join();
  EXPECT_TRUE(acquired);
}

TEST(NamedMutexTest, OpenWithoutCreateNeedsAnExistingName) {
  NamedMutex mutex;
  EXPECT_EQ(mutex.Open(UniqueName(L"Missing"), NamedMutex::OpenMode::kOpenFullAccess),
            kErrorFileNotFound);
  // A failed open leaves the object closed.
  EXPECT_FALSE(mutex.IsOpen());
}

TEST(NamedMutexTest, NoAccessHandleCannotBeWaitedOn) {
  const std::wstring name = UniqueName(L"NoAccess");
  NamedMutex creator, limited;
  ASSERT_EQ(creator.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
  ASSERT_EQ(limited.Open(name, NamedMutex::OpenMode::kOpenNoAccess), kErrorSuccess);
  // Nobody owns this mutex, so the wait below can fail only for lack of access, and the error
  // number has to say so.
  uint32_t error = 0;
  EXPECT_EQ(limited.Wait(0, &error), WaitResult::kFailed);
  EXPECT_EQ(error, kErrorAccessDenied);
}

// Owns the mutex args[0], signals with the file args[1], and releases it when
// the file args[2] appears (args[2] empty: ends while still owning it).
VELOXA_TEST_CHILD(hold_mutex) {
  NamedMutex mutex;
  if (mutex.Open(args[0], NamedMutex::OpenMode::kCreate) != kErrorSuccess) return 10;
  if (mutex.Wait(10000) != WaitResult::kSignalled) return 11;
  // Written once the mutex is owned, so a parent that sees this file can rely on finding the mutex
  // taken.
  if (WriteWholeFile(args[1], "") != kErrorSuccess) return 12;
  // Returns without a release. The mutex object is still destroyed on the way out, yet the parent
  // expects to find the mutex abandoned and not simply free.
  if (args[2].empty()) return 0;
  if (!WaitForFile(args[2])) return 13;
  // Each exit code from 10 to 14 stands for one failed step, so the parent's check of the code
  // shows where the child stopped.
  return mutex.Release() == kErrorSuccess ? 0 : 14;
}

TEST(NamedMutexTest, SecondProcessTimesOutWhileFirstHoldsIt) {
  TempFolder folder;
  const std::wstring name = UniqueName(L"Processes");
  ChildProcess child;
  ASSERT_EQ(StartChild("hold_mutex", {name, folder.File(L"held"), folder.File(L"release")}, &child),
            kErrorSuccess);
  // Without this wait the parent could take the mutex before the child does, and the timeout below
  // would not occur.
  ASSERT_TRUE(WaitForFile(folder.File(L"held")));

  NamedMutex mutex;
  ASSERT_EQ(mutex.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
  EXPECT_EQ(mutex.Wait(300), WaitResult::kTimeout);

  ASSERT_EQ(WriteWholeFile(folder.File(L"release"), ""), kErrorSuccess);
  // The child first has to notice the file, so the wait is generous. The result is a plain signal
  // and not abandonment, because the child releases before it ends.
  EXPECT_EQ(mutex.Wait(10000), WaitResult::kSignalled);
  EXPECT_EQ(mutex.Release(), kErrorSuccess);
  uint32_t exit_code = 1;
  ASSERT_TRUE(child.Wait(20000, &exit_code));
  EXPECT_EQ(exit_code, 0u);
}

TEST(NamedMutexTest, OwnerThatEndsWithoutReleaseLeavesItAbandoned) {
  TempFolder folder;
  const std::wstring name = UniqueName(L"Abandoned");
  NamedMutex mutex;
  // Opened before the child starts and kept open past its end. A Windows mutex disappears with its
  // last handle, so otherwise the abandoned state would be lost along with the child.
  ASSERT_EQ(mutex.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
  ChildProcess child;
  ASSERT_EQ(StartChild("hold_mutex", {name, folder.File(L"held"), L""}, &child), kErrorSuccess);
  uint32_t exit_code = 1;
  ASSERT_TRUE(child.Wait(20000, &exit_code));
  ASSERT_EQ(exit_code, 0u);

  EXPECT_EQ(mutex.Wait(5000), WaitResult::kAbandoned);
  EXPECT_EQ(mutex.Release(), kErrorSuccess) << "an abandoned mutex is owned by the waiter";
  EXPECT_EQ(mutex.Wait(0), WaitResult::kSignalled) << "abandonment is reported once";
  EXPECT_EQ(mutex.Release(), kErrorSuccess);
}

// Takes the mutex args[0] args[2] times, each time adding one to the number
// in the file args[1] by reading and rewriting it while owning the mutex.
VELOXA_TEST_CHILD(count_under_mutex) {
  const int turns = std::stoi(args[2]);
  for (int turn = 0; turn < turns; ++turn) {
    // A new object for every turn, so the name is opened and closed again each time and not just
    // locked and unlocked.
    NamedMutex mutex;
    if (mutex.Open(args[0], NamedMutex::OpenMode::kCreate) != kErrorSuccess) return 10;
    // An abandoned mutex counts as a failure too, as no child here is meant to end while owning
    // it.
    if (mutex.Wait(60000) != WaitResult::kSignalled) return 11;
    std::string count;
    if (ReadWholeFile(args[1], &count) != kErrorSuccess) return 12;
    // Sleeps 1 ms on turns 0, 8, 16 and so on, between the read and the write. If two processes
    // were inside together, both could read 7 and both write 8, and the total would come out
    // short.
    SleepMilliseconds(turn % 8 == 0 ? 1 : 0);  // now and then, let others queue up
    if (WriteWholeFile(args[1], std::to_string(std::stoi(count) + 1)) != kErrorSuccess) return 13;
    if (mutex.Release() != kErrorSuccess) return 14;
  }
  return 0;
}

// The lock files in the runtime folder of XDG_RUNTIME_DIR (POSIX; the
// Windows mutexes have no files).
std::vector<std::string> LockFiles() {
  std::vector<std::string> files;
#ifndef _WIN32
  const std::filesystem::path folder =
      std::filesystem::path(WideToUtf8(GetEnvironmentValue(L"XDG_RUNTIME_DIR"))) / "veloxa";
  std::error_code error;
  // With an error code passed in, a folder that does not exist gives an empty listing instead of
  // an exception, so it counts as having no lock files.
  for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
    files.push_back(item.path().filename().string());
  }
#endif
  return files;
}

// Several processes take turns on one name while the lock files come and go
// with every release: no increment of the shared count is lost, and no lock
// file is left once they are done.
TEST(NamedMutexTest, ProcessesTakeTurnsOnASharedCounter) {
  ScopedDataFolders folders;
  TempFolder folder;
  const std::wstring name = UniqueName(L"Counter");
  const std::wstring counter = folder.File(L"count");
  ASSERT_EQ(WriteWholeFile(counter, "0"), kErrorSuccess);
  constexpr int kProcesses = 4;
  constexpr int kTurns = 150;
  std::vector<ChildProcess> children(kProcesses);
  for (ChildProcess& child : children) {
    ASSERT_EQ(StartChild("count_under_mutex", {name, counter, std::to_wstring(kTurns)}, &child),
              kErrorSuccess);
  }
  // A second loop, so that the children run at the same time. Waiting in the loop that starts them
  // would run them one after another, and they would never compete.
  for (ChildProcess& child : children) {
    uint32_t exit_code = 1;
    ASSERT_TRUE(child.Wait(120000, &exit_code));
    EXPECT_EQ(exit_code, 0u);
  }
  std::string count;
  ASSERT_EQ(ReadWholeFile(counter, &count), kErrorSuccess);
  // Four processes with 150 turns each must reach exactly 600.
  EXPECT_EQ(count, std::to_string(kProcesses * kTurns));
  EXPECT_EQ(LockFiles(), std::vector<std::string>{});
}

#ifndef _WIN32
// Every name ever used left its lock file behind for good (tens of thousands
// in one folder after a while): a lock file now lasts only while its name is
// in use, however the name was used.
TEST(NamedMutexTest, NoLockFileOutlivesItsUse) {
  struct Case {
    const char* what;
    // Uses the name in one particular way. An ASSERT that fails inside leaves just this function,
    // and the caller goes on to check the lock files.
    std::function<void(const std::wstring& name, const TempFolder& folder)> use;
  };
  const Case kCases[] = {
      {"owned and released",
       [](const std::wstring& name, const TempFolder&) {
         NamedMutex mutex;
         ASSERT_EQ(mutex.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
         ASSERT_EQ(mutex.Wait(0), WaitResult::kSignalled);
         EXPECT_EQ(mutex.Release(), kErrorSuccess);
       }},
      {"owned twice by one thread",
       [](const std::wstring& name, const TempFolder&) {
         NamedMutex first, second;
         ASSERT_EQ(first.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
         ASSERT_EQ(second.Open(name, NamedMutex::OpenMode::kOpenFullAccess), kErrorSuccess);
         ASSERT_EQ(first.Wait(0), WaitResult::kSignalled);
         ASSERT_EQ(second.Wait(0), WaitResult::kSignalled);
         EXPECT_EQ(second.Release(), kErrorSuccess);
         // The second object's release lowers the thread's count from two to one, so the lock file
         // must stay until the first object releases as well.
         EXPECT_FALSE(LockFiles().empty()) << "still owned by the first guard";
         EXPECT_EQ(first.Release(), kErrorSuccess);
       }},
      {"opened, never waited on",
       [](const std::wstring& name, const TempFolder&) {
         // Neither object waits, so closing them is all that can clear up after the name.
         NamedMutex creator, limited;
         ASSERT_EQ(creator.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
         ASSERT_EQ(limited.Open(name, NamedMutex::OpenMode::kOpenNoAccess), kErrorSuccess);
       }},
      {"another thread timed out while it was owned",
       [](const std::wstring& name, const TempFolder&) {
         NamedMutex mine;
         ASSERT_EQ(mine.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
         ASSERT_EQ(mine.Wait(0), WaitResult::kSignalled);
         std::thread([&] {
           NamedMutex theirs;
           ASSERT_EQ(theirs.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
           // Giving up after 20 ms must not disturb the owner, whose release afterwards still has
           // to succeed and leave no file.
           EXPECT_EQ(theirs.Wait(20), WaitResult::kTimeout);
         }).join();
         EXPECT_EQ(mine.Release(), kErrorSuccess);
       }},
      {"released by another process, then owned here",
       [](const std::wstring& name, const TempFolder& folder) {
         ChildProcess child;
         ASSERT_EQ(StartChild("hold_mutex", {name, folder.File(L"held"), folder.File(L"release")},
                              &child),
                   kErrorSuccess);
         ASSERT_TRUE(WaitForFile(folder.File(L"held")));
         NamedMutex mutex;
         // Opened while the child still owns the mutex, so the child's release happens with the
         // name in use here too.
         ASSERT_EQ(mutex.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
         ASSERT_EQ(WriteWholeFile(folder.File(L"release"), ""), kErrorSuccess);
         EXPECT_EQ(mutex.Wait(10000), WaitResult::kSignalled);
         EXPECT_EQ(mutex.Release(), kErrorSuccess);
         uint32_t exit_code = 1;
         // The child must be gone before this function returns, so that the caller's check does
         // not count a file the child is still using.
         ASSERT_TRUE(child.Wait(20000, &exit_code));
         EXPECT_EQ(exit_code, 0u);
       }},
      {"abandoned by another process, then owned here",
       [](const std::wstring& name, const TempFolder& folder) {
         ChildProcess child;
         ASSERT_EQ(StartChild("hold_mutex", {name, folder.File(L"held"), L""}, &child),
                   kErrorSuccess);
         uint32_t exit_code = 1;
         ASSERT_TRUE(child.Wait(20000, &exit_code));
         ASSERT_EQ(exit_code, 0u);
         // At this point no process has the name open, so the lock file is what remains to tell
         // the next owner that the last one ended without a release.
         EXPECT_EQ(LockFiles().size(), 1u) << "kept for the next owner to see";
         NamedMutex mutex;
         ASSERT_EQ(mutex.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
         EXPECT_EQ(mutex.Wait(5000), WaitResult::kAbandoned);
         EXPECT_EQ(mutex.Release(), kErrorSuccess);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScopedDataFolders folders;
    TempFolder folder;
    c.use(UniqueName(L"Leftover"), folder);
    // The objects made inside the function have been destroyed by now, so a file found here has
    // outlived its use.
    EXPECT_EQ(LockFiles(), std::vector<std::string>{});
  }
}
#endif

}  // namespace
}  // namespace veloxa::platform
