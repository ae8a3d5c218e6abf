// The built-in default filter list, compiled into the module: written to the
// data folder as "easylist.txt" when that file is missing.
#pragma once

#include <string>
#include <string_view>

namespace veloxa {

// The list's bytes: UTF-8 text without a byte-order mark (read as such, see
// list_text.h), "\r\n" line ends, first line "[Adblock Plus 1.1]".
std::string_view DefaultFilterList();

// The address the default list is subscribed under: the product web server's
// "/download/filterlists/easylist.txt". The settings' first filter-list map
// and the filter files' subscription of the default list both use it.
std::wstring DefaultFilterListUrl();

}  // namespace veloxa
