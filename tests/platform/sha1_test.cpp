/*
 * Checks ComputeSha1 against known digests, comparing them as lower-case hexadecimal text so that
 * a failure prints readably.
 */
#include "platform/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace veloxa::platform {
namespace {

std::string Hex(const Sha1Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest) {
    // The high half goes first: 0xda gives 13 and then 10, so "da". The other order would swap the
    // digits of each pair.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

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
    // Of these inputs only the million bytes exceed 120, the next longest having 112, so the trace
    // names that one and prints the others.
    SCOPED_TRACE(c.input.size() > 120 ? "a million 'a'" : c.input);
    Sha1Digest digest{};
    ASSERT_EQ(ComputeSha1(c.input, &digest), 0u);
    EXPECT_EQ(Hex(digest), c.digest);
  }
}

}  // namespace
}  // namespace veloxa::platform
