// The built-in default filter list, compiled into the module: written to the
// data folder as "easylist.txt" when that file is missing.
#pragma once

#include <string_view>

namespace veloxa {

// The list's bytes: Windows-1252 text, "\r\n" line ends, first line
// "[Adblock Plus 1.1]".
std::string_view DefaultFilterList();

}  // namespace veloxa
