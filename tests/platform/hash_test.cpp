/*
 * Checks the SHA-1 and SHA-256 functions against known pairs of input and digest. Each digest is
 * turned into lower-case hex by Hex and compared as text, so a mismatch is readable in the test
 * output.
 */
#include "platform/sha1.h"
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace veloxa::platform {
namespace {

// The size is deduced from the array, so one function serves both digest lengths.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest) {
    // The high half of the byte comes first: 0xda gives 13 and then 10, written as "da".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// The lengths matter. Padding adds at least 9 bytes, so the 56-byte input needs 65 and spills into
// a second 64-byte block, while the 112-byte one needs 121 and fits in two.
TEST(Sha1Test, PublishedTestVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } const kCases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // A zero byte is data, not the end of the input.
      {std::string(1, '\0'), "5ba93c9db0cff93f52b521d7420e43f6eda2784f"},
  };
  for (const Case& c : kCases) {
    // Keeps a million characters out of a failure message. The longest other input has 112
    // characters and is shown as it is.
    SCOPED_TRACE(c.input.size() > 120 ? "a million 'a'" : c.input);
    Sha1Digest digest{};
    ASSERT_EQ(ComputeSha1(c.input, &digest), 0u);
    EXPECT_EQ(Hex(digest), c.digest);
  }
}

// SHA-256 has the same block size and padding as SHA-1, so the 56-byte input crosses into a second
// block here too.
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
