/*
 * Reads, rewrites, moves, copies and removes whole files through Win32 calls and hands failures
 * back as Windows error numbers. An ExclusiveFile holds one handle opened without sharing: Open
 * has to succeed before ReadAll or Rewrite, which otherwise return kErrorInvalidHandle, and the
 * mode given to Open decides whether Rewrite ends with a flush. ReadWholeFile and WriteWholeFile
 * run that sequence on a local object, so the handle is closed on success and failure alike.
 */
#include "platform/files.h"

#include <algorithm>

#include "platform/error.h"
#include "platform/win_owners.h"

namespace veloxa::platform {

void ExclusiveFile::HandleCloser::operator()(void* handle) const {
  ::CloseHandle(handle);
}

ExclusiveFile::~ExclusiveFile() = default;
ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept = default;
ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept = default;

uint32_t ExclusiveFile::Open(const std::wstring& path, Access access, WriteMode mode) {
  // The old handle goes first: with share mode 0, reopening the same path would collide with the
  // object's own handle. A failed Open therefore leaves the object closed.
  Close();
  const bool write = access == Access::kWrite;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (write && mode == WriteMode::kFlushed) flags |= FILE_FLAG_WRITE_THROUGH;
  // OPEN_ALWAYS creates a missing file but keeps the contents of an existing one; truncation waits
  // for Rewrite. Read access is included so that one handle can read the old contents and then
  // replace them.
  HANDLE handle = ::CreateFileW(path.c_str(), write ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ,
                                /*dwShareMode=*/0, /*lpSecurityAttributes=*/nullptr,
                                write ? OPEN_ALWAYS : OPEN_EXISTING, flags,
                                /*hTemplateFile=*/nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null. It is never stored, so null
  // can stand for "closed" in the other methods.
  if (handle == INVALID_HANDLE_VALUE) return LastWindowsError();
  handle_.reset(handle);
  mode_ = mode;
  return kErrorSuccess;
}

bool ExclusiveFile::IsOpen() const {
  return handle_ != nullptr;
}

uint32_t ExclusiveFile::ReadAll(std::string* bytes) {
  if (!handle_) return kErrorInvalidHandle;
  bytes->clear();
  // Room for the whole file at once, so a list of megabytes is not copied
  // from one growing buffer into the next.
  LARGE_INTEGER size{};
  // The size is a hint for the reservation; if it is unavailable, zero or 2 GiB and more, the loop
  // below still reads to the end.
  if (::GetFileSizeEx(handle_.get(), &size) && size.QuadPart > 0 && size.QuadPart < (1ll << 31)) {
    bytes->reserve(static_cast<size_t>(size.QuadPart));
  }
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle_.get(), buffer, sizeof buffer, &got, /*lpOverlapped=*/nullptr)) {
      return LastWindowsError();
    }
    // A successful read of 0 bytes marks the end. A file of 150000 bytes arrives as 65536, 65536
    // and 18928, then 0. A failure midway leaves the earlier pieces in `*bytes`.
    if (got == 0) return kErrorSuccess;
    bytes->append(buffer, got);
  }
}

uint32_t ExclusiveFile::Rewrite(std::string_view bytes) {
  if (!handle_) return kErrorInvalidHandle;
  // SetEndOfFile cuts at the current position, so the pointer must be at 0 first. The old contents
  // are gone before the first write, and a later failure leaves a partial file.
  if (::SetFilePointer(handle_.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !::SetEndOfFile(handle_.get())) {
    return LastWindowsError();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit length, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle_.get(), bytes.data() + done, chunk, &written,
                     /*lpOverlapped=*/nullptr)) {
      return LastWindowsError();
    }
    // Without this exit, a write that succeeds with no progress would loop forever.
    if (written == 0) return kErrorDiskFull;
    done += written;
  }
  if (mode_ == WriteMode::kFlushed && !::FlushFileBuffers(handle_.get())) return LastWindowsError();
  return kErrorSuccess;
}

void ExclusiveFile::Close() {
  handle_.reset();
}

bool FileExists(const std::wstring& path) {
  // True for folders as well, which the MakeFolders helpers rely on; false also when the
  // attributes cannot be read.
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

uint32_t ReadWholeFile(const std::wstring& path, std::string* bytes) {
  ExclusiveFile file;
  if (const uint32_t error = file.Open(path, ExclusiveFile::Access::kRead)) return error;
  return file.ReadAll(bytes);
}

uint32_t WriteWholeFile(const std::wstring& path, std::string_view bytes, WriteMode mode) {
  ExclusiveFile file;
  if (const uint32_t error = file.Open(path, ExclusiveFile::Access::kWrite, mode)) return error;
  return file.Rewrite(bytes);
}

uint32_t MoveFileReplacing(const std::wstring& from, const std::wstring& to, WriteMode mode) {
  // MOVEFILE_COPY_ALLOWED is not set, so a file cannot be moved to another volume.
  DWORD flags = MOVEFILE_REPLACE_EXISTING;
  if (mode == WriteMode::kFlushed) flags |= MOVEFILE_WRITE_THROUGH;
  return ::MoveFileExW(from.c_str(), to.c_str(), flags) ? kErrorSuccess : LastWindowsError();
}

uint32_t CopyFileReplacing(const std::wstring& from, const std::wstring& to) {
  return ::CopyFileW(from.c_str(), to.c_str(), /*bFailIfExists=*/FALSE) ? kErrorSuccess
                                                                        : LastWindowsError();
}

uint32_t RemoveFile(const std::wstring& path) {
  return ::DeleteFileW(path.c_str()) ? kErrorSuccess : LastWindowsError();
}

uint32_t MakeFolder(const std::wstring& path) {
  // An existing folder is an error here; callers that accept one must test for
  // kErrorAlreadyExists.
  return ::CreateDirectoryW(path.c_str(), /*lpSecurityAttributes=*/nullptr) ? kErrorSuccess
                                                                            : LastWindowsError();
}

}  // namespace veloxa::platform
