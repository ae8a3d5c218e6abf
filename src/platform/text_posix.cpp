// The ANSI code page of the POSIX build is Windows-1252, the code page of
// Western-European Windows systems, so that filter files move between builds.
#include "platform/text.h"

#include <cstdint>

namespace veloxa::platform {
namespace {

// Code points of bytes 0x80-0x9F; 0 where Windows-1252 defines no character
// (MultiByteToWideChar maps those five bytes to the same code point).
constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

std::wstring AnsiToWide(std::string_view bytes) {
  std::wstring text;
  text.reserve(bytes.size());
  for (char b : bytes) {
    const uint8_t byte = static_cast<uint8_t>(b);
    if (byte >= 0x80 && byte <= 0x9F && kHigh[byte - 0x80] != 0) {
      text.push_back(static_cast<wchar_t>(kHigh[byte - 0x80]));
    } else {
      text.push_back(static_cast<wchar_t>(byte));
    }
  }
  return text;
}

std::string WideToAnsi(std::wstring_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = static_cast<char32_t>(text[i]);
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      bytes.push_back(static_cast<char>(c));
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 32; ++k) {
      if ((kHigh[k] != 0 && kHigh[k] == c) || (kHigh[k] == 0 && c == char32_t(0x80 + k))) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    bytes.push_back(mapped);
  }
  return bytes;
}

}  // namespace veloxa::platform
