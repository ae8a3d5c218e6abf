/*
 * Cuts addresses down to the domains and hosts that get compared, and decodes their escapes.
 * GetDomain splits at slashes and so keeps a port or user name, while GetUrlHost and GetPageHost
 * take just the host that FindUrlHost locates. The functions share no changing state;
 * IsValidDomain keeps one constant made on its first call.
 */
#include "filter/url_helpers.h"

#include <algorithm>

#include "build_config.h"
#include "platform/text.h"

namespace veloxa {
namespace {

// Replaces every non-overlapping occurrence of `what`, left to right, with
// nothing.
void RemoveAll(std::wstring* text, std::wstring_view what) {
  size_t at = text->find(what);
  if (at == std::wstring::npos) return;
  std::wstring result;
  size_t from = 0;
  while (at != std::wstring::npos) {
    result.append(*text, from, at - from);
    from = at + what.size();
    at = text->find(what, from);
  }
  result.append(*text, from, std::wstring::npos);
  *text = std::move(result);
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

std::wstring GetDomain(const std::wstring& address) {
  std::wstring domain;
  if (!address.empty() && address.find(L'/') != std::wstring::npos) {
    // The second token when splitting at "/" and skipping empty tokens.
    int token = 0;
    size_t i = 0;
    while (i < address.size()) {
      while (i < address.size() && address[i] == L'/') ++i;
      if (i == address.size()) break;
      const size_t end = std::min(address.find(L'/', i), address.size());
      if (++token == 2) {
        domain = address.substr(i, end - i);
        break;
      }
      i = end;
    }
  } else {
    domain = address;
  }
  RemoveAll(&domain, L"www.");
  RemoveAll(&domain, L"www1.");
  RemoveAll(&domain, L"www2.");
  return platform::AsciiLower(domain);
}

bool IsSubdomain(std::wstring_view name, std::wstring_view parent) {
  if (parent.empty() || name.size() <= parent.size()) return false;
  // The length check above keeps this from wrapping below zero. "ads.example.com" (15) and
  // "example.com" (11) give 3, the place of the dot.
  const size_t dot = name.size() - parent.size() - 1;
  return name[dot] == L'.' && name.substr(dot + 1) == parent;
}

bool IsValidDomain(const std::wstring& domain) {
  if (domain.empty()) return false;
  static const std::wstring product_domain = GetDomain(config::kProductWebHost);
  if (domain == product_domain || domain == config::kAccountServerHost) return false;
  if (domain == L"about:blank" || domain == L"about:tabs") return false;
  return domain.compare(0, 11, L"javascript:") != 0;
}

bool UnescapeUrl(std::wstring_view address, std::wstring* decoded) {
  std::wstring result;
  result.reserve(address.size());
  for (size_t i = 0; i < address.size(); ++i) {
    wchar_t c = address[i];
    // Both digits must lie inside the address, so a trailing "%4" stays. "%41" becomes 4 * 16 + 1
    // = 65, "A"; "%2541" becomes "%41", as decoded text is not decoded again.
    if (c == L'%' && i + 2 < address.size() && HexValue(address[i + 1]) >= 0 &&
        HexValue(address[i + 2]) >= 0) {
      c = static_cast<wchar_t>(HexValue(address[i + 1]) * 16 + HexValue(address[i + 2]));
      i += 2;
    }
    if (c == 0) break;  // the result is a zero-terminated string
    result.push_back(c);
  }
  // The limit applies to the decoded text: 2047 characters fit, 2048 do not.
  if (result.size() + 1 > kUrlBufferSize) return false;
  *decoded = std::move(result);
  return true;
}

std::wstring DecodeUrl(std::wstring_view address) {
  std::wstring decoded;
  return UnescapeUrl(address, &decoded) ? decoded : std::wstring(address);
}

std::wstring GetUrlHost(std::wstring_view address) {
  const auto [at, length] = FindUrlHost(address);
  return std::wstring(address.substr(at, length));
}

std::wstring GetPageHost(std::wstring_view address) {
  return platform::AsciiLower(GetUrlHost(address));
}

}  // namespace veloxa
