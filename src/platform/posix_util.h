// Helpers shared by the POSIX implementations of the platform layer.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/text.h"

namespace veloxa::platform {

// A wide path as the file system's UTF-8 bytes.
inline std::string NativePath(const std::wstring& path) {
  return WideToUtf8(path);
}

// The Windows error number of the calling thread's errno.
inline uint32_t LastErrno() {
  return MapErrno(errno);
}

}  // namespace veloxa::platform
