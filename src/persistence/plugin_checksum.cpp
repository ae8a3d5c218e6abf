/*
 * Keeps a running checksum in which each mixed byte also changes the key for the next, so the
 * order of bytes matters and successive Add calls continue one sum until Reset.
 */
#include "persistence/plugin_checksum.h"

#include "build_config.h"
#include "platform/text.h"

namespace veloxa {

void CPluginChecksum::Reset() {
  key_ = config::kChecksumInitialKey;
  sum_ = 0;
}

void CPluginChecksum::Mix(uint8_t byte) {
  // Key 0x1234 and byte 0x41 give 0x41 ^ 0x12 = 0x53.
  const uint32_t c = (byte ^ (key_ >> 8)) & 0xFFu;
  sum_ += c;
  // Advances from the scrambled byte, not the plain one; the cast keeps the low 16 bits.
  key_ = static_cast<uint16_t>((c + key_) * config::kChecksumMultiplier + config::kChecksumAddend);
}

void CPluginChecksum::Add(std::wstring_view text) {
  for (const char16_t unit : platform::ToUtf16(text)) {
    const uint8_t low = static_cast<uint8_t>(unit & 0xFF);
    const uint8_t high = static_cast<uint8_t>(unit >> 8);
    if (low != 0) Mix(low);
    if (high != 0) Mix(high);
  }
}

void CPluginChecksum::Add(std::string_view text) {
  for (const char byte : text) {
    if (byte != 0) Mix(static_cast<uint8_t>(byte));
  }
}

}  // namespace veloxa
