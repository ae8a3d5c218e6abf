// A whole file mapped read-only into memory (mmap on POSIX, a file mapping on
// Windows). The pages are the file's own: processes that map the same file
// share them, and they cost no private memory.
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
  // Unmaps; safe to call twice.
  void Close();

  bool IsOpen() const { return data_ != nullptr; }
  // The file's bytes (null and 0 when closed); valid until Close.
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace veloxa::platform
