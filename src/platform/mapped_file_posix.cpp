/*
 * Maps whole files for reading with mmap and keeps the descriptor beside the view for pread. Open
 * sets the fields only after its last step has succeeded, so a failure leaves the object closed.
 * View and descriptor can end separately: CloseFile gives up the descriptor alone, Close gives up
 * both, and a move leaves the source with neither.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/mapped_file.h"
#include "platform/posix_util.h"

namespace veloxa::platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      file_(std::exchange(other.file_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    file_ = std::exchange(other.file_, -1);
  }
  return *this;
}

uint32_t MappedFile::Open(const std::wstring& path) {
  Close();
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastErrno();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may change errno.
    const uint32_t error = LastErrno();
    ::close(fd);
    return error;
  }
  // mmap refuses a length of 0, so an empty file gets its own error here.
  if (info.st_size <= 0) {
    ::close(fd);
    return kErrorInvalidParameter;
  }
  void* view = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    const uint32_t error = LastErrno();
    ::close(fd);
    return error;
  }
  data_ = static_cast<const uint8_t*>(view);
  size_ = static_cast<size_t>(info.st_size);
  file_ = fd;
  return kErrorSuccess;
}

uint32_t MappedFile::Read(uint64_t offset, void* out, size_t size) const {
  if (file_ < 0) return kErrorInvalidHandle;
  auto* at = static_cast<char*>(out);
  while (size != 0) {
    const ssize_t got = ::pread(static_cast<int>(file_), at, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    if (got == 0) return kErrorHandleEof;
    // pread may return less than asked: with 100 bytes wanted and 60 got, the next round asks for
    // 40 at 60 further on.
    at += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return kErrorSuccess;
}

void MappedFile::CloseFile() {
  if (file_ >= 0) ::close(static_cast<int>(file_));
  file_ = -1;
}

void MappedFile::Close() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  CloseFile();
}

}  // namespace veloxa::platform
