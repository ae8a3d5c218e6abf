/*
 * Checks the bytes in one forward pass; ListText takes that single verdict on the whole list to
 * decide both whether the mark is cut and which converter runs.
 */
#include "filter/list_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/text.h"

namespace veloxa {

bool IsUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  size_t i = 0;
  while (i < size) {
    // ASCII, eight bytes at a time.
    if (i + 8 <= size) {
      uint64_t word;
      // i can be any offset, so the word is copied rather than read through a cast, possibly
      // misaligned pointer.
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    // The range of the second byte, which rules out overlong forms,
    // surrogates and values beyond U+10FFFF.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // i < size holds here, so the subtraction cannot wrap, and the reads below stay in bounds.
    if (size - i < length) return false;
    // E0 80 80 fails here, as 0x80 is below 0xA0.
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

std::string_view WithoutBom(std::string_view bytes, bool utf8) {
  // substr clamps, so shorter input compares unequal instead of throwing.
  if (utf8 && bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) bytes.remove_prefix(kUtf8Bom.size());
  return bytes;
}

std::wstring ListText(std::string_view bytes) {
  const bool utf8 = IsUtf8(bytes);
  std::string kept(WithoutBom(bytes, utf8));
  // Zeros go only after the verdict: C3 00 A9 is read as ANSI, though erasing first would leave
  // valid C3 A9.
  kept.erase(std::remove(kept.begin(), kept.end(), '\0'), kept.end());
  return utf8 ? platform::Utf8ToWide(kept) : platform::AnsiToWide(kept);
}

}  // namespace veloxa
