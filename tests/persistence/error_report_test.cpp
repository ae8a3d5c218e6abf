#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

using testing::DrainErrors;

TEST(ErrorReportTest, FormatsKeysAndValuesAsStored) {
  struct Case {
    int32_t area;
    int32_t code;
    uint32_t error;
    const wchar_t* key;
    const wchar_t* value;
  } const kCases[] = {
      {7, 4, 5, L"0704", L"5"},
      {13, 91, 0, L"1391", L"0"},
      {14, 5, 12029, L"1405", L"12029"},
      {13, 41, 0x80004005u, L"1341", L"2147500037"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(platform::WideToUtf8(c.key));
    EXPECT_EQ(FormatErrorKey(c.area, c.code), c.key);
    EXPECT_EQ(FormatErrorValue(c.error), c.value);
  }
}

TEST(ErrorReportTest, QueuesRecordsInOrderWithTheReporter) {
  DrainErrors();
  ReportError(2, 8, 4, L"Settings::Read", false);
  uint32_t thread_id = 0;
  std::thread([&] {
    thread_id = platform::CurrentThreadId();
    ReportError(32, 19, 5, L"SettingsTab::Write", false);
  }).join();
  const std::vector<ErrorRecord> records = DrainErrors();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].area, 8);
  EXPECT_EQ(records[0].code, 4);
  EXPECT_EQ(records[0].error, 2u);
  EXPECT_EQ(records[0].description, L"Settings::Read");
  EXPECT_EQ(records[0].process_id, platform::CurrentProcessId());
  EXPECT_EQ(records[0].thread_id, platform::CurrentThreadId());
  EXPECT_EQ(records[1].description, L"SettingsTab::Write");
  EXPECT_EQ(records[1].thread_id, thread_id);
  ErrorRecord none;
  EXPECT_FALSE(TakePendingError(&none));
}

TEST(ErrorReportTest, FullQueueDropsTheOldestReportsAndCountsThem) {
  DrainErrors();
  const uint64_t dropped = GetDroppedErrorCount();
  constexpr int kExtra = 10;
  for (int i = 0; i < static_cast<int>(kMaxPendingErrors) + kExtra; ++i) {
    ReportError(static_cast<uint32_t>(i), 7, 4, L"Settings::GetTempPath failed", false);
  }
  const std::vector<ErrorRecord> records = DrainErrors();
  ASSERT_EQ(records.size(), kMaxPendingErrors);
  EXPECT_EQ(records.front().error, static_cast<uint32_t>(kExtra));
  EXPECT_EQ(records.back().error, kMaxPendingErrors + kExtra - 1);
  EXPECT_EQ(GetDroppedErrorCount(), dropped + kExtra);
}

CPluginSettings* g_store_settings = nullptr;

void StoreInTestSettings(const std::wstring& key, const std::wstring& value) {
  g_store_settings->AddError(key, value);
}

// Regression: a report that could not be stored (the tab-shared file cannot
// be written) made the storing code report that failure, which the tab thread
// then tried to store in the same file: the queue grew without end.
TEST(ErrorReportTest, FailureToStoreAReportIsNotQueuedAsANewReport) {
  testing::ScopedDataFolders folders;
  DrainErrors();
  CPluginSettings settings;
  settings.RefreshTab();  // the file its construction created
  g_store_settings = &settings;
  SetErrorStore(StoreInTestSettings);
  // A folder where the new content would be written makes every write fail.
  const std::wstring blocker = settings.GetDataPath(L"settings_tab.ini.tmp");
  ASSERT_EQ(platform::MakeFolder(blocker), 0u);

  ReportError(12029, 14, 2, L"HttpRequest::SendHttpRequest - WinHttpOpen", false);
  // The tab thread's drain, tick after tick.
  ErrorRecord record;
  for (int tick = 0; tick < 20 && TakePendingError(&record); ++tick) {
    ReportError(record.error, record.area, record.code, record.description, true);
  }
  EXPECT_TRUE(DrainErrors().empty());
  EXPECT_EQ(settings.GetErrorList(), L"1402.12029");  // in memory; the file keeps failing

  // Failures outside the storing step are still reported.
  settings.IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
  const std::vector<std::wstring> keys = testing::DrainErrorKeys();
  EXPECT_FALSE(keys.empty());
  for (const std::wstring& key : keys) EXPECT_EQ(key, L"1905");

  // Once the file can be written again, reports are stored; the one whose
  // storing failed is lost.
  std::filesystem::remove(std::filesystem::path(blocker));
  ReportError(5, 7, 4, L"Settings::GetTempPath failed", true);
  SetErrorStore(nullptr);
  g_store_settings = nullptr;
  CPluginSettings reader;
  reader.RefreshTab();
  EXPECT_EQ(reader.GetErrorList(), L"0704.5");
  EXPECT_TRUE(DrainErrors().empty());
}

// A process without a settings object drops reports to be stored, keeps
// queued ones, and stores those once the object exists: the first value of a
// pair wins. Prints the error list it ends with.
VELOXA_TEST_CHILD(report_then_store) {
  ReportError(111, 7, 4, L"dropped", true);
  if (CPluginSettings::HasInstance()) return 1;
  ReportError(5, 7, 4, L"Settings::GetTempPath failed", false);
  ReportError(6, 7, 4, L"Settings::GetTempPath failed", false);
  ReportError(0, 13, 91, L"Mutex::CreateMutex", false);
  CPluginSettings* settings = CPluginSettings::GetInstance();
  ErrorRecord record;
  while (TakePendingError(&record)) {
    ReportError(record.error, record.area, record.code, record.description, true);
  }
  // What another process reads from the file.
  CPluginSettings reader;
  reader.RefreshTab();
  if (settings->GetErrorList() != reader.GetErrorList()) return 2;
  return reader.GetErrorList() == L"0704.5,1391.0" ? 0 : 3;
}

TEST(ErrorReportTest, StoresQueuedReportsOnceSettingsExistFirstValueWins) {
  testing::ScopedDataFolders folders;
  platform::ChildProcess child;
  ASSERT_EQ(testing::StartChild("report_then_store", {}, &child), 0u);
  uint32_t exit_code = 99;
  ASSERT_TRUE(child.Wait(60000, &exit_code));
  EXPECT_EQ(exit_code, 0u);
}

}  // namespace
}  // namespace veloxa
