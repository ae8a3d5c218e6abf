// POSIX has no browser and no NetBIOS: the facts are made to look like the
// ones Windows gives (an upper-case name of at most 15 characters, a
// two-letter language, adapter addresses in the system's order).
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "build_config.h"
#include "platform/machine.h"
#include "platform/posix_util.h"
#include "platform/system.h"

namespace veloxa::platform {
namespace {

bool IsAsciiLetter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// The language part of a locale name "language[_territory][.codeset][@modifier]"
// when it is an ISO 639 code (two letters, or three where no two-letter code
// exists); "en" for C, POSIX and anything else.
std::wstring LanguageOfLocale(const std::wstring& locale) {
  const std::wstring language = AsciiLower(locale.substr(0, locale.find_first_of(L"_.@")));
  if (language.size() < 2 || language.size() > 3) return L"en";
  for (const wchar_t c : language) {
    if (!IsAsciiLetter(c)) return L"en";
  }
  return language;
}

}  // namespace

uint32_t GetBrowserVersionText(std::wstring* version, BrowserVersionStep* /*failed_step*/) {
  *version = GetEnvironmentValue(L"VELOXA_BROWSER_VERSION");
  if (version->empty()) *version = config::kSimulatedBrowserVersion;
  return kErrorSuccess;
}

uint32_t GetLogonUserName(std::wstring* name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0) return MapErrno(error);
  if (found == nullptr || found->pw_name == nullptr) return kErrorFileNotFound;
  *name = Utf8ToWide(found->pw_name);
  return kErrorSuccess;
}

uint32_t GetNetBiosComputerName(std::wstring* name) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return LastErrno();
  std::wstring text = Utf8ToWide(host);
  text = text.substr(0, text.find(L'.'));
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  *name = text.substr(0, 15);
  return kErrorSuccess;
}

uint32_t GetUserLanguage(std::wstring* language) {
  // The first of these that is set names the locale of messages.
  std::wstring locale;
  for (const wchar_t* variable : {L"LC_ALL", L"LC_MESSAGES", L"LANG"}) {
    locale = GetEnvironmentValue(variable);
    if (!locale.empty()) break;
  }
  *language = LanguageOfLocale(locale);
  return kErrorSuccess;
}

uint32_t GetAdapterHardwareAddresses(std::vector<std::vector<uint8_t>>* addresses) {
  addresses->clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return LastErrno();
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
    addresses->emplace_back(link->sll_addr, link->sll_addr + length);
  }
  ::freeifaddrs(list);
  return kErrorSuccess;
}

}  // namespace veloxa::platform
