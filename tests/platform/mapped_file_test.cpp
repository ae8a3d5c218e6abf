// A file mapped read-only: its bytes as written, through the view and through
// reads, its failures as Windows error numbers, and a view that outlives a
// rename over the file.
#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace veloxa::platform {
namespace {

TEST(MappedFileTest, MapsTheBytesOfAFileOrSaysWhyNot) {
  testing::TempFolder folder;
  std::string large(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + i / 7);
  struct Case {
    const char* name;
    const char* file;  // null: no file is written
    std::string bytes;
    uint32_t error;
  } const kCases[] = {
      {"small", "small.bin", "hello", kErrorSuccess},
      {"several pages", "large.bin", large, kErrorSuccess},
      {"empty", "empty.bin", "", kErrorInvalidParameter},
      {"missing", nullptr, "", kErrorFileNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = folder.File(
        c.file ? std::wstring(c.file, c.file + std::strlen(c.file)) : std::wstring(L"none.bin"));
    if (c.file) {
      ASSERT_EQ(WriteWholeFile(path, c.bytes), 0u);
    }
    MappedFile mapped;
    EXPECT_EQ(mapped.Open(path), c.error);
    EXPECT_EQ(mapped.IsOpen(), c.error == kErrorSuccess);
    if (mapped.IsOpen()) {
      ASSERT_EQ(mapped.size(), c.bytes.size());
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.size()) ==
                  c.bytes);
      // Read gives the same bytes, from any place, and stops at the end.
      std::string read(c.bytes.size(), '\0');
      EXPECT_EQ(mapped.Read(0, &read[0], read.size()), kErrorSuccess);
      EXPECT_TRUE(read == c.bytes);
      const size_t half = c.bytes.size() / 2;
      EXPECT_EQ(mapped.Read(half, &read[0], read.size() - half), kErrorSuccess);
      EXPECT_TRUE(read.compare(0, read.size() - half, c.bytes, half) == 0);
      EXPECT_EQ(mapped.Read(half, &read[0], read.size() - half + 1), kErrorHandleEof);
      // Moved, the mapping and the file go with it; closed twice is harmless.
      MappedFile moved = std::move(mapped);
      EXPECT_FALSE(mapped.IsOpen());
      EXPECT_EQ(mapped.Read(0, &read[0], 1), kErrorInvalidHandle);
      EXPECT_EQ(moved.size(), c.bytes.size());
      EXPECT_EQ(moved.Read(c.bytes.size() - 1, &read[0], 1), kErrorSuccess);
      EXPECT_EQ(read[0], c.bytes.back());
      // Without its file, the view stays and reads fail.
      moved.CloseFile();
      EXPECT_EQ(moved.Read(0, &read[0], 1), kErrorInvalidHandle);
      EXPECT_EQ(std::memcmp(moved.data(), c.bytes.data(), c.bytes.size()), 0);
      moved.Close();
      moved.Close();
      EXPECT_FALSE(moved.IsOpen());
    }
  }
}

TEST(MappedFileTest, ViewKeepsTheOldBytesWhenANewFileIsRenamedOverIt) {
  testing::TempFolder folder;
  const std::wstring path = folder.File(L"engine.bin");
  ASSERT_EQ(WriteWholeFile(path, "old bytes"), 0u);
  MappedFile mapped;
  ASSERT_EQ(mapped.Open(path), 0u);
  ASSERT_EQ(WriteWholeFile(path + L".tmp", "new bytes!"), 0u);
  const uint32_t moved = MoveFileReplacing(path + L".tmp", path);
  // POSIX replaces the name; Windows may refuse while the file is mapped.
  EXPECT_TRUE(moved == kErrorSuccess || moved == kErrorAccessDenied ||
              moved == kErrorSharingViolation)
      << moved;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.size()), "old bytes");
}

}  // namespace
}  // namespace veloxa::platform
