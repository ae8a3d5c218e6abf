// CPluginClient: facts about the machine, the user and the browser that the
// module reports to the account server, and the installation identifier the
// server knows the installation by.
//
// Every fact is a wide string. A fact the system cannot give is reported
// (areas 1, 2 and 7) and returned empty; the computer name returns "err <n>"
// instead, so that the identifier, which hashes it, still exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// <windows.h> turns these names into macros of its own functions; the
// members below keep their names. A Windows file that includes <windows.h>
// after this header and calls them must call GetUserNameW / GetComputerNameW
// for the system's functions.
#ifdef GetUserName
#undef GetUserName
#endif
#ifdef GetComputerName
#undef GetComputerName
#endif

namespace veloxa {

class CPluginClient {
 public:
  // The process's object, created on first use under the client lock; never
  // null, never destroyed.
  static CPluginClient* GetInstance();

  CPluginClient() = default;
  CPluginClient(const CPluginClient&) = delete;
  CPluginClient& operator=(const CPluginClient&) = delete;

  // The browser's major version: the registry's "Version" text up to its
  // first dot ("9" for "9.11.9600.18376"); empty (and reported) when it
  // cannot be read.
  std::wstring GetBrowserVer() const;

  // The logged-on user's name; empty (and reported) on failure.
  static std::wstring GetUserName();

  // The computer's NetBIOS name; on failure (reported) "err <error>".
  static std::wstring GetComputerName();

  // The hardware addresses of the first two network adapters that have a
  // non-zero one, as FormatMacId writes them. Empty when the adapters cannot
  // be listed (reported unless memory ran out) or none qualifies.
  std::wstring GetMacId(bool separated) const;

  // The installation identifier: SHA-1 of GetMacId(false) followed by
  // GetComputerName(), in the ANSI code page, as 40 lower-case hexadecimal
  // digits. Computed once per object under the client lock and cached; empty
  // (and not cached) only if the digest cannot be computed.
  std::wstring GetPluginId();

 private:
  std::wstring plugin_id_;  // guarded by the client lock
};

// The text before the first dot of a version text (all of it without a dot).
std::wstring BrowserMajorVersion(const std::wstring& version_text);

// Hardware addresses as GetMacId writes them: each address with a non-zero
// byte as lower-case hex byte pairs joined by ":", at most two addresses,
// joined by "-" when `separated` is true and run together otherwise. Empty and
// all-zero addresses are skipped and do not count towards the two.
std::wstring FormatMacId(const std::vector<std::vector<uint8_t>>& addresses, bool separated);

}  // namespace veloxa
