// Small helpers shared by the persistence tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persistence/plugin_ini_file.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace veloxa::testing {

inline std::string ReadBytes(const std::wstring& path) {
  std::string bytes;
  EXPECT_EQ(platform::ReadWholeFile(path, &bytes), 0u);
  return bytes;
}

inline void WriteBytes(const std::wstring& path, const std::string& bytes) {
  ASSERT_EQ(platform::WriteWholeFile(path, bytes), 0u);
}

// A fresh data folder (and cache folder) for each test, and no error reports
// left over from earlier ones.
class FreshDataFolderTest : public ::testing::Test {
 protected:
  FreshDataFolderTest() { DrainErrors(); }

  // A file of the data folder (the folder itself for an empty name).
  std::wstring DataPath(const std::wstring& name) const {
    return folders_.data_base() + platform::kPathSeparator + L"Veloxa" + platform::kPathSeparator +
           name;
  }

  // Writes a checksummed file into the data folder, as another process would.
  void WriteIni(const std::wstring& name, const IniSections& sections) {
    platform::MakeFolder(folders_.data_base() + platform::kPathSeparator + L"Veloxa");
    CPluginIniFile file(DataPath(name), true);
    for (const auto& [section, values] : sections) file.UpdateSection(section, values);
    ASSERT_TRUE(file.Write());
  }

  // A file of the data folder as another process reads it; expects it whole.
  CPluginIniFile ReadIni(const std::wstring& name) {
    CPluginIniFile file(DataPath(name), true);
    EXPECT_TRUE(file.Read()) << "error " << file.GetLastError();
    EXPECT_TRUE(file.IsValidChecksum());
    return file;
  }

  ScopedDataFolders folders_;
};

}  // namespace veloxa::testing
