/*
 * Turns an errno value into the nearest Windows error number with one stateless switch; several
 * inputs share a result, so the original errno cannot be recovered from it.
 */
#include "platform/error.h"

#include <cerrno>

namespace veloxa::platform {

uint32_t MapErrno(int posix_errno) {
  switch (posix_errno) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      // A missing parent folder also gives ENOENT, so it too comes out as 2, not 3.
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EXDEV:
      return kErrorNotSameDevice;
    case EROFS:
      return kErrorWriteProtect;
#if defined(EWOULDBLOCK) && EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, a second label would be a duplicate case
    // and would not compile.
    case EWOULDBLOCK:
#endif
    case EAGAIN:
      return kErrorSharingViolation;
    case ENOSPC:
      return kErrorDiskFull;
    case EEXIST:
      return kErrorAlreadyExists;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EBUSY:
      return kErrorBusy;
    case ETIMEDOUT:
      return kErrorTimeout;
    case ECANCELED:
      return kErrorCancelled;
    case EIO:
      return kErrorIoDevice;
    case ENOSYS:
    case ENOTSUP:
      return kErrorNotSupported;
    default:
      return kErrorInvalidFunction;
  }
}

}  // namespace veloxa::platform
