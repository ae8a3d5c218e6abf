// Small helpers shared by the persistence tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "server/error_report.h"

namespace veloxa::testing {

inline std::string ReadBytes(const std::wstring& path) {
  std::string bytes;
  EXPECT_EQ(platform::ReadWholeFile(path, &bytes), 0u);
  return bytes;
}

inline void WriteBytes(const std::wstring& path, const std::string& bytes) {
  ASSERT_EQ(platform::WriteWholeFile(path, bytes), 0u);
}

// Takes every queued error report of this process.
inline std::vector<ErrorRecord> DrainErrors() {
  std::vector<ErrorRecord> records;
  ErrorRecord record;
  while (TakePendingError(&record)) records.push_back(record);
  return records;
}

// The "%2.2d%2.2d" keys of the queued reports, in order.
inline std::vector<std::wstring> DrainErrorKeys() {
  std::vector<std::wstring> keys;
  for (const ErrorRecord& record : DrainErrors()) {
    keys.push_back(FormatErrorKey(record.area, record.code));
  }
  return keys;
}

}  // namespace veloxa::testing
