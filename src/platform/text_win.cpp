/*
 * Converts between wide strings and the system's ANSI code page, calling the Windows converter
 * twice each way: once to measure and once to fill.
 */
#include <windows.h>

#include "platform/text.h"

namespace veloxa::platform {

std::wstring AnsiToWide(std::string_view bytes) {
  // The converter treats a length of 0 as an error, so empty text is answered here.
  if (bytes.empty()) return std::wstring();
  const int size = static_cast<int>(bytes.size());
  const int length = ::MultiByteToWideChar(CP_ACP, /*dwFlags=*/0, bytes.data(), size, nullptr, 0);
  std::wstring text(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, text.data(), length);
  return text;
}

std::string WideToAnsi(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  // No best-fit mapping: a character without an ANSI form becomes '?'.
  const DWORD flags = WC_NO_BEST_FIT_CHARS;
  // The size is passed explicitly, so the measured length includes no terminating zero. Both calls
  // need the same flags for the lengths to agree.
  const int length = ::WideCharToMultiByte(CP_ACP, flags, text.data(), size, nullptr, 0,
                                           /*lpDefaultChar=*/nullptr, nullptr);
  std::string bytes(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_ACP, flags, text.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

}  // namespace veloxa::platform
