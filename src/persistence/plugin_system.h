// CPluginSystem: facts about the user's system that need no object.
#pragma once

#include <string>

namespace veloxa {

class CPluginSystem {
 public:
  // The user's language as an ISO 639 two-letter name such as "en"; empty
  // (and reported) on failure.
  static std::wstring GetBrowserLang();
};

}  // namespace veloxa
