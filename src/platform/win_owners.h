// Owners of the Windows resources the module holds, and the small COM
// plumbing every Windows file shares.
//
// Each resource has one move-only owner that frees it on every path: kernel
// handles and files, modules, registry keys, memory of the COM task allocator
// and of LocalAlloc, certificate stores, contexts and chains, crypt messages,
// CNG algorithms and hashes, menus, windows, GDI objects, icons, device contexts
// and theme data. Taking the address of an owner (put()) frees what it held first,
// so an out-parameter never leaks an earlier value.
//
// Windows only: the portable core never includes this header.
#pragma once

#include <windows.h>
// windows.h first: the headers below build on it.
#include <bcrypt.h>
#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#include <unknwn.h>
#include <wincrypt.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace veloxa::platform {

// ---- The owner template ---------------------------------------------------------

// Owns one value of Traits::Type; Traits::Close frees it, Traits::Invalid()
// is the empty value.
template <typename Traits>
class UniqueResource {
 public:
  using Type = typename Traits::Type;

  UniqueResource() = default;
  explicit UniqueResource(Type value) : value_(value) {}
  ~UniqueResource() { reset(); }
  UniqueResource(UniqueResource&& other) noexcept
      : value_(std::exchange(other.value_, Traits::Invalid())) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, Traits::Invalid()));
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  Type get() const { return value_; }
  explicit operator bool() const { return value_ != Traits::Invalid(); }
  Type release() { return std::exchange(value_, Traits::Invalid()); }
  void reset(Type value = Traits::Invalid()) {
    if (value_ != Traits::Invalid()) Traits::Close(value_);
    value_ = value;
  }
  // Frees what was held, then lends the address to an out-parameter.
  Type* put() {
    reset();
    return &value_;
  }

 private:
  Type value_ = Traits::Invalid();
};

// Traits of a resource whose empty value is a constant of its type.
template <typename T, auto CloseFunction, T InvalidValue>
struct HandleTraits {
  using Type = T;
  static constexpr T Invalid() { return InvalidValue; }
  static void Close(T value) { CloseFunction(value); }
};

// An owner whose empty value is `Invalid` (null for most handles).
template <typename T, auto Close, T Invalid>
using UniqueHandle = UniqueResource<HandleTraits<T, Close, Invalid>>;

// ---- Kernel objects and modules -------------------------------------------------

inline void CloseKernelHandle(HANDLE handle) {
  ::CloseHandle(handle);
}
inline void FreeModuleHandle(HMODULE module) {
  ::FreeLibrary(module);
}

// A handle whose empty value is null (mutexes, events, processes, threads,
// file mappings).
using UniqueKernelHandle = UniqueHandle<HANDLE, CloseKernelHandle, nullptr>;

// A file handle: CreateFileW's empty value is INVALID_HANDLE_VALUE, which is no
// constant expression, so its traits name it in a function.
struct FileHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Type file) { ::CloseHandle(file); }
};
using UniqueFileHandle = UniqueResource<FileHandleTraits>;

using UniqueModule = UniqueHandle<HMODULE, FreeModuleHandle, nullptr>;

// ---- Memory ---------------------------------------------------------------------

inline void FreeTaskMemory(wchar_t* text) {
  ::CoTaskMemFree(text);
}
// A string the callee allocated with the COM task allocator.
using UniqueTaskString = UniqueHandle<wchar_t*, FreeTaskMemory, nullptr>;

template <typename T>
void FreeLocalMemory(T* block) {
  ::LocalFree(block);
}
// A block the callee allocated with LocalAlloc (the crypto API's *_ALLOC_FLAG
// results, FormatMessage's buffers).
template <typename T>
using UniqueLocalMemory = UniqueHandle<T*, FreeLocalMemory<T>, nullptr>;

// ---- Certificates and cryptography ----------------------------------------------

inline void CloseCertStore(HCERTSTORE store) {
  ::CertCloseStore(store, /*dwFlags=*/0);
}
inline void FreeCertContext(PCCERT_CONTEXT certificate) {
  ::CertFreeCertificateContext(certificate);
}
inline void FreeCertChain(PCCERT_CHAIN_CONTEXT chain) {
  ::CertFreeCertificateChain(chain);
}
inline void CloseCryptMessage(HCRYPTMSG message) {
  ::CryptMsgClose(message);
}
inline void CloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm) {
  ::BCryptCloseAlgorithmProvider(algorithm, /*dwFlags=*/0);
}
inline void DestroyHashObject(BCRYPT_HASH_HANDLE hash) {
  ::BCryptDestroyHash(hash);
}

using UniqueCertStore = UniqueHandle<HCERTSTORE, CloseCertStore, nullptr>;
using UniqueCertContext = UniqueHandle<PCCERT_CONTEXT, FreeCertContext, nullptr>;
using UniqueCertChain = UniqueHandle<PCCERT_CHAIN_CONTEXT, FreeCertChain, nullptr>;
using UniqueCryptMessage = UniqueHandle<HCRYPTMSG, CloseCryptMessage, nullptr>;
using UniqueAlgorithmProvider = UniqueHandle<BCRYPT_ALG_HANDLE, CloseAlgorithmProvider, nullptr>;
using UniqueHashObject = UniqueHandle<BCRYPT_HASH_HANDLE, DestroyHashObject, nullptr>;

// ---- User interface -------------------------------------------------------------

inline void DestroyMenuHandle(HMENU menu) {
  ::DestroyMenu(menu);
}
inline void DestroyWindowHandle(HWND window) {
  ::DestroyWindow(window);
}
inline void DestroyIconHandle(HICON icon) {
  ::DestroyIcon(icon);
}
template <typename T>
void DeleteGdiObject(T object) {
  ::DeleteObject(object);
}
inline void DeleteMemoryDc(HDC dc) {
  ::DeleteDC(dc);
}

using UniqueMenu = UniqueHandle<HMENU, DestroyMenuHandle, nullptr>;
// A window of this thread (a window is destroyed by the thread that made it).
using UniqueWindow = UniqueHandle<HWND, DestroyWindowHandle, nullptr>;
// An icon the module created (LoadImageW without LR_SHARED, CreateIcon...).
using UniqueIcon = UniqueHandle<HICON, DestroyIconHandle, nullptr>;
// A pen, brush, font, bitmap or region the module created.
template <typename T>
using UniqueGdiObject = UniqueHandle<T, DeleteGdiObject<T>, nullptr>;
// A device context of CreateCompatibleDC / CreateDCW.
using UniqueMemoryDc = UniqueHandle<HDC, DeleteMemoryDc, nullptr>;

// A window's device context of GetDC / GetWindowDC, released to its window.
class WindowDc {
 public:
  // Takes over `dc`, got from `window` (null: none was got).
  WindowDc(HWND window, HDC dc) : window_(window), dc_(dc) {}
  ~WindowDc() {
    if (dc_) ::ReleaseDC(window_, dc_);
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;

  HDC get() const { return dc_; }
  explicit operator bool() const { return dc_ != nullptr; }

 private:
  HWND window_;
  HDC dc_;
};

// BeginPaint and EndPaint of one WM_PAINT.
class PaintScope {
 public:
  explicit PaintScope(HWND window) : window_(window), dc_(::BeginPaint(window, &paint_)) {}
  ~PaintScope() { ::EndPaint(window_, &paint_); }
  PaintScope(const PaintScope&) = delete;
  PaintScope& operator=(const PaintScope&) = delete;

  // Null when the window has nothing to paint into.
  HDC dc() const { return dc_; }
  const PAINTSTRUCT& paint() const { return paint_; }

 private:
  HWND window_;
  PAINTSTRUCT paint_{};
  HDC dc_;
};

// Theme data of uxtheme.dll, whose functions are looked up at run time: the
// owner keeps the close function it was opened with.
class UniqueThemeData {
 public:
  using CloseFunction = HRESULT(WINAPI*)(HANDLE theme);

  UniqueThemeData() = default;
  ~UniqueThemeData() { reset(); }
  UniqueThemeData(const UniqueThemeData&) = delete;
  UniqueThemeData& operator=(const UniqueThemeData&) = delete;

  HANDLE get() const { return theme_; }
  explicit operator bool() const { return theme_ != nullptr; }
  // Closes what was held (when a close function was given with it), then
  // holds `theme`, to be closed by `close` (null: never closed).
  void reset(HANDLE theme = nullptr, CloseFunction close = nullptr) {
    if (theme_ && close_) close_(theme_);
    theme_ = theme;
    close_ = close;
  }

 private:
  HANDLE theme_ = nullptr;
  CloseFunction close_ = nullptr;
};

inline uint32_t LastWindowsError() {
  return ::GetLastError();
}

}  // namespace veloxa::platform

namespace veloxa::com {

// ---- COM plumbing -----------------------------------------------------------------

using Microsoft::WRL::ComPtr;

// A ComPtr that takes over the one reference `object` already holds (a new
// object, an out-parameter). ComPtr::Attach must not be used for that: MinGW's
// adds a reference of its own, unlike the Windows SDK's.
template <typename T>
ComPtr<T> TakeOver(T* object) {
  ComPtr<T> owner;
  *owner.ReleaseAndGetAddressOf() = object;
  return owner;
}

// AddRef and Release of a COM object that is not aggregated, over one atomic
// count that starts at the creator's reference; the last Release deletes the
// object through the virtual destructor, so the derived class may keep its
// own private. The derived class writes QueryInterface (its interfaces, and
// AddRef for the reference it hands out).
//   class Sink final : public com::RefCounted<IDispatch, IServiceProvider> { ... };
template <typename... Interfaces>
class RefCounted : public Interfaces... {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  STDMETHODIMP_(ULONG) AddRef() noexcept override { return ++references_; }
  STDMETHODIMP_(ULONG) Release() noexcept override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> references_{1};
};

inline void CloseRegistryKey(HKEY key) {
  ::RegCloseKey(key);
}
using UniqueRegKey = platform::UniqueHandle<HKEY, CloseRegistryKey, nullptr>;

inline void FreeBstr(BSTR text) {
  ::SysFreeString(text);
}
using UniqueBstr = platform::UniqueHandle<BSTR, FreeBstr, nullptr>;

// A VARIANT cleared on destruction.
class ScopedVariant {
 public:
  ScopedVariant() { ::VariantInit(&value_); }
  ~ScopedVariant() { ::VariantClear(&value_); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;

  VARIANT* get() { return &value_; }
  const VARIANT& value() const { return value_; }
  // Clears what was held, then lends the address to an out-parameter.
  VARIANT* put() {
    ::VariantClear(&value_);
    return &value_;
  }

 private:
  VARIANT value_;
};

// Pairs CoInitializeEx with CoUninitialize on the same thread.
class ScopedCoInitialize {
 public:
  explicit ScopedCoInitialize(DWORD model = COINIT_APARTMENTTHREADED)
      : result_(::CoInitializeEx(nullptr, model)) {}
  ~ScopedCoInitialize() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ScopedCoInitialize(const ScopedCoInitialize&) = delete;
  ScopedCoInitialize& operator=(const ScopedCoInitialize&) = delete;

  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

}  // namespace veloxa::com
