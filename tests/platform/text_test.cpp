/*
 * Checks conversions between wide strings and UTF-16, UTF-8 and the ANSI code page, mostly in both
 * directions. Expected texts are written as UTF-16 and pass through W, so one table serves builds
 * with 16-bit and 32-bit wchar_t. Malformed or unmappable input has a fixed result too.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace veloxa::platform {
namespace {

// A wide string from UTF-16 code units, however wide wchar_t is.
std::wstring W(std::u16string_view units) {
  return FromUtf16(units);
}

TEST(TextTest, Utf16CodeUnitsAreTheSameOnEveryBuild) {
  struct Case {
    std::u16string units;
    std::string le_bytes;
  };
  const Case kCases[] = {
      {u"", ""},
      {u"A", std::string("A\0", 2)},
      {u"\u00e9\u20ac", std::string("\xe9\x00\xac\x20", 4)},
      {u"\U0001F600", std::string("\x3d\xd8\x00\xde", 4)},  // a surrogate pair
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.le_bytes.size());
    const std::wstring wide = W(c.units);
    EXPECT_EQ(ToUtf16(wide), c.units);
    EXPECT_EQ(ToUtf16LeBytes(wide), c.le_bytes);
    EXPECT_EQ(FromUtf16LeBytes(c.le_bytes), wide);
  }
  EXPECT_EQ(FromUtf16LeBytes(std::string("A\0B", 3)), L"A") << "an odd last byte is ignored";
}

TEST(TextTest, Utf8) {
  EXPECT_EQ(WideToUtf8(W(u"a\u00e9\u20ac\U0001F600")), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(Utf8ToWide("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), W(u"a\u00e9\u20ac\U0001F600"));
  // A lone continuation byte, an overlong '/', a truncated sequence.
  EXPECT_EQ(Utf8ToWide("\x80"), W(u"\uFFFD"));
  // Each bad byte gives its own U+FFFD: two here, and two for the truncated sequence below.
  EXPECT_EQ(Utf8ToWide("\xc0\xaf"), W(u"\uFFFD\uFFFD"));
  EXPECT_EQ(Utf8ToWide("a\xe2\x82"), W(u"a\uFFFD\uFFFD"));
}

TEST(TextTest, AnsiIsWindows1252) {
  struct Case {
    std::string ansi;
    std::u16string wide;
  };
  const Case kCases[] = {
      {"plain ascii", u"plain ascii"}, {"\x80", u"\u20ac"},
      {"caf\xe9", u"caf\u00e9"},       {"\x93quoted\x94", u"\u201cquoted\u201d"},
      {"\x9f\xff", u"\u0178\u00ff"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ansi);
    EXPECT_EQ(AnsiToWide(c.ansi), W(c.wide));
    EXPECT_EQ(WideToAnsi(W(c.wide)), c.ansi);
  }
  // U+2192 has no place in Windows-1252, so it becomes a question mark and the text keeps its
  // length.
  EXPECT_EQ(WideToAnsi(W(u"a\u2192b")), "a?b") << "no ANSI form";
}

TEST(TextTest, AsciiLowerFoldsOnlyAsciiLetters) {
  // The capital U+00C9 stays as it is, since folding covers A to Z alone.
  EXPECT_EQ(AsciiLower(W(u"Ads.Example.COM/\u00c9")), W(u"ads.example.com/\u00c9"));
}

}  // namespace
}  // namespace veloxa::platform
