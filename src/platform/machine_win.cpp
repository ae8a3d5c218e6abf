/*
 * Asks Windows for facts about the machine and its user: a version string from the registry, the
 * logon and computer names, a language code and the adapters' hardware addresses. The functions
 * share no state and can be called in any order; each returns 0 or a Windows error number. Text
 * results are written only on success, while the address list is emptied at the start. Owners hold
 * the registry key and the heap block, so early returns release them too.
 */
#include <windows.h>
#include <winsock2.h>

#include <iphlpapi.h>

#include <algorithm>
#include <memory>

#include "platform/machine.h"
#include "platform/win_owners.h"

namespace veloxa::platform {
namespace {

void CloseKey(HKEY key) {
  ::RegCloseKey(key);
}
using UniqueKey = UniqueHandle<HKEY, CloseKey, nullptr>;

struct HeapDeleter {
  void operator()(void* block) const { ::HeapFree(::GetProcessHeap(), /*dwFlags=*/0, block); }
};

}  // namespace

uint32_t GetBrowserVersionText(std::wstring* version, BrowserVersionStep* failed_step) {
  UniqueKey key;
  LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Internet Explorer",
                                   /*ulOptions=*/0, KEY_QUERY_VALUE, key.put());
  if (status != ERROR_SUCCESS) {
    *failed_step = BrowserVersionStep::kOpenKey;
    return static_cast<uint32_t>(status);
  }
  // Room for 510 bytes, and one more character for a terminator the value may lack.
  wchar_t buffer[256] = {};
  DWORD type = 0;
  // Counted in bytes, in and out. A longer value fails with ERROR_MORE_DATA; otherwise the call
  // stores the value's own length here, so 22 bytes give 11 characters below.
  DWORD size = 510;
  status = ::RegQueryValueExW(key.get(), L"Version", /*lpReserved=*/nullptr, &type,
                              reinterpret_cast<BYTE*>(buffer), &size);
  // The query succeeds for a value of whatever type, and a number's bytes would otherwise be taken
  // for text.
  if (status == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) {
    status = ERROR_INVALID_DATA;
  }
  if (status != ERROR_SUCCESS) {
    *failed_step = BrowserVersionStep::kQueryValue;
    return static_cast<uint32_t>(status);
  }
  *version = std::wstring(buffer, size / sizeof(wchar_t));
  // The stored length usually counts the terminator, which would stay inside the string and make
  // it unequal to the same text without one.
  version->resize(wcsnlen(version->c_str(), version->size()));
  return ERROR_SUCCESS;
}

uint32_t GetLogonUserName(std::wstring* name) {
  wchar_t buffer[257];  // UNLEN + 1
  DWORD size = 257;
  if (!::GetUserNameW(buffer, &size)) return LastWindowsError();
  *name = buffer;
  return ERROR_SUCCESS;
}

uint32_t GetNetBiosComputerName(std::wstring* name) {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buffer, &size)) return LastWindowsError();
  *name = std::wstring(buffer, size);
  return ERROR_SUCCESS;
}

uint32_t GetUserLanguage(std::wstring* language) {
  const LCID locale = MAKELCID(::GetUserDefaultLangID(), SORT_DEFAULT);
  wchar_t buffer[128];
  if (::GetLocaleInfoW(locale, LOCALE_SISO639LANGNAME, buffer, 127) == 0) {
    return LastWindowsError();
  }
  *language = buffer;
  return ERROR_SUCCESS;
}

uint32_t GetAdapterHardwareAddresses(std::vector<std::vector<uint8_t>>* addresses) {
  addresses->clear();
  // Windows tells the size it needs when the buffer is too small; the list
  // may grow between calls, so it is asked at most three times.
  ULONG size = 15000;
  std::unique_ptr<void, HeapDeleter> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // An overflow leaves the needed size in `size`, so the next round allocates that much. A third
  // overflow ends the loop and is returned as the error.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.reset(::HeapAlloc(::GetProcessHeap(), /*dwFlags=*/0, size));
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    result = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, /*Reserved=*/nullptr,
                                    static_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (result != ERROR_SUCCESS) return result;
  for (const IP_ADAPTER_ADDRESSES* adapter = static_cast<IP_ADAPTER_ADDRESSES*>(buffer.get());
       adapter != nullptr; adapter = adapter->Next) {
    // An adapter without a hardware address has length 0 and adds an empty vector, so the list
    // keeps one item per adapter.
    const ULONG length =
        std::min<ULONG>(adapter->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    addresses->emplace_back(adapter->PhysicalAddress, adapter->PhysicalAddress + length);
  }
  return ERROR_SUCCESS;
}

}  // namespace veloxa::platform
