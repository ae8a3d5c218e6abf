/*
 * Converts between wide strings, UTF-16 units, UTF-16LE bytes and UTF-8. The size of wchar_t,
 * tested at compile time, decides whether characters above U+FFFF are held as surrogate pairs or
 * as single values. The byte conversions build on the unit conversions, while the UTF-8 ones go
 * through single code points with DecodeWide and AppendWide. UTF-16 conversions let unpaired
 * surrogates through; UTF-8 conversions put U+FFFD in their place.
 */
#include "platform/text.h"

#include <cstdint>

namespace veloxa::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Appends one code point of a wide string (joining pairs where wchar_t is
// 16 bits) and returns the number of wide characters consumed.
size_t DecodeWide(std::wstring_view text, size_t i, char32_t* code_point) {
  char32_t c = static_cast<char32_t>(text[i]);
  if constexpr (sizeof(wchar_t) == 2) {
    c &= 0xFFFF;
    // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate
    // without its partner is returned alone, and the caller decides what becomes of it.
    if (IsHighSurrogate(c) && i + 1 < text.size()) {
      const char32_t low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
      if (IsLowSurrogate(low)) {
        *code_point = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        return 2;
      }
    }
  }
  *code_point = c;
  return 1;
}

// The inverse of DecodeWide: with a 16-bit wchar_t, 0x1F600 less 0x10000 is 0xF600, which splits
// into D83D and DE00. Callers pass no value above 0x10FFFF.
void AppendWide(std::wstring* out, char32_t c) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out->push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
      return;
    }
  }
  out->push_back(static_cast<wchar_t>(c));
}

}  // namespace

std::u16string ToUtf16(std::wstring_view text) {
  std::u16string units;
  units.reserve(text.size());
  if constexpr (sizeof(wchar_t) == 2) {
    for (wchar_t c : text) units.push_back(static_cast<char16_t>(c));
  } else {
    for (wchar_t w : text) {
      // wchar_t may be signed; as char32_t a negative value becomes a huge one and is replaced
      // below.
      char32_t c = static_cast<char32_t>(w);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        c -= 0x10000;
        units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
      } else {
        // Lone surrogates pass unchanged, so FromUtf16 can restore them.
        units.push_back(static_cast<char16_t>(c > 0x10FFFF ? kReplacement : c));
      }
    }
  }
  return units;
}

std::wstring FromUtf16(std::u16string_view units) {
  std::wstring text;
  text.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (IsHighSurrogate(c) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    // With a 16-bit wchar_t a joined pair is split again here, so the units come out as they went
    // in.
    AppendWide(&text, c);
  }
  return text;
}

std::string ToUtf16LeBytes(std::wstring_view text) {
  const std::u16string units = ToUtf16(text);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t unit : units) {
    // Shifts fix the low byte first whatever the host's byte order: U+20AC gives AC 20.
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

std::wstring FromUtf16LeBytes(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The casts to uint8_t keep a negative char from spreading its sign bits over the other byte.
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                          (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return FromUtf16(units);
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    i += DecodeWide(text, i, &c);
    // DecodeWide has joined the valid pairs, so a surrogate seen here is unpaired and has no UTF-8
    // form.
    if (c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c)) c = kReplacement;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // For example U+20AC becomes E2 82 AC: the top 4 bits, then 6, then 6.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t lead = static_cast<uint8_t>(bytes[i]);
    int length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      // Leads 80 to C1 and F5 to FF match no branch and leave length at 0, which marks them
      // invalid.
      length = 1;
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07;
    }
    // A sequence cut off by the end of the input is invalid too, and the loop below then reads
    // nothing.
    bool valid = length > 0 && i + length <= bytes.size();
    for (int k = 1; valid && k < length; ++k) {
      const uint8_t next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
      } else {
        c = (c << 6) | (next & 0x3F);
      }
    }
    // Reject overlong forms, surrogates and values beyond U+10FFFF.
    if (valid && ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000) || c > 0x10FFFF ||
                  IsHighSurrogate(c) || IsLowSurrogate(c))) {
      valid = false;
    }
    if (!valid) {
      AppendWide(&out, kReplacement);
      // Only one byte is skipped, so a good character after a broken sequence survives: E2 82 41
      // gives two U+FFFD and then "A".
      ++i;
      continue;
    }
    AppendWide(&out, c);
    i += length;
  }
  return out;
}

std::wstring AsciiLower(std::wstring_view text) {
  std::wstring lower(text);
  for (wchar_t& c : lower) {
    // Uses no locale, so the result is the same on every system.
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + (L'a' - L'A'));
  }
  return lower;
}

}  // namespace veloxa::platform
