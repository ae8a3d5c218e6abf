#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/error.h"
#include "platform/mapped_file.h"
#include "platform/win_owners.h"

namespace veloxa::platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      file_(std::exchange(other.file_, -1)),
      position_(std::exchange(other.position_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    file_ = std::exchange(other.file_, -1);
    position_ = std::exchange(other.position_, 0);
  }
  return *this;
}

uint32_t MappedFile::Open(const std::wstring& path) {
  Close();
  // Others may read, rename or delete the file meanwhile, never write it.
  UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr));
  if (!file) return ::GetLastError();
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return ::GetLastError();
  if (size.QuadPart <= 0) return kErrorInvalidParameter;
  if (static_cast<unsigned long long>(size.QuadPart) > SIZE_MAX) return kErrorNotEnoughMemory;
  UniqueKernelHandle mapping(::CreateFileMappingW(file.get(), /*lpFileMappingAttributes=*/nullptr,
                                                  PAGE_READONLY, /*dwMaximumSizeHigh=*/0,
                                                  /*dwMaximumSizeLow=*/0, /*lpName=*/nullptr));
  if (!mapping) return ::GetLastError();
  const void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, /*dwFileOffsetHigh=*/0,
                                     /*dwFileOffsetLow=*/0, /*dwNumberOfBytesToMap=*/0);
  if (view == nullptr) return ::GetLastError();
  // The view keeps the mapping alive; its handle closes here. The file's
  // stays open for Read until CloseFile.
  data_ = static_cast<const uint8_t*>(view);
  size_ = static_cast<size_t>(size.QuadPart);
  file_ = reinterpret_cast<intptr_t>(file.release());
  return kErrorSuccess;
}

uint32_t MappedFile::Read(uint64_t offset, void* out, size_t size) const {
  if (file_ == -1) return kErrorInvalidHandle;
  const HANDLE file = reinterpret_cast<HANDLE>(file_);
  // Reads go from the file's position, which is moved only when a read does
  // not start where the last one ended: Wine serves a read at a given offset
  // (OVERLAPPED) several times slower than one from the position.
  if (offset != position_) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(file, to, /*lpNewFilePointer=*/nullptr, FILE_BEGIN)) {
      return ::GetLastError();
    }
    position_ = offset;
  }
  auto* at = static_cast<char*>(out);
  while (size != 0) {
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file, at, wanted, &got, /*lpOverlapped=*/nullptr)) {
      const DWORD error = ::GetLastError();
      position_ = ~uint64_t{0};  // unknown: the next read moves it first
      return error;
    }
    position_ += got;
    if (got == 0) return kErrorHandleEof;
    at += got;
    size -= got;
  }
  return kErrorSuccess;
}

void MappedFile::CloseFile() {
  if (file_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(file_));
  file_ = -1;
  position_ = 0;
}

void MappedFile::Close() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
  CloseFile();
}

}  // namespace veloxa::platform
