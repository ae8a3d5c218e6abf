// Windows error numbers, used as the one error vocabulary on every build.
//
// Platform functions return 0 on success or one of these numbers; the POSIX
// implementations map errno onto them (MapErrno), so error reports carry the
// same numbers everywhere.
#pragma once

#include <cstdint>

namespace veloxa::platform {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorHandleEof = 38;
constexpr uint32_t kErrorHandleDiskFull = 39;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorWaitTimeout = 258;
constexpr uint32_t kErrorNotOwner = 288;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorCancelled = 1223;
constexpr uint32_t kErrorTimeout = 1460;

// The Windows error number closest to a POSIX errno value (kErrorInvalidFunction
// when nothing fits). Defined on every build so both can be tested.
uint32_t MapErrno(int posix_errno);

}  // namespace veloxa::platform
