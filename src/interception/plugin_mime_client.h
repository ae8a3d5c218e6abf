// The process's namespace registration: while the one CPluginMimeClient of the
// process exists, urlmon sends the process's "http" requests through
// WBPassthru instead of the system's http handler.
//
// The registration is a temporary namespace handler of the process's internet
// session (nothing is written to the registry). Its class factory wraps the
// system's own http handler, which every request gets as its target. The user
// may ask for "https" requests to be examined as well (setting "blockhttps");
// then "https" is registered the same way, over the system's https handler.
//
// Threads: creating the registration needs the system handler's class
// factory, which urlmon gives out only on single-threaded apartment threads
// (the browser's threads). GetInstance and ClearInstance serialise on a lock
// of their own; callers may hold the helper object's instance lock.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <urlmon.h>

#include <mutex>
#include <string>
#include <vector>

#include "interception/com_server.h"

namespace veloxa {

class CPluginMimeClient {
 public:
  // The process's instance, created (and thereby registered) on the first call
  // after start or after ClearInstance. Never null unless memory ran out.
  static CPluginMimeClient* GetInstance();
  // Destroys the instance, if any, which removes the registration.
  static void ClearInstance();
  // True iff an instance exists.
  static bool HasInstance();

  // Registers "http" (and "https" when `https` is true). Failures are reported
  // (area 3) and leave the object without that registration.
  explicit CPluginMimeClient(bool https);
  // Removes every registration this object made.
  ~CPluginMimeClient();
  CPluginMimeClient(const CPluginMimeClient&) = delete;
  CPluginMimeClient& operator=(const CPluginMimeClient&) = delete;

  // True iff `scheme` ("http" or "https") is registered by this object.
  bool IsRegistered(const std::wstring& scheme) const;

 private:
  struct Registration {
    std::wstring scheme;
    com::ComPtr<IClassFactory> factory;
  };

  void Register(const std::wstring& scheme, REFCLSID system_handler);

  std::vector<Registration> registrations_;
};

}  // namespace veloxa
