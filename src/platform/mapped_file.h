// A whole file mapped read-only into memory (mmap on POSIX, a file mapping on
// Windows). The pages are the file's own: processes that map the same file
// share them, and they cost no private memory. A page of the view is read in
// when it is first touched; Read reads the same bytes with ordinary reads, into
// the caller's buffer, without touching the view (a whole-file check costs a
// fault per page through the view, and far less through reads).
//
// The file may be renamed over or deleted while it is mapped on POSIX; on
// Windows it stays in use until every view of it is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veloxa::platform {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { Close(); }
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the file at `path` (closing what was mapped before). 0 or a Windows
  // error number: 2 missing, 87 an empty file (nothing to map).
  uint32_t Open(const std::wstring& path);
  // Unmaps and closes the file; safe to call twice.
  void Close();
  // Reads `size` bytes at `offset` of the open file into `out`. 0, or a
  // Windows error number: 38 when the file ends first. Reads that follow one
  // another are the fastest; one thread at a time.
  uint32_t Read(uint64_t offset, void* out, size_t size) const;
  // Closes the file and keeps the view: Read fails from then on, and the file
  // is as free for others to open as with no handle of ours (Windows).
  void CloseFile();

  bool IsOpen() const { return data_ != nullptr; }
  // The file's bytes (null and 0 when closed); valid until Close.
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  intptr_t file_ = -1;             // the open file (a descriptor, or a handle on Windows)
  mutable uint64_t position_ = 0;  // where the next read starts (Windows)
};

}  // namespace veloxa::platform
