// Move-only owners of Win32 handles for the Windows implementations.
#pragma once

#include <windows.h>

#include <objbase.h>

#include <cstdint>
#include <utility>

namespace veloxa::platform {

// Owns one handle; Close is the function that frees it, Invalid its empty value.
template <typename T, auto Close, T Invalid>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(T value) : value_(value) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : value_(std::exchange(other.value_, Invalid)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, Invalid));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  T get() const { return value_; }
  explicit operator bool() const { return value_ != Invalid; }
  T release() { return std::exchange(value_, Invalid); }
  void reset(T value = Invalid) {
    if (value_ != Invalid) Close(value_);
    value_ = value;
  }
  // Frees what was held, then lends the address to an out-parameter.
  T* put() {
    reset();
    return &value_;
  }

 private:
  T value_ = Invalid;
};

inline void FreeTaskMemory(wchar_t* text) {
  ::CoTaskMemFree(text);
}

inline void CloseKernelHandle(HANDLE handle) {
  ::CloseHandle(handle);
}
inline void FreeModuleHandle(HMODULE module) {
  ::FreeLibrary(module);
}

// A handle whose empty value is null (mutexes, processes, threads).
using UniqueKernelHandle = UniqueHandle<HANDLE, CloseKernelHandle, nullptr>;
using UniqueModule = UniqueHandle<HMODULE, FreeModuleHandle, nullptr>;
// A string the callee allocated with the COM task allocator.
using UniqueTaskString = UniqueHandle<wchar_t*, FreeTaskMemory, nullptr>;

inline uint32_t LastWindowsError() {
  return ::GetLastError();
}

}  // namespace veloxa::platform
