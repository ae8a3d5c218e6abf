// File stamps: the size, times and identity of a file as the file system
// keeps them, in one time unit on both builds.
#include "platform/file_stamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace veloxa::platform {
namespace {

constexpr int64_t kSecond = 10000000;

TEST(FileStampTest, StampsTellFilesAndTheirWritesApart) {
  testing::TempFolder folder;
  const std::wstring list = folder.File(L"list.txt");
  const int64_t before = FileTimeNow();
  ASSERT_EQ(WriteWholeFile(list, "||ads.example^\r\n"), 0u);
  const int64_t after = FileTimeNow();

  FileStamp first;
  ASSERT_EQ(GetFileStamp(list, &first), 0u);
  EXPECT_EQ(first.size, 16u);
  // The file's time and the clock share unit and epoch (the file system may
  // round its times to a few seconds).
  EXPECT_GE(first.last_write, before - 2 * kSecond);
  EXPECT_LE(first.last_write, after + 2 * kSecond);
  EXPECT_TRUE(first.change == 0 || first.change >= first.last_write);

  // Nothing written: the same stamp.
  FileStamp again;
  ASSERT_EQ(GetFileStamp(list, &again), 0u);
  EXPECT_TRUE(again == first);

  // The same bytes renamed over it are another file (written once the
  // coarsest clock of a file system here has ticked).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(WriteWholeFile(list + L".new", "||ads.example^\r\n"), 0u);
  ASSERT_EQ(MoveFileReplacing(list + L".new", list), 0u);
  FileStamp replaced;
  ASSERT_EQ(GetFileStamp(list, &replaced), 0u);
  EXPECT_EQ(replaced.size, first.size);
  EXPECT_TRUE(replaced != first);

  // A file held open exclusively by another opener is stamped all the same.
  ExclusiveFile held;
  ASSERT_EQ(held.Open(list, ExclusiveFile::Access::kRead), 0u);
  FileStamp while_held;
  EXPECT_EQ(GetFileStamp(list, &while_held), 0u);
  EXPECT_TRUE(while_held == replaced);
  held.Close();

  struct Case {
    const char* name;
    std::wstring path;
    uint32_t error;
  } const kCases[] = {
      {"missing", folder.File(L"none.txt"), kErrorFileNotFound},
      {"a folder", folder.path(), kErrorAccessDenied},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FileStamp stamp;
    EXPECT_EQ(GetFileStamp(c.path, &stamp), c.error);
  }
}

}  // namespace
}  // namespace veloxa::platform
