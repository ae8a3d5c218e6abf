// Text conversions. Wide strings are UTF-16 on Windows and UTF-32 on POSIX;
// everything defined on UTF-16 code units (file bytes, checksums, filter keys)
// goes through ToUtf16 so that both builds agree bit for bit.
#pragma once

#include <string>
#include <string_view>

namespace veloxa::platform {

// The UTF-16 code units of a wide string (characters above U+FFFF become
// surrogate pairs on POSIX; on Windows the units are copied as they are).
std::u16string ToUtf16(std::wstring_view text);
// The wide string of UTF-16 code units (pairs joined on POSIX; an unpaired
// surrogate is kept as it is).
std::wstring FromUtf16(std::u16string_view units);

// UTF-16LE bytes of a wide string, without byte-order mark.
std::string ToUtf16LeBytes(std::wstring_view text);
// Wide string of UTF-16LE bytes; an odd last byte is ignored.
std::wstring FromUtf16LeBytes(std::string_view bytes);

// UTF-8 to and from wide strings (file names on POSIX, terminal output).
// Malformed UTF-8 gives U+FFFD.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view bytes);

// The system's 8-bit ANSI code page (Windows: CP_ACP; POSIX: Windows-1252).
// Characters with no form in the code page become '?'.
std::wstring AnsiToWide(std::string_view bytes);
std::string WideToAnsi(std::wstring_view text);

// ASCII-only lower case (A-Z), the case folding of filters, domains and keys.
std::wstring AsciiLower(std::wstring_view text);

}  // namespace veloxa::platform
