#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/mapped_file.h"
#include "platform/posix_util.h"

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
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastErrno();
  struct stat info {};
  uint32_t error = kErrorSuccess;
  if (::fstat(fd, &info) != 0) {
    error = LastErrno();
  } else if (info.st_size <= 0) {
    error = kErrorInvalidParameter;
  } else {
    // Every page is read at once (a mapped file is read whole to be checked),
    // which costs far less than a fault per page.
    int flags = MAP_SHARED;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;
#endif
    void* view = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, flags, fd, 0);
    if (view == MAP_FAILED) {
      error = LastErrno();
    } else {
      data_ = static_cast<const uint8_t*>(view);
      size_ = static_cast<size_t>(info.st_size);
    }
  }
  ::close(fd);  // the mapping keeps the file
  return error;
}

void MappedFile::Close() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace veloxa::platform
