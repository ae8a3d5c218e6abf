#include <windows.h>

#include <utility>

#include "platform/error.h"
#include "platform/mapped_file.h"
#include "platform/win_handle.h"

namespace veloxa::platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

uint32_t MappedFile::Open(const std::wstring& path) {
  Close();
  // Others may read, rename or delete the file meanwhile, never write it.
  UniqueKernelHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE,
                                        /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return ::GetLastError();
  }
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
  // The view keeps the mapping and the file alive; both handles close here.
  data_ = static_cast<const uint8_t*>(view);
  size_ = static_cast<size_t>(size.QuadPart);
  return kErrorSuccess;
}

void MappedFile::Close() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace veloxa::platform
