// Small COM helpers of the module: owners for COM references, registry keys,
// BSTRs and VARIANTs, the module's lock count, and a class factory for our own
// creatable classes.
//
// The module counts every live object and every LockServer lock in one
// process-wide number; DllCanUnloadNow answers from it. Objects take a
// ModuleReference member, so the count follows their lifetime without code on
// each path.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#include <unknwn.h>
#include <wrl/client.h>

#include <atomic>
#include <new>
#include <utility>

#include "platform/win_handle.h"

namespace veloxa::com {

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

// ---- Module lock count --------------------------------------------------------

// Live objects and server locks of the module.
void LockModule();
void UnlockModule();
long ModuleLockCount();

// Holds one count of the module's lock count for its lifetime.
class ModuleReference {
 public:
  ModuleReference() { LockModule(); }
  ~ModuleReference() { UnlockModule(); }
  ModuleReference(const ModuleReference&) = delete;
  ModuleReference& operator=(const ModuleReference&) = delete;
};

// ---- Owners ---------------------------------------------------------------------

inline void CloseRegistryKey(HKEY key) {
  ::RegCloseKey(key);
}
using UniqueRegKey = platform::UniqueHandle<HKEY, CloseRegistryKey, nullptr>;

inline void FreeBstr(BSTR text) {
  ::SysFreeString(text);
}
using UniqueBstr = platform::UniqueHandle<BSTR, FreeBstr, nullptr>;

inline void FreeTaskMemString(LPWSTR text) {
  ::CoTaskMemFree(text);
}
using UniqueTaskMemString = platform::UniqueHandle<LPWSTR, FreeTaskMemString, nullptr>;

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

// ---- Class factory --------------------------------------------------------------

// The class factory of a creatable class T, which provides
//   static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) noexcept;
// (aggregation rules included). LockServer counts in the module's lock count.
template <typename T>
class ClassFactory final : public IClassFactory {
 public:
  // A new factory with one reference, or null when memory ran out.
  static ClassFactory* Create() noexcept { return new (std::nothrow) ClassFactory; }

  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() noexcept override { return ++references_; }
  STDMETHODIMP_(ULONG) Release() noexcept override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) noexcept override {
    if (!object) return E_POINTER;
    *object = nullptr;
    return T::CreateInstance(outer, iid, object);
  }
  STDMETHODIMP LockServer(BOOL lock) noexcept override {
    if (lock) {
      LockModule();
    } else {
      UnlockModule();
    }
    return S_OK;
  }

 private:
  ClassFactory() = default;
  ~ClassFactory() = default;

  std::atomic<ULONG> references_{1};
};

}  // namespace veloxa::com
