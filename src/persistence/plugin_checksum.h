// The checksum of the settings files, the server's answers and the requests
// sent to it.
//
// A 16-bit key register scrambles each byte before it is added to a 32-bit
// sum; the register then moves on from that byte. Text is mixed byte by byte
// with zero bytes skipped, so a plain ASCII text gives the same sum whether it
// is held as wide (UTF-16) or as 8-bit text. The three constants come from
// build_config.h and must be the same wherever such a checksum is made or
// checked.
#pragma once

#include <cstdint>
#include <string_view>

namespace veloxa {

class CPluginChecksum {
 public:
  CPluginChecksum() { Reset(); }

  // Key register to the initial key, sum to 0.
  void Reset();

  // Mixes, for each UTF-16 code unit in order, its low byte and then its high
  // byte, each only when it is not 0.
  void Add(std::wstring_view text);
  // Mixes each byte that is not 0.
  void Add(std::string_view text);

  // The checksum value: the sum of the mixed bytes.
  uint32_t Get() const { return sum_; }

 private:
  void Mix(uint8_t byte);

  uint16_t key_ = 0;
  uint32_t sum_ = 0;
};

}  // namespace veloxa
