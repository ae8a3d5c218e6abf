/*
 * Checks which folders are chosen for data and cache, with the override variables set and with
 * them empty, and how temporary files are made. The environment belongs to the whole process, so
 * changes go through ScopedEnvironment, which puts the old value back when its scope ends. Results
 * are judged by their path text and by whether the folder exists on disk afterwards.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace veloxa::platform {
namespace {

using testing::TempFolder;

// Sets an environment variable for one scope.
class ScopedEnvironment {
 public:
  // The old value is read in the initializer list, before the body overwrites it.
  ScopedEnvironment(const std::wstring& name, const std::wstring& value)
      : name_(name), old_(GetEnvironmentValue(name)) {
    SetEnvironmentValue(name, value);
  }
  ~ScopedEnvironment() { SetEnvironmentValue(name_, old_); }

 private:
  std::wstring name_;
  std::wstring old_;
};

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  // The size check must come first: with a longer tail the subtraction would wrap around and
  // compare would throw. For "a.tmp" and ".tmp" the comparison starts at 5 - 4 = 1.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(FoldersTest, OverridesAreUsedAndCreated) {
  TempFolder folder;
  // Neither level exists yet, so the call has to create both.
  const std::wstring data = folder.File(L"data") + kPathSeparator + L"nested";
  const std::wstring cache = folder.File(L"cache");
  ScopedEnvironment data_env(L"VELOXA_DATA_DIR", data + kPathSeparator);
  ScopedEnvironment cache_env(L"VELOXA_CACHE_DIR", cache);

  std::wstring result;
  ASSERT_EQ(GetDataFolderBase(&result), kErrorSuccess);
  EXPECT_EQ(result, data) << "no trailing separator";
  EXPECT_TRUE(FileExists(data));

  // Starts at a value other than the expected one, so the check fails if the call does not set it.
  CacheFolderSource source = CacheFolderSource::kBrowser;
  ASSERT_EQ(GetBrowserCacheFolder(&result, &source), kErrorSuccess);
  EXPECT_EQ(result, cache);
  EXPECT_EQ(source, CacheFolderSource::kOverride);
  EXPECT_TRUE(FileExists(cache));
}

TEST(FoldersTest, SystemFoldersWithoutOverride) {
  ScopedEnvironment data_env(L"VELOXA_DATA_DIR", L"");
  ScopedEnvironment cache_env(L"VELOXA_CACHE_DIR", L"");
#ifndef _WIN32
  // The variables point into a temporary folder, which keeps the test out of the user's own
  // folders.
  TempFolder folder;
  ScopedEnvironment xdg_data(L"XDG_DATA_HOME", folder.File(L"share"));
  ScopedEnvironment xdg_cache(L"XDG_CACHE_HOME", folder.File(L"cache"));
#endif
  std::wstring data;
  ASSERT_EQ(GetDataFolderBase(&data), kErrorSuccess);
  std::wstring cache;
  CacheFolderSource source = CacheFolderSource::kOverride;
  ASSERT_EQ(GetBrowserCacheFolder(&cache, &source), kErrorSuccess);
  EXPECT_TRUE(FileExists(data));
  EXPECT_TRUE(FileExists(cache));
#ifdef _WIN32
  // LocalLow exists from Windows Vista on, which is version 6.0.
  if (GetOsVersion().major >= 6) {
    EXPECT_TRUE(EndsWith(data, L"\\AppData\\LocalLow")) << std::string(data.begin(), data.end());
  }
  EXPECT_NE(source, CacheFolderSource::kOverride);
#else
  EXPECT_EQ(data, folder.File(L"share"));
  EXPECT_EQ(cache, folder.File(L"cache"));
  EXPECT_EQ(source, CacheFolderSource::kShell);
#endif
}

TEST(FoldersTest, TempFileIsUniqueAndCreated) {
  TempFolder folder;
  std::wstring first, second;
  ASSERT_EQ(MakeTempFile(folder.path(), L"vx_download", &first), kErrorSuccess);
  ASSERT_EQ(MakeTempFile(folder.path(), L"vx_download", &second), kErrorSuccess);
  EXPECT_NE(first, second);
  for (const std::wstring& path : {first, second}) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Just the first three characters of "vx_download" are required in the name.
    EXPECT_EQ(path.rfind(folder.path() + kPathSeparator + L"vx_", 0), 0u);
    EXPECT_TRUE(EndsWith(path, L".tmp"));
    // Filled beforehand, so the empty result must come from the read.
    std::string bytes = "not empty";
    ASSERT_EQ(ReadWholeFile(path, &bytes), kErrorSuccess);
    EXPECT_EQ(bytes, "");
  }
  std::wstring none;
  EXPECT_NE(MakeTempFile(folder.File(L"missing"), L"vx_", &none), kErrorSuccess);
}

}  // namespace
}  // namespace veloxa::platform
