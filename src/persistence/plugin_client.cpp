/*
 * Collects facts about the machine, user and browser from the platform layer and turns a failure
 * into an error report plus a fallback text. GetPluginId combines two of these facts, the adapter
 * addresses and the computer name, into a hash that it caches in the shared object. One lock
 * guards both the creation of that object and the cached hash. It is not recursive, so code that
 * runs while it is held must not call GetInstance or GetPluginId.
 */
#include "persistence/plugin_client.h"

#include <algorithm>
#include <mutex>

#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/machine.h"
#include "platform/sha1.h"
#include "platform/text.h"

namespace veloxa {
namespace {

// ERROR_NO_DATA: what Windows answers when there is no adapter at all.
constexpr uint32_t kErrorNoData = 232;

// The client lock: guards GetInstance and the cached identifier.
std::mutex& ClientLock() {
  // Never deleted, so code that still runs while static objects are being destroyed can take it.
  static std::mutex* lock = new std::mutex;  // lives until the process ends
  return *lock;
}

CPluginClient* g_instance = nullptr;  // guarded by the client lock

// Two lower-case hexadecimal digits ("%2.2x").
void AppendHexByte(uint8_t byte, std::wstring* text) {
  // The high half comes first and a leading zero is kept: 0x0A gives "0a".
  constexpr wchar_t kDigits[] = L"0123456789abcdef";
  *text += kDigits[byte >> 4];
  *text += kDigits[byte & 0xF];
}

}  // namespace

CPluginClient* CPluginClient::GetInstance() {
  std::lock_guard<std::mutex> guard(ClientLock());
  if (g_instance == nullptr) g_instance = new CPluginClient();
  return g_instance;
}

std::wstring BrowserMajorVersion(const std::wstring& version_text) {
  // Without a dot, find gives npos and substr then keeps the whole text.
  return version_text.substr(0, version_text.find(L'.'));
}

std::wstring CPluginClient::GetBrowserVer() const {
  std::wstring version;
  platform::BrowserVersionStep step = platform::BrowserVersionStep::kOpenKey;
  // `step` tells which of the two registry calls failed, and so which code is reported.
  if (const uint32_t error = platform::GetBrowserVersionText(&version, &step)) {
    if (step == platform::BrowserVersionStep::kOpenKey) {
      ReportError(error, PLUGIN_ERROR_BROWSER_FACTS, BROWSER_FACTS_ERROR_OPEN_KEY,
                  L"Client::GetBrowserVer - Failed reg open", false);
    } else {
      ReportError(error, PLUGIN_ERROR_BROWSER_FACTS, BROWSER_FACTS_ERROR_QUERY_VALUE,
                  L"Client::GetBrowserVer - Failed reg query value", false);
    }
    return std::wstring();
  }
  return BrowserMajorVersion(version);
}

std::wstring CPluginClient::GetUserName() {
  std::wstring name;
  if (const uint32_t error = platform::GetLogonUserName(&name)) {
    ReportError(error, PLUGIN_ERROR_SYSTEM, SYSTEM_ERROR_USER_NAME, L"Client::GetUserName - Failed",
                false);
    return std::wstring();
  }
  return name;
}

std::wstring CPluginClient::GetComputerName() {
  std::wstring name;
  if (const uint32_t error = platform::GetNetBiosComputerName(&name)) {
    ReportError(error, PLUGIN_ERROR_SYSTEM, SYSTEM_ERROR_COMPUTER_NAME,
                L"Client::GetComputerName - Failed", false);
    // This text goes into the hash of GetPluginId like a real name, for example "err 5" for error
    // 5.
    return L"err " + std::to_wstring(error);
  }
  return name;
}

// The addresses 00 00, 0A 1B and 2C 3D give "0a:1b-2c:3d" when separated and "0a:1b2c:3d" when
// not.
std::wstring FormatMacId(const std::vector<std::vector<uint8_t>>& addresses, bool separated) {
  std::wstring result;
  int appended = 0;
  for (const std::vector<uint8_t>& address : addresses) {
    if (appended == 2) break;
    if (std::all_of(address.begin(), address.end(), [](uint8_t byte) { return byte == 0; })) {
      continue;  // also the empty address
    }
    std::wstring text;
    for (const uint8_t byte : address) {
      if (!text.empty()) text += L':';
      AppendHexByte(byte, &text);
    }
    if (separated && !result.empty()) result += L'-';
    result += text;
    ++appended;
  }
  return result;
}

std::wstring CPluginClient::GetMacId(bool separated) const {
  std::vector<std::vector<uint8_t>> addresses;
  uint32_t error = platform::GetAdapterHardwareAddresses(&addresses);
  if (error == platform::kErrorNotEnoughMemory) return std::wstring();
  // A successful but empty answer is reported like a failure. Adapters that have only zero
  // addresses are not: FormatMacId returns empty text for them.
  if (error == platform::kErrorSuccess && addresses.empty()) error = kErrorNoData;
  if (error != platform::kErrorSuccess) {
    ReportError(error, PLUGIN_ERROR_CLIENT_ID, CLIENT_ID_ERROR_ADAPTERS,
                L"Client::GetMacId - Failed GetAdaptersAddresses", false);
    return std::wstring();
  }
  return FormatMacId(addresses, separated);
}

std::wstring CPluginClient::GetPluginId() {
  std::lock_guard<std::mutex> guard(ClientLock());
  // Empty means not computed yet, so a failed digest below is tried again on the next call.
  if (plugin_id_.empty()) {
    // Both parts and their order decide the identifier; changing either one, or the unseparated
    // form, would give existing installations a new one. Without a usable adapter the computer
    // name alone is hashed.
    const std::wstring source = GetMacId(false) + GetComputerName();
    platform::Sha1Digest digest{};
    if (platform::ComputeSha1(platform::WideToAnsi(source), &digest) != 0) return std::wstring();
    std::wstring id;
    for (const uint8_t byte : digest) AppendHexByte(byte, &id);
    plugin_id_ = id;
  }
  return plugin_id_;
}

}  // namespace veloxa
