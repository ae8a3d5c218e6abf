#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace veloxa::platform {
namespace {

using testing::StartChild;
using testing::TempFolder;
using testing::WaitForFile;
using WaitResult = NamedMutex::WaitResult;

// A name no other test (or earlier run) uses.
std::wstring UniqueName(const wchar_t* what) {
  static std::atomic<int> counter{0};
  return std::wstring(L"Local\\VeloxaTest") + what + std::to_wstring(CurrentProcessId()) + L"_" +
         std::to_wstring(counter++);
}

TEST(NamedMutexTest, RecursiveForTheOwningThread) {
  const std::wstring name = UniqueName(L"Recursive");
  NamedMutex first, second;
  ASSERT_EQ(first.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
  ASSERT_EQ(second.Open(name, NamedMutex::OpenMode::kOpenFullAccess), kErrorSuccess);
  EXPECT_EQ(first.Wait(0), WaitResult::kSignalled);
  EXPECT_EQ(second.Wait(0), WaitResult::kSignalled) << "a nested guard owns it again at once";
  EXPECT_EQ(second.Release(), kErrorSuccess);
  EXPECT_EQ(first.Release(), kErrorSuccess);
  EXPECT_EQ(first.Release(), kErrorNotOwner) << "one release per wait";
}

TEST(NamedMutexTest, OtherThreadTimesOutThenAcquires) {
  const std::wstring name = UniqueName(L"Threads");
  NamedMutex mine;
  ASSERT_EQ(mine.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
  ASSERT_EQ(mine.Wait(1000), WaitResult::kSignalled);

  WaitResult while_held = WaitResult::kFailed;
  uint32_t foreign_release = 0;
  std::thread([&] {
    NamedMutex theirs;
    if (theirs.Open(name, NamedMutex::OpenMode::kCreate) != kErrorSuccess) return;
    const uint64_t start = TickCount();
    while_held = theirs.Wait(150);
    EXPECT_GE(TickCount() - start, 140u);
    foreign_release = theirs.Release();
  }).join();
  EXPECT_EQ(while_held, WaitResult::kTimeout);
  EXPECT_EQ(foreign_release, kErrorNotOwner) << "a thread cannot release another's mutex";

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    NamedMutex theirs;
    if (theirs.Open(name, NamedMutex::OpenMode::kCreate) != kErrorSuccess) return;
    if (theirs.Wait(10000) == WaitResult::kSignalled) {
      acquired = true;
      theirs.Release();
    }
  });
  SleepMilliseconds(50);
  EXPECT_FALSE(acquired);
  ASSERT_EQ(mine.Release(), kErrorSuccess);
  waiter.join();
  EXPECT_TRUE(acquired);
}

TEST(NamedMutexTest, OpenWithoutCreateNeedsAnExistingName) {
  NamedMutex mutex;
  EXPECT_EQ(mutex.Open(UniqueName(L"Missing"), NamedMutex::OpenMode::kOpenFullAccess),
            kErrorFileNotFound);
  EXPECT_FALSE(mutex.IsOpen());
}

TEST(NamedMutexTest, NoAccessHandleCannotBeWaitedOn) {
  const std::wstring name = UniqueName(L"NoAccess");
  NamedMutex creator, limited;
  ASSERT_EQ(creator.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
  ASSERT_EQ(limited.Open(name, NamedMutex::OpenMode::kOpenNoAccess), kErrorSuccess);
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
  if (WriteWholeFile(args[1], "") != kErrorSuccess) return 12;
  if (args[2].empty()) return 0;
  if (!WaitForFile(args[2])) return 13;
  return mutex.Release() == kErrorSuccess ? 0 : 14;
}

TEST(NamedMutexTest, SecondProcessTimesOutWhileFirstHoldsIt) {
  TempFolder folder;
  const std::wstring name = UniqueName(L"Processes");
  ChildProcess child;
  ASSERT_EQ(StartChild("hold_mutex", {name, folder.File(L"held"), folder.File(L"release")}, &child),
            kErrorSuccess);
  ASSERT_TRUE(WaitForFile(folder.File(L"held")));

  NamedMutex mutex;
  ASSERT_EQ(mutex.Open(name, NamedMutex::OpenMode::kCreate), kErrorSuccess);
  EXPECT_EQ(mutex.Wait(300), WaitResult::kTimeout);

  ASSERT_EQ(WriteWholeFile(folder.File(L"release"), ""), kErrorSuccess);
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

}  // namespace
}  // namespace veloxa::platform
