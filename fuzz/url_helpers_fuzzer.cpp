// The address and domain helpers on any text, each held to a plain second
// reading of its rule or to a property it must keep.
//
// Input: UTF-8 text; up to the first line feed it is the address, after it
// (when present) the second name for IsSubdomain.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/plugin_filter.h"
#include "filter/url_helpers.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "platform/url_escape.h"

namespace veloxa {
namespace {

// Check takes its detail text as UTF-8, so the wide inputs are converted for the report.
std::string Show(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// GetDomain read plainly: tokens between "/" (empty ones skipped), the
// second; the "www." names cut out one kind after the other; lower case.
std::wstring PlainDomain(const std::wstring& address) {
  std::wstring domain = address;
  if (address.find(L'/') != std::wstring::npos) {
    std::vector<std::wstring> tokens;
    std::wstring token;
    for (const wchar_t c : address + L"/") {
      if (c != L'/') {
        token += c;
      } else if (!token.empty()) {
        tokens.push_back(token);
        token.clear();
      }
    }
    // An address with a slash but fewer than two tokens, such as "a.com/", has an empty domain.
    domain = tokens.size() >= 2 ? tokens[1] : std::wstring();
  }
  for (const std::wstring cut : {L"www.", L"www1.", L"www2."}) {
    std::wstring kept;
    for (size_t i = 0; i < domain.size();) {
      if (domain.compare(i, cut.size(), cut) == 0) {
        i += cut.size();
      } else {
        kept += domain[i++];
      }
    }
    domain = kept;
  }
  return platform::AsciiLower(domain);
}

// A name is not a subdomain of itself: for parent "a.com" the ending is ".a.com", which
// "ads.a.com" has and "a.com" is too short for. The comparison is case-sensitive, and an empty
// parent has no subdomains.
bool PlainIsSubdomain(const std::wstring& name, const std::wstring& parent) {
  const std::wstring ending = L"." + parent;
  return !parent.empty() && name.size() >= ending.size() &&
         name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

// Returns 0 to 15, or -1 for anything but a hex digit, so callers test for a negative value before
// doing arithmetic.
int Hex(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Holds the host to properties instead of a second parser; an empty host passes them, as the
// answer for text without one.
void CheckHost(const std::wstring& address) {
  const std::wstring host = GetUrlHost(address);
  fuzz::Check(host.empty() || address.find(host) != std::wstring::npos, "host not in the address",
              Show(address));
  fuzz::Check(host.size() < kUrlBufferSize, "host longer than the buffer", Show(address));
  fuzz::Check(host.find_first_of(L"/\\?#@") == std::wstring::npos, "host holds a delimiter",
              Show(host));
  fuzz::Check(GetPageHost(address) == platform::AsciiLower(host), "page host is not the host");
  // The 8-bit form of an ASCII address finds the host at the same place.
  bool ascii = true;
  // Only units below 0x80 fit one to a char unchanged, so only then do positions in both forms
  // mean the same place.
  for (const wchar_t c : address) ascii = ascii && c < 0x80;
  if (ascii) {
    const std::string narrow(address.begin(), address.end());
    fuzz::Check(FindUrlHost(std::string_view(narrow)) == FindUrlHost(std::wstring_view(address)),
                "8-bit and wide host positions differ", narrow);
  }
  const std::wstring request_host = CPluginFilter::GetRequestHost(address);
  fuzz::Check(request_host == platform::AsciiLower(request_host), "request host not lower case");
}

void CheckUnescape(const std::wstring& address) {
  std::wstring decoded;
  const bool fits = UnescapeUrl(address, &decoded);
  // The plain reading: each "%XX" one unit, up to a decoded zero.
  std::wstring plain;
  for (size_t i = 0; i < address.size(); ++i) {
    wchar_t c = address[i];
    // Both digits must lie inside the text, so a trailing "%4" stays as it is. "%41" gives 4 * 16
    // + 1 = 65, the letter "A".
    if (c == L'%' && i + 2 < address.size() && Hex(address[i + 1]) >= 0 &&
        Hex(address[i + 2]) >= 0) {
      c = static_cast<wchar_t>(Hex(address[i + 1]) * 16 + Hex(address[i + 2]));
      // Skips the two digits while the loop's own step passes the "%". Decoded output is not read
      // again, so "%2541" becomes "%41", not "A".
      i += 2;
    }
    // A raw zero ends the text just like a decoded one: "a%00b" gives "a".
    if (c == 0) break;
    plain += c;
  }
  // The limit applies to the decoded length, so an address longer than the buffer may still fit
  // once its escapes shrink.
  fuzz::Check(fits == (plain.size() < kUrlBufferSize), "unescape fit differs", Show(address));
  if (fits) fuzz::Check(decoded == plain, "unescape differs", Show(address));
}

void CheckEscape(const std::wstring& text) {
  std::wstring escaped;
  const uint32_t result =
      platform::UrlEscape(text, platform::kUrlEscapeSegmentOnly, kUrlBufferSize, &escaped);
  // Text too long for the buffer is an expected outcome, but it must leave the output empty; any
  // other failure code is an error.
  if (result != platform::kUrlOk) {
    fuzz::Check(result == platform::kUrlBufferTooSmall && escaped.empty(), "escape failure");
    return;
  }
  fuzz::Check(escaped.size() < kUrlBufferSize, "escaped text overruns the buffer");
  for (const wchar_t c : escaped) {
    // Units 0x7F to 0xFF must have been escaped, while those above 0xFF may stay. "%" is not in
    // the set because the escapes themselves contain it.
    fuzz::Check(c > L' ' && (c < 0x7F || c > 0xFF) &&
                    std::wstring_view(L"\"#&/<>?[\\]^`{|}").find(c) == std::wstring_view::npos,
                "escaped text keeps a character to escape", Show(escaped));
  }
  // Without "%" and zeros, unescaping gives the text back.
  if (text.find_first_of(std::wstring(L"%\0", 2)) == std::wstring::npos) {
    // A "%41" left standing in the text would come back as "A", and a zero would cut the result
    // short, so neither kind of text can make the round trip.
    std::wstring back;
    if (UnescapeUrl(escaped, &back)) {
      fuzz::Check(back == text, "escape does not unescape to the text", Show(text));
    }
  }
  std::wstring canonical;
  // Only the result code and the length are checked here; the canonical text is not compared with
  // anything.
  const uint32_t canonical_result = platform::UrlCanonicalize(
      L"/" + text, platform::kUrlEscapeUnsafe, kUrlBufferSize, &canonical);
  fuzz::Check(
      canonical_result == platform::kUrlOk || canonical_result == platform::kUrlBufferTooSmall,
      "canonicalize failure");
  if (canonical_result == platform::kUrlOk) {
    fuzz::Check(canonical.size() < kUrlBufferSize, "canonical text overruns the buffer");
  }
}

}  // namespace
}  // namespace veloxa

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veloxa;
  // The length is passed explicitly because the data has no terminating zero and may contain
  // zeros.
  const std::wstring input =
      platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  const size_t newline = input.find(L'\n');
  const std::wstring address = input.substr(0, newline);
  // Without a line feed the address's own domain stands in as the second name. A line feed at the
  // very end gives an empty one, which exercises the empty parent.
  const std::wstring other =
      newline == std::wstring::npos ? GetDomain(address) : input.substr(newline + 1);

  const std::wstring domain = GetDomain(address);
  fuzz::Check(domain == PlainDomain(address), "GetDomain differs from the plain reading",
              Show(address));
  fuzz::Check(domain == platform::AsciiLower(domain), "domain not lower case", Show(address));
  // The answers are dropped: these calls only show that any text can be passed in.
  IsValidDomain(domain);
  IsValidDomain(address);

  // Arbitrary names are seldom related, so the last pair is built to be a true subdomain whenever
  // the second name is not empty.
  for (const auto& [name, parent] : {std::pair{address, other}, std::pair{other, address},
                                     std::pair{domain, other}, std::pair{L"ads." + other, other}}) {
    fuzz::Check(IsSubdomain(name, parent) == PlainIsSubdomain(name, parent),
                "IsSubdomain differs from the plain reading", Show(name + L" / " + parent));
  }

  CheckHost(address);
  CheckUnescape(address);
  CheckEscape(address);
  return 0;
}
