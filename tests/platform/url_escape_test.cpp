// One table of cases for both builds: on Windows it runs against the shell's
// own UrlEscapeW and UrlCanonicalizeW (under Wine, Wine's shlwapi), natively
// against our implementation, so the native functions are held to the real
// ones.
#include "platform/url_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace veloxa::platform {
namespace {

struct UrlCase {
  const wchar_t* input;
  const wchar_t* expected;
};

std::string Show(const std::wstring& text) {
  return WideToUtf8(text);
}

TEST(UrlEscapeTest, SegmentOnlyEscapesAsTheShellDoes) {
  const UrlCase kCases[] = {
      {L"", L""},
      {L"abc", L"abc"},
      {L"0.8.8", L"0.8.8"},
      {L"a b", L"a%20b"},
      {L" ", L"%20"},
      // Query and path punctuation: a value cannot end its parameter or
      // start another.
      {L"a&b=c", L"a%26b=c"},
      {L"a/b?c#d", L"a%2Fb%3Fc%23d"},
      {L"[]{}|\\^`<>\"", L"%5B%5D%7B%7D%7C%5C%5E%60%3C%3E%22"},
      // Left alone: "%" (no double escaping), "+", "=" and the marks.
      {L"100%", L"100%"},
      {L"%41", L"%41"},
      {L"x+y", L"x+y"},
      {L"!$'()*,;:@~-._", L"!$'()*,;:@~-._"},
      // The exchange's own values.
      {L"intranet.example,1,shop.example,3", L"intranet.example,1,shop.example,3"},
      {L"1405.12007,0704.2", L"1405.12007,0704.2"},
      // Control characters and 0x7F to 0xFF as one escape each; characters
      // beyond 0xFF are left to the HTTP layer.
      {L"\t\r\n\x01", L"%09%0D%0A%01"},
      {L"J\u00fcrgen", L"J%FCrgen"},
      {L"\u00e9\u00ff\u0080\u007f", L"%E9%FF%80%7F"},
      {L"\u0174x", L"\u0174x"},
      {L"\u4e2d", L"\u4e2d"},
  };
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(Show(c.input));
    std::wstring escaped = L"old";
    ASSERT_EQ(UrlEscape(c.input, kUrlEscapeSegmentOnly, 2048, &escaped), kUrlOk);
    EXPECT_EQ(Show(escaped), Show(c.expected));
  }
}

TEST(UrlEscapeTest, ResultAndTerminatorMustFitTheBuffer) {
  struct SizeCase {
    const wchar_t* input;
    size_t capacity;
    uint32_t result;
  };
  const SizeCase kCases[] = {
      {L"a b", 6, kUrlOk},  // "a%20b" and the terminator
      {L"a b", 5, kUrlBufferTooSmall},
      {L"a b", 4, kUrlBufferTooSmall},
      {L"abc", 4, kUrlOk},
      {L"abc", 3, kUrlBufferTooSmall},
  };
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(Show(c.input) + " in " + std::to_string(c.capacity));
    std::wstring escaped;
    EXPECT_EQ(UrlEscape(c.input, kUrlEscapeSegmentOnly, c.capacity, &escaped), c.result);
  }
  std::wstring escaped;
  EXPECT_EQ(UrlEscape(std::wstring(2047, L'a'), kUrlEscapeSegmentOnly, 2048, &escaped), kUrlOk);
  EXPECT_EQ(escaped.size(), 2047u);
  EXPECT_EQ(UrlEscape(std::wstring(2048, L'a'), kUrlEscapeSegmentOnly, 2048, &escaped),
            kUrlBufferTooSmall);
}

TEST(UrlCanonicalizeTest, EscapeUnsafeCanonicalisesAsTheShellDoes) {
  const UrlCase kCases[] = {
      // What the module sends: already escaped, so nothing changes.
      {L"/user_manager.php?plugin=0123abcdef&version=0.8.8&enabled=true&lang=en"
       L"&wlist=a.com%2C1&checksum=123",
       L"/user_manager.php?plugin=0123abcdef&version=0.8.8&enabled=true&lang=en"
       L"&wlist=a.com%2C1&checksum=123"},
      {L"/user_manager.php?plugin=abc&user=&version=0.8.8",
       L"/user_manager.php?plugin=abc&user=&version=0.8.8"},
      {L"/x?u=J%FCrgen", L"/x?u=J%FCrgen"},
      {L"/p?a=%FC", L"/p?a=%FC"},
      {L"/p?q=100%", L"/p?q=100%"},
      {L"/p?q=%zz", L"/p?q=%zz"},
      // "." and ".." segments of the path.
      {L"/a/./b", L"/a/b"},
      {L"/a/./b/../c", L"/a/c"},
      {L"/a/b/../c?x", L"/a/c?x"},
      {L"/a/b/c/../../d?q=1", L"/a/d?q=1"},
      {L"/a/b/./?q", L"/a/b/?q"},
      {L"/a/b/..?q", L"/a/?q"},
      {L"/a/b/..", L"/a/"},
      {L"/a/..", L"/"},
      {L"/p/../q?x=1&y=..", L"/q?x=1&y=.."},
      {L"/p/a..b/c", L"/p/a..b/c"},
      {L"/p/.a/..b", L"/p/.a/..b"},
      {L"/p/%2E%2E/q", L"/p/%2E%2E/q"},
      {L"/a//b", L"/a//b"},
      // Unsafe characters of the path; the query and fragment stay.
      {L"/a b?c d", L"/a%20b?c d"},
      {L"/p<x>?a", L"/p%3Cx%3E?a"},
      {L"/p\"x?a", L"/p%22x?a"},
      {L"/p{x}|^`?a", L"/p%7Bx%7D%7C%5E%60?a"},
      {L"/a\\b?c\\d", L"/a%5Cb?c\\d"},
      {L"/p\x01?a", L"/p%01?a"},
      {L"/p\x7f?a", L"/p%7F?a"},
      {L"/p\u00fc?a", L"/p%FC?a"},
      {L"/p\u0174?a", L"/p\u0174?a"},
      {L"/p?q=<>\"{}|^`", L"/p?q=<>\"{}|^`"},
      {L"/p?q=[x]", L"/p?q=[x]"},
      {L"/p?q='!*()", L"/p?q='!*()"},
      {L"/p?a=b?c", L"/p?a=b?c"},
      {L"/x?u=\u00fc", L"/x?u=\u00fc"},
      {L"/x?u=\u0174", L"/x?u=\u0174"},
      {L"/p?q=a#frag", L"/p?q=a#frag"},
      {L"/p#x y", L"/p#x y"},
  };
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(Show(c.input));
    std::wstring canonical = L"old";
    ASSERT_EQ(UrlCanonicalize(c.input, kUrlEscapeUnsafe, 2049, &canonical), kUrlOk);
    EXPECT_EQ(Show(canonical), Show(c.expected));
  }
}

TEST(UrlCanonicalizeTest, ResultAndTerminatorMustFitTheBuffer) {
  std::wstring canonical;
  EXPECT_EQ(UrlCanonicalize(L"/a b", kUrlEscapeUnsafe, 7, &canonical), kUrlOk);
  EXPECT_EQ(Show(canonical), "/a%20b");
  EXPECT_EQ(UrlCanonicalize(L"/a b", kUrlEscapeUnsafe, 6, &canonical), kUrlBufferTooSmall);
  EXPECT_EQ(UrlCanonicalize(L"/a b", kUrlEscapeUnsafe, 4, &canonical), kUrlBufferTooSmall);
  const std::wstring longest = L"/" + std::wstring(2047, L'a');
  EXPECT_EQ(UrlCanonicalize(longest, kUrlEscapeUnsafe, 2049, &canonical), kUrlOk);
  EXPECT_EQ(UrlCanonicalize(longest + L"a", kUrlEscapeUnsafe, 2049, &canonical),
            kUrlBufferTooSmall);
}

}  // namespace
}  // namespace veloxa::platform
