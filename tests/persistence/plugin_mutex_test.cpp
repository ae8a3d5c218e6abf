#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "persistence/plugin_mutex.h"
#include "persistence/test_util.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/mutex_holder.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace veloxa {
namespace {

using testing::DrainErrorKeys;

constexpr wchar_t kSuffix[] = L"TestFile";
constexpr int32_t kBase = 60;

TEST(CPluginMutexTest, NamesCarryTheNamespaceAndTheDataFolderTag) {
  const std::wstring saved = platform::GetEnvironmentValue(L"VELOXA_DATA_DIR");
  platform::SetEnvironmentValue(L"VELOXA_DATA_DIR", L"");
  EXPECT_EQ(CPluginMutex::MutexName(L"Global\\", L"SettingsFile"), L"Global\\VeloxaSettingsFile");
  EXPECT_EQ(CPluginMutex::MutexName(L"Local\\", L"SettingsFileTab"),
            L"Local\\VeloxaSettingsFileTab");
  platform::SetEnvironmentValue(L"VELOXA_DATA_DIR", L"/a");
  const std::wstring a = CPluginMutex::MutexName(L"Global\\", L"SettingsFile");
  platform::SetEnvironmentValue(L"VELOXA_DATA_DIR", L"/b");
  const std::wstring b = CPluginMutex::MutexName(L"Global\\", L"SettingsFile");
  platform::SetEnvironmentValue(L"VELOXA_DATA_DIR", saved);
  EXPECT_EQ(a.rfind(L"Global\\VeloxaSettingsFile.", 0), 0u);
  EXPECT_NE(a, b);
}

TEST(CPluginMutexTest, NestedGuardsOfOneThreadSucceedAndReleaseOnce) {
  DrainErrorKeys();
  {
    CPluginMutex outer(kSuffix, kBase);
    ASSERT_TRUE(outer.IsLocked());
    {
      CPluginMutex inner(kSuffix, kBase);
      EXPECT_TRUE(inner.IsLocked());
    }
    EXPECT_TRUE(outer.IsLocked());
    outer.Release();
    EXPECT_FALSE(outer.IsLocked());
    outer.Release();  // a second release does nothing
  }
  // Another thread owns it at once afterwards: nothing was left held.
  bool locked = false;
  std::thread([&] { locked = CPluginMutex(kSuffix, kBase).IsLocked(); }).join();
  EXPECT_TRUE(locked);
  EXPECT_TRUE(DrainErrorKeys().empty());
}

TEST(CPluginMutexTest, OtherProcessHoldingLongerThanTheTimeOutMakesTheGuardFail) {
  DrainErrorKeys();
  testing::MutexHolder holder;
  ASSERT_TRUE(holder.Hold(kSuffix, kBase));

  const uint64_t start = platform::TickCount();
  {
    CPluginMutex mutex(kSuffix, kBase);
    EXPECT_FALSE(mutex.IsLocked());
  }
  const uint64_t waited = platform::TickCount() - start;
  EXPECT_GE(waited, 2900u);
  EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>{L"1364"});  // base + 4: time-out

  ASSERT_TRUE(holder.Release());
  CPluginMutex after(kSuffix, kBase);
  EXPECT_TRUE(after.IsLocked());
}

// Regression: a mutex abandoned by an ended process was taken as not owned,
// so the settings constructor took settings.ini for missing and wrote defaults.
TEST(CPluginMutexTest, MutexAbandonedByAnEndedProcessIsOwned) {
  DrainErrorKeys();
  // Another process keeps the mutex in existence (a Windows mutex without
  // handles is gone, and a new one is not abandoned).
  platform::NamedMutex keeper;
  ASSERT_EQ(keeper.Open(CPluginMutex::MutexName(L"Global\\", kSuffix),
                        platform::NamedMutex::OpenMode::kCreate),
            0u);
  ASSERT_TRUE(testing::AbandonMutexInChild(kSuffix, kBase));
  {
    CPluginMutex first(kSuffix, kBase);
    EXPECT_TRUE(first.IsLocked());
  }
  // Given up again: another thread owns it at once.
  bool locked = false;
  std::thread([&] { locked = CPluginMutex(kSuffix, kBase).IsLocked(); }).join();
  EXPECT_TRUE(locked);
  EXPECT_TRUE(DrainErrorKeys().empty());  // the abandoned wait is no error, nor its release
}

#ifndef _WIN32
// The POSIX lock file of a mutex name (see platform/named_mutex_posix.cpp).
std::string LockFilePath(const std::wstring& name) {
  std::string file =
      platform::WideToUtf8(platform::GetEnvironmentValue(L"XDG_RUNTIME_DIR")) + "/veloxa/";
  for (wchar_t c : name) file += c == L'\\' ? '~' : static_cast<char>(c);
  return file + ".lock";
}

TEST(CPluginMutexTest, FallsBackToTheLocalNamespaceWhenTheGlobalNameIsUnusable) {
  DrainErrorKeys();
  const std::wstring suffix = L"Blocked";
  {
    CPluginMutex setup(suffix, kBase);  // creates the lock folder
    ASSERT_TRUE(setup.IsLocked());
  }
  // A dangling link where the global name's lock file lives: it can be
  // neither created nor opened.
  const std::string global = LockFilePath(CPluginMutex::MutexName(L"Global\\", suffix));
  ::unlink(global.c_str());
  ASSERT_EQ(::symlink("/nonexistent/veloxa-test", global.c_str()), 0);
  const std::string local = LockFilePath(CPluginMutex::MutexName(L"Local\\", suffix));
  ::unlink(local.c_str());
  {
    CPluginMutex mutex(suffix, kBase);
    EXPECT_TRUE(mutex.IsLocked());
    EXPECT_EQ(::access(local.c_str(), F_OK), 0);
  }
  ::unlink(global.c_str());
  EXPECT_TRUE(DrainErrorKeys().empty());
}
#endif

}  // namespace
}  // namespace veloxa
