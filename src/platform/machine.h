// Facts about the machine, the user and the browser.
//
// Each function returns 0 or a Windows error number (error.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veloxa::platform {

// Which step of reading the browser's version failed.
enum class BrowserVersionStep { kOpenKey, kQueryValue };

// The browser's version text, as the registry holds it (value "Version" of
// HKLM\SOFTWARE\Microsoft\Internet Explorer, e.g. "9.11.9600.18376"). POSIX
// has no browser: the text is VELOXA_BROWSER_VERSION from the environment,
// else the build setting kSimulatedBrowserVersion. On failure `*failed_step`
// tells which step failed.
uint32_t GetBrowserVersionText(std::wstring* version, BrowserVersionStep* failed_step);

// The logged-on user's name (GetUserNameW; POSIX: the passwd entry's name).
uint32_t GetLogonUserName(std::wstring* name);

// The computer's NetBIOS name (GetComputerNameW; POSIX: the host name up to
// its first dot, upper-cased and cut to 15 characters as NetBIOS does).
uint32_t GetNetBiosComputerName(std::wstring* name);

// The user's language as an ISO 639 two-letter name such as "en"
// (GetLocaleInfoW(LOCALE_SISO639LANGNAME) of the user's default language;
// POSIX: from LC_ALL, LC_MESSAGES or LANG, "en" for C/POSIX or when unset).
uint32_t GetUserLanguage(std::wstring* language);

// The hardware addresses of the network adapters, in the order the system
// lists them, all-zero and empty ones included (GetAdaptersAddresses for all
// families; POSIX: getifaddrs' AF_PACKET entries). An empty list is success.
uint32_t GetAdapterHardwareAddresses(std::vector<std::vector<uint8_t>>* addresses);

}  // namespace veloxa::platform
