/*
 * Checks ComputeSha256 against known digests, each turned into lower-case hexadecimal text before
 * the comparison.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace veloxa::platform {
namespace {

std::string Hex(const Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest) {
    // Shifting gives the first digit and masking the second: 0xe3 becomes 14 and 3, so "e3".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// The 56-byte input matters for padding: with the marker byte and the 8-byte length it needs 65
// bytes, one more than a block of 64, so a second block is hashed.
TEST(Sha256Test, PublishedTestVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } const kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // A zero byte is data, not the end of the input.
      {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input.size() > 120 ? "a million 'a'" : c.input);
    Sha256Digest digest{};
    ASSERT_EQ(ComputeSha256(c.input, &digest), 0u);
    EXPECT_EQ(Hex(digest), c.digest);
  }
}

}  // namespace
}  // namespace veloxa::platform
