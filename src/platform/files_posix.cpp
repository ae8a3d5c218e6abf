/*
 * Implements the exclusive file and the whole-file operations with POSIX calls. ExclusiveFile owns
 * one descriptor, and the flock() taken in Open lives exactly as long as that descriptor does.
 * Reading, writing and copying go through it, so they fail at once when another opener holds the
 * file. Rename, delete and the existence check work on paths and take no lock. For flushed writes
 * the file's bytes are synced first, and the parent folder after that if its entries changed.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/files.h"
#include "platform/posix_util.h"

namespace veloxa::platform {
namespace {

// Writes all of `bytes` to `fd`, retrying short writes.
uint32_t WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    // With 10 bytes to write and 6 accepted, the next round starts at offset 6 and asks for 4.
    done += static_cast<size_t>(written);
  }
  return kErrorSuccess;
}

// Makes a rename or a new directory entry in the folder of `path` durable.
uint32_t SyncParentFolder(const std::wstring& path) {
  std::string folder = NativePath(path);
  const size_t slash = folder.find_last_of('/');
  // "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives the current folder.
  folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastErrno();
  const uint32_t error = ::fsync(fd) == 0 ? kErrorSuccess : LastErrno();
  ::close(fd);
  return error;
}

}  // namespace

ExclusiveFile::~ExclusiveFile() {
  Close();
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept : fd_(other.fd_), mode_(other.mode_) {
  // Without this both objects would close the same descriptor number, which may by then belong to
  // another file.
  other.fd_ = -1;
}

ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    mode_ = other.mode_;
    other.fd_ = -1;
  }
  return *this;
}

uint32_t ExclusiveFile::Open(const std::wstring& path, Access access, WriteMode mode) {
  Close();
  // O_TRUNC is left out because the lock is not held yet: truncating here would empty a file
  // another opener is using. Rewrite does it later.
  const int flags = access == Access::kRead ? O_RDONLY : (O_RDWR | O_CREAT);
  const int fd = ::open(NativePath(path).c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return LastErrno();
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return kErrorAccessDenied;  // as CreateFile answers for a folder
  }
  // The lock belongs to this open() call, not to the process, so a second Open of the same file in
  // this process is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // The error is worked out before close(), which may overwrite errno.
    const uint32_t error =
        (errno == EWOULDBLOCK || errno == EAGAIN) ? kErrorSharingViolation : LastErrno();
    ::close(fd);
    return error;
  }
  fd_ = fd;
  mode_ = mode;
  return kErrorSuccess;
}

bool ExclusiveFile::IsOpen() const {
  return fd_ >= 0;
}

uint32_t ExclusiveFile::ReadAll(std::string* bytes) {
  if (fd_ < 0) return kErrorInvalidHandle;
  bytes->clear();
  // Room for the whole file at once, so a list of megabytes is not copied
  // from one growing buffer into the next.
  struct stat info {};
  // The size is only a hint; the loop below reads until read() returns 0, even if fstat() fails.
  if (::fstat(fd_, &info) == 0 && info.st_size > 0)
    bytes->reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    if (got == 0) return kErrorSuccess;
    bytes->append(buffer, static_cast<size_t>(got));
  }
}

uint32_t ExclusiveFile::Rewrite(std::string_view bytes) {
  if (fd_ < 0) return kErrorInvalidHandle;
  // ftruncate() leaves the file position alone. After reading 100 bytes, a write without the seek
  // would start at offset 100 and leave a gap of zeros before it.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return LastErrno();
  if (const uint32_t error = WriteAll(fd_, bytes)) return error;
  if (mode_ == WriteMode::kFlushed && ::fsync(fd_) != 0) return LastErrno();
  return kErrorSuccess;
}

void ExclusiveFile::Close() {
  if (fd_ >= 0) ::close(fd_);  // also drops the lock
  fd_ = -1;
}

bool FileExists(const std::wstring& path) {
  struct stat info;
  return ::stat(NativePath(path).c_str(), &info) == 0;
}

uint32_t ReadWholeFile(const std::wstring& path, std::string* bytes) {
  ExclusiveFile file;
  if (const uint32_t error = file.Open(path, ExclusiveFile::Access::kRead)) return error;
  return file.ReadAll(bytes);
}

uint32_t WriteWholeFile(const std::wstring& path, std::string_view bytes, WriteMode mode) {
  // Must be asked before Open, which creates the file; only a new entry needs its folder synced.
  const bool existed = FileExists(path);
  ExclusiveFile file;
  if (const uint32_t error = file.Open(path, ExclusiveFile::Access::kWrite, mode)) return error;
  if (const uint32_t error = file.Rewrite(bytes)) return error;
  if (mode == WriteMode::kFlushed && !existed) return SyncParentFolder(path);
  return kErrorSuccess;
}

uint32_t MoveFileReplacing(const std::wstring& from, const std::wstring& to, WriteMode mode) {
  if (::rename(NativePath(from).c_str(), NativePath(to).c_str()) != 0) return LastErrno();
  return mode == WriteMode::kFlushed ? SyncParentFolder(to) : kErrorSuccess;
}

uint32_t CopyFileReplacing(const std::wstring& from, const std::wstring& to) {
  // The source stays locked until the copy is written. Copying a file onto itself therefore fails
  // with a sharing violation before anything is truncated.
  ExclusiveFile source;
  if (const uint32_t error = source.Open(from, ExclusiveFile::Access::kRead)) return error;
  std::string bytes;
  if (const uint32_t error = source.ReadAll(&bytes)) return error;
  return WriteWholeFile(to, bytes);
}

uint32_t RemoveFile(const std::wstring& path) {
  struct stat info;
  const std::string native = NativePath(path);
  // lstat() does not follow links, so a link to a folder is itself removed.
  if (::lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return kErrorAccessDenied;
  return ::unlink(native.c_str()) == 0 ? kErrorSuccess : LastErrno();
}

uint32_t MakeFolder(const std::wstring& path) {
  if (::mkdir(NativePath(path).c_str(), 0755) == 0) return kErrorSuccess;
  // For mkdir() ENOENT means the parent is missing, hence 3 instead of the usual 2.
  return errno == ENOENT ? kErrorPathNotFound : LastErrno();
}

}  // namespace veloxa::platform
