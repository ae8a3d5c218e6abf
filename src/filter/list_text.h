// The text of a filter list's bytes. Lists are published in UTF-8 (EasyList
// carries names of other scripts); older lists and the files a user wrote by
// hand are 8-bit text in the system's ANSI code page. A list whose bytes are
// valid UTF-8 throughout is read as UTF-8, its byte-order mark dropped;
// any other list as ANSI text, as before. Pure ASCII reads the same either
// way.
#pragma once

#include <string>
#include <string_view>

namespace veloxa {

// True iff `bytes` are valid UTF-8: no stray continuation byte, no
// truncated sequence, no overlong form, no surrogate, nothing beyond
// U+10FFFF.
bool IsUtf8(std::string_view bytes);

// The UTF-8 byte-order mark.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// `bytes` without a leading UTF-8 byte-order mark when they are UTF-8
// (IsUtf8), else as they are.
std::string_view WithoutBom(std::string_view bytes, bool utf8);

// The text of a list's bytes: UTF-8 when IsUtf8 (without its byte-order
// mark), else the ANSI code page; zero bytes, which no line of text holds,
// dropped. CPluginFilter::ParseFilterBytes reads bytes the same way.
std::wstring ListText(std::string_view bytes);

}  // namespace veloxa
