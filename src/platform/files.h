// Whole-file operations on the shared data folder.
//
// Every function returns 0 on success or a Windows error number (error.h):
// 2 missing, 5 access denied, 17 not the same device, 32 held open by another
// opener. Files are opened exclusively (no sharing) for the duration of one
// call, so a reader never sees a half-written file of another writer, in this
// process or another one. On Windows that is share mode 0; on POSIX a
// non-blocking flock() that every opener of this layer takes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veloxa::platform {

// The separator between folder and file names on this build ('\\' or '/').
#ifdef _WIN32
constexpr wchar_t kPathSeparator = L'\\';
#else
constexpr wchar_t kPathSeparator = L'/';
#endif

// True iff a file or folder exists at `path`.
bool FileExists(const std::wstring& path);

// Reads the whole file into `bytes` (replaced). Fails with 32 while another
// opener holds the file.
uint32_t ReadWholeFile(const std::wstring& path, std::string* bytes);

enum class WriteMode {
  kNormal,
  // Data reaches the disk before the call returns (FILE_FLAG_WRITE_THROUGH +
  // FlushFileBuffers on Windows, fsync on POSIX).
  kFlushed,
};

// Creates or truncates the file and writes `bytes` (create-always, exclusive).
// The file is truncated only after it has been opened exclusively.
uint32_t WriteWholeFile(const std::wstring& path, std::string_view bytes,
                        WriteMode mode = WriteMode::kNormal);

// Renames `from` to `to`, replacing `to` in one step. Across file systems it
// fails with 17 (the caller copies instead). With kFlushed the rename reaches
// the disk before the call returns.
uint32_t MoveFileReplacing(const std::wstring& from, const std::wstring& to,
                           WriteMode mode = WriteMode::kNormal);

// Replaces the contents of `path` (creating it when missing) in one step:
// `bytes` go to "<path>.tmp" beside it, reach the disk, and the temporary is
// then renamed over `path`, the rename reaching the disk too. On failure
// `path` is as it was and the temporary is removed, unless another writer
// holds it (32), whose it then is. A reader or a crash sees either the old
// contents or the new ones, never a mix.
uint32_t ReplaceFileContents(const std::wstring& path, std::string_view bytes);

// Copies `from` to `to`, overwriting `to`.
uint32_t CopyFileReplacing(const std::wstring& from, const std::wstring& to);

// Deletes a file.
uint32_t RemoveFile(const std::wstring& path);

// Creates one folder (its parent must exist). 183 when it already exists.
uint32_t MakeFolder(const std::wstring& path);

// An open file held exclusively until destroyed: the building block of the
// functions above, and how a caller keeps others out for longer than one call.
class ExclusiveFile {
 public:
  enum class Access { kRead, kWrite };

  ExclusiveFile() = default;
  ~ExclusiveFile();
  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // kRead opens an existing file; kWrite opens or creates it (not truncated).
  uint32_t Open(const std::wstring& path, Access access, WriteMode mode = WriteMode::kNormal);
  bool IsOpen() const;
  // Reads from the current position to the end of the file.
  uint32_t ReadAll(std::string* bytes);
  // Truncates the file to zero length and writes `bytes` (flushed to disk in
  // kFlushed mode).
  uint32_t Rewrite(std::string_view bytes);
  void Close();

 private:
#ifdef _WIN32
  // Closes a file HANDLE (defined with the Windows implementation).
  struct HandleCloser {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, HandleCloser> handle_;  // null when closed
#else
  int fd_ = -1;
#endif
  WriteMode mode_ = WriteMode::kNormal;
};

}  // namespace veloxa::platform
