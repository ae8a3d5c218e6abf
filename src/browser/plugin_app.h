// The module's application object: decides whether the module may initialise
// in the process that loads it.
#pragma once

#include <string>

namespace veloxa {

class CPluginApp {
 public:
  // True iff the module may initialise in the process whose executable is
  // `executable_path`: the shell ("explorer.exe" anywhere in the lower-cased
  // path) loads browser helper objects too, and the module stays out of it.
  static bool InitInstance(const std::wstring& executable_path);
};

}  // namespace veloxa
