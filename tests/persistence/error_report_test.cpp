#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/error_report.h"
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
