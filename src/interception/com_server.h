// Our COM server's own plumbing: the module's lock count and the class
// factory of our creatable classes (the general COM owners are the
// platform's, platform/win_owners.h).
//
// The module counts every live object and every LockServer lock in one
// process-wide number; DllCanUnloadNow answers from it. Objects take a
// ModuleReference member, so the count follows their lifetime without code on
// each path.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <unknwn.h>

#include <new>

#include "platform/win_owners.h"

namespace veloxa::com {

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

// ---- Class factory --------------------------------------------------------------

// The class factory of a creatable class T, which provides
//   static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) noexcept;
// (aggregation rules included). LockServer counts in the module's lock count.
template <typename T>
class ClassFactory final : public RefCounted<IClassFactory> {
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
  ~ClassFactory() override = default;
};

}  // namespace veloxa::com
