/*
 * Exercises the whole-file operations and ExclusiveFile on real files. The calls return Windows
 * error numbers, so the tests compare exact codes, and contents are checked by reading them back
 * through Read. Each test works in a TempFolder of its own, and the replacement test makes a new
 * one for each table row. Sharing is tried first inside one process and then against a child
 * process, which is kept in step by marker files: the child creates one when it holds the file,
 * and the parent creates another to let it go.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "support/test_support.h"

namespace veloxa::platform {
namespace {

using testing::StartChild;
using testing::TempFolder;
using testing::WaitForFile;

// A failed read is recorded without stopping the caller, because ASSERT needs a function returning
// void and this one returns the bytes.
std::string Read(const std::wstring& path) {
  std::string bytes;
  EXPECT_EQ(ReadWholeFile(path, &bytes), kErrorSuccess);
  return bytes;
}

TEST(FilesTest, WriteReadMoveCopyRemove) {
  TempFolder folder;
  const std::wstring a = folder.File(L"a.txt");
  const std::wstring b = folder.File(L"b.txt");
  // The explicit length keeps all five bytes: x, zero, CR, LF and 0xff. Built from the literal
  // alone, the string would end at the zero and hold just "x".
  const std::string binary("x\0\r\n\xff", 5);

  EXPECT_FALSE(FileExists(a));
  ASSERT_EQ(WriteWholeFile(a, "a longer first content"), kErrorSuccess);
  // Five bytes go over 22, so a write that did not truncate would leave 17 old bytes behind and
  // the comparison would fail.
  ASSERT_EQ(WriteWholeFile(a, binary, WriteMode::kFlushed), kErrorSuccess);
  EXPECT_EQ(Read(a), binary) << "a rewrite truncates the old content";

  // The target exists before the move, so the move has to replace it and not merely take a free
  // name.
  ASSERT_EQ(WriteWholeFile(b, "old b"), kErrorSuccess);
  ASSERT_EQ(MoveFileReplacing(a, b, WriteMode::kFlushed), kErrorSuccess);
  EXPECT_FALSE(FileExists(a));
  EXPECT_EQ(Read(b), binary);

  // The move took this name away, so it is written again with other content for the copy to
  // overwrite.
  ASSERT_EQ(WriteWholeFile(a, "old a"), kErrorSuccess);
  ASSERT_EQ(CopyFileReplacing(b, a), kErrorSuccess);
  EXPECT_EQ(Read(a), binary);
  EXPECT_EQ(Read(b), binary);

  ASSERT_EQ(RemoveFile(a), kErrorSuccess);
  EXPECT_FALSE(FileExists(a));

  // The file was just removed, so a successful read here shows that writing no bytes still creates
  // it.
  ASSERT_EQ(WriteWholeFile(a, ""), kErrorSuccess);
  EXPECT_EQ(Read(a), "");
}

TEST(FilesTest, ErrorsAreWindowsNumbers) {
  TempFolder folder;
  const std::wstring missing = folder.File(L"missing.txt");
  const std::wstring sub = folder.File(L"sub");
  std::string bytes;
  ASSERT_EQ(MakeFolder(sub), kErrorSuccess);
  ASSERT_EQ(WriteWholeFile(folder.File(L"present.txt"), "x"), kErrorSuccess);

  struct Case {
    const char* what;
    uint32_t actual;
    uint32_t expected;
  };
  // The calls run while this table is being built, from the first row to the last, as a braced
  // list guarantees. The loop below compares stored results and performs no file operation.
  const Case kCases[] = {
      {"read missing", ReadWholeFile(missing, &bytes), kErrorFileNotFound},
      {"move missing", MoveFileReplacing(missing, folder.File(L"x")), kErrorFileNotFound},
      {"copy missing", CopyFileReplacing(missing, folder.File(L"x")), kErrorFileNotFound},
      {"remove missing", RemoveFile(missing), kErrorFileNotFound},
      {"folder exists", MakeFolder(sub), kErrorAlreadyExists},
      {"folder without parent", MakeFolder(folder.File(L"no") + kPathSeparator + L"sub"),
       kErrorPathNotFound},
      {"read a folder", ReadWholeFile(sub, &bytes), kErrorAccessDenied},
      {"write a folder", WriteWholeFile(sub, "x"), kErrorAccessDenied},
      {"remove a folder", RemoveFile(sub), kErrorAccessDenied},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
  }
  // FileExists answers true for a folder as well, and the refused write and removal have left this
  // one in place.
  EXPECT_TRUE(FileExists(sub));
}

TEST(FilesTest, OpenFileExcludesOtherOpeners) {
  TempFolder folder;
  const std::wstring path = folder.File(L"held.txt");
  ASSERT_EQ(WriteWholeFile(path, "before"), kErrorSuccess);

  ExclusiveFile held;
  // Read access is enough to shut out others: even a second reader gets a sharing violation.
  ASSERT_EQ(held.Open(path, ExclusiveFile::Access::kRead), kErrorSuccess);
  std::string bytes;
  EXPECT_EQ(ReadWholeFile(path, &bytes), kErrorSharingViolation);
  EXPECT_EQ(WriteWholeFile(path, "after"), kErrorSharingViolation);
  // Must come before the next read, which would otherwise be refused like the one above.
  held.Close();

  EXPECT_EQ(Read(path), "before") << "a refused writer must not have truncated the file";
  EXPECT_EQ(WriteWholeFile(path, "after"), kErrorSuccess);
  EXPECT_EQ(Read(path), "after");
}

// Holds args[0] open until args[2] exists; signals with args[1] once open.
VELOXA_TEST_CHILD(hold_file) {
  ExclusiveFile file;
  // The exit codes tell the parent which step failed, as it sees nothing else of the child. Write
  // access creates a file that is not there yet.
  if (file.Open(args[0], ExclusiveFile::Access::kWrite) != kErrorSuccess) return 10;
  // Written after the open has succeeded, so a parent that sees this file knows that the other one
  // is held.
  if (WriteWholeFile(args[1], "") != kErrorSuccess) return 11;
  if (!WaitForFile(args[2])) return 12;
  return 0;
}

TEST(FilesTest, OpenFileExcludesOtherProcesses) {
  TempFolder folder;
  const std::wstring path = folder.File(L"shared.txt");
  ASSERT_EQ(WriteWholeFile(path, "content"), kErrorSuccess);

  ChildProcess child;
  ASSERT_EQ(StartChild("hold_file", {path, folder.File(L"opened"), folder.File(L"done")}, &child),
            kErrorSuccess);
  // Without this wait the parent could read and write the file before the child had opened it, and
  // both calls would succeed.
  ASSERT_TRUE(WaitForFile(folder.File(L"opened")));
  std::string bytes;
  EXPECT_EQ(ReadWholeFile(path, &bytes), kErrorSharingViolation);
  EXPECT_EQ(WriteWholeFile(path, "x"), kErrorSharingViolation);

  // Lets the child end. It has to precede the wait for the exit code, since the child stays until
  // this file appears.
  ASSERT_EQ(WriteWholeFile(folder.File(L"done"), ""), kErrorSuccess);
  // Starts as a failure, so an exit code that was never filled in cannot pass for success.
  uint32_t exit_code = 1;
  ASSERT_TRUE(child.Wait(20000, &exit_code));
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(Read(path), "content");
}

// The one way a file's contents are replaced: whole or not at all, with no
// temporary left behind by a failure of its own.
TEST(FilesTest, ReplaceFileContentsSwapsInWholeContentOrLeavesTheOldFile) {
  // What stands at the path and at its ".tmp" neighbour before the call. The last two values put
  // an old file at the path as well, so the row can check that it survives.
  enum class Setup { kNone, kOldFile, kFolderAtPath, kHeldTemporary, kFolderAtTemporary };
  struct Case {
    const char* name;
    Setup setup;
    bool succeeds;
    const char* contents;  // at the path afterwards; null: a folder
    bool temporary_left;   // "<path>.tmp" still there
  } const kCases[] = {
      {"created", Setup::kNone, true, "new", false},
      {"replaced", Setup::kOldFile, true, "new", false},
      {"rename fails: temporary removed", Setup::kFolderAtPath, false, nullptr, false},
      {"temporary held by another writer: left to it", Setup::kHeldTemporary, false, "old", true},
      {"temporary cannot be written", Setup::kFolderAtTemporary, false, "old", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::wstring path = folder.File(L"file.ini");
    const std::wstring temporary = path + L".tmp";
    ExclusiveFile holder;
    switch (c.setup) {
      case Setup::kNone:
        break;
      case Setup::kOldFile:
      case Setup::kHeldTemporary:
      case Setup::kFolderAtTemporary:
        ASSERT_EQ(WriteWholeFile(path, "old"), kErrorSuccess);
        break;
      case Setup::kFolderAtPath:
        ASSERT_EQ(MakeFolder(path), kErrorSuccess);
        // This file is what the check after the call looks for, to show that the folder at the
        // path still has its contents.
        ASSERT_EQ(WriteWholeFile(folder.File(L"file.ini") + kPathSeparator + L"inside", "x"),
                  kErrorSuccess);
        break;
    }
    if (c.setup == Setup::kHeldTemporary) {
      // Nothing has made the temporary yet; opening it for writing creates it, and the holder
      // keeps it open during the call.
      ASSERT_EQ(holder.Open(temporary, ExclusiveFile::Access::kWrite), kErrorSuccess);
    }
    if (c.setup == Setup::kFolderAtTemporary) {
      ASSERT_EQ(MakeFolder(temporary), kErrorSuccess);
    }

    const uint32_t error = ReplaceFileContents(path, "new");
    // Comes after the call under test but before the checks. For the rows that never opened the
    // holder, closing it does nothing that matters here.
    holder.Close();
    EXPECT_EQ(error == kErrorSuccess, c.succeeds) << "error " << error;
    if (c.setup == Setup::kHeldTemporary) {
      EXPECT_EQ(error, kErrorSharingViolation);
    }
    if (c.contents) {
      EXPECT_EQ(Read(path), c.contents);
    } else {
      EXPECT_TRUE(FileExists(path + kPathSeparator + L"inside"));
    }
    // In the row with a folder at the temporary's name it is that folder which is found, hence the
    // true in the table.
    EXPECT_EQ(FileExists(temporary), c.temporary_left);
  }
}

// A second file system is not always at hand: the shared-memory one is where
// Linux (and Wine's drive Z:) has it.
TEST(FilesTest, MoveAcrossFileSystemsFailsWithNotSameDevice) {
#ifdef _WIN32
  const std::wstring other_folder = L"Z:\\dev\\shm";
#else
  const std::wstring other_folder = L"/dev/shm";
#endif
  if (!FileExists(other_folder)) GTEST_SKIP() << "no second file system";
  TempFolder folder;
  const std::wstring from = folder.File(L"from.txt");
  // This target lies outside the TempFolder, so the test removes it itself. The address of a local
  // object in the name makes a clash with another run's file unlikely.
  const std::wstring to = other_folder + kPathSeparator + L"veloxa-move-test-" +
                          std::to_wstring(reinterpret_cast<uintptr_t>(&folder));
  ASSERT_EQ(WriteWholeFile(from, "data"), kErrorSuccess);
  const uint32_t result = MoveFileReplacing(from, to);
  // A move that succeeds shows that both folders are on one file system, so there is nothing to
  // test, but the moved file still has to go.
  if (result == kErrorSuccess) {
    RemoveFile(to);
    GTEST_SKIP() << "the temporary folder and the shared-memory folder are one file system";
  }
  EXPECT_EQ(result, kErrorNotSameDevice);
  // The failed move must leave the source whole; the copy below then succeeds between the same two
  // paths.
  EXPECT_EQ(Read(from), "data");
  ASSERT_EQ(CopyFileReplacing(from, to), kErrorSuccess);
  EXPECT_EQ(Read(to), "data");
  EXPECT_EQ(RemoveFile(to), kErrorSuccess);
}

}  // namespace
}  // namespace veloxa::platform
