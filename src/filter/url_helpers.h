// Helpers on addresses and domain names shared by the filter engine, the
// whitelist and the browser shell. Letter-case folding is ASCII only.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace veloxa {

// The domain of an address as the system compares domains everywhere: the
// second "/"-separated token of the address (empty tokens skipped), or the
// whole address when it holds no "/"; every "www.", "www1." and "www2." in it
// removed; lower-cased. "http://www.Example.com/a" gives "example.com",
// "about:blank" gives "about:blank", "http:" gives "".
std::wstring GetDomain(const std::wstring& address);

// True iff `parent` is not empty and `name` ends with "." followed by
// `parent` (case-sensitive). "ads.example.com" and ".example.com" are
// subdomains of "example.com"; "example.com" and "badexample.com" are not.
bool IsSubdomain(std::wstring_view name, std::wstring_view parent);

// False for domains the user may not act on: empty, the product web site's
// domain, the account server's host, "about:blank", "about:tabs" and anything
// beginning with "javascript:". True otherwise.
bool IsValidDomain(const std::wstring& domain);

// Size, in characters with the terminating zero, of the buffers the request
// verdict decodes addresses and takes hosts into.
constexpr size_t kUrlBufferSize = 2048;

// Decodes "%XX" escapes (two hex digits) into the code unit XX, as the
// Windows shell's URL-unescape function does with no flags: other "%" stay, no
// UTF-8 decoding happens, and a decoded zero ends the result. False (and
// `*decoded` untouched) when the result with its terminating zero does not fit
// into kUrlBufferSize characters.
bool UnescapeUrl(std::wstring_view address, std::wstring* decoded);

// An address as the add-on matches and compares it: UnescapeUrl's result, or
// the address unchanged when that does not fit. Every address the browser
// gives (requests, document and frame locations, element attributes) is
// decoded this way.
std::wstring DecodeUrl(std::wstring_view address);

// The host-name part of a hierarchical address "scheme://[user[:pw]@]host
// [:port][/?#...]", as written; empty when the address has none (no scheme,
// no "//", an empty host) or when it does not fit kUrlBufferSize.
std::wstring GetUrlHost(std::wstring_view address);

// The host name of a page's address as the filter engine compares it with
// filter domains that hold "www.": GetUrlHost lower-cased, "www." kept.
std::wstring GetPageHost(std::wstring_view address);

// GetUrlHost for any character type: the host part's position and length
// (length 0 when there is none).
template <typename CharT>
std::pair<size_t, size_t> FindUrlHost(std::basic_string_view<CharT> address) {
  const auto is_scheme_char = [](CharT c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  size_t i = 0;
  while (i < address.size() && is_scheme_char(address[i])) ++i;
  if (i == 0 || i + 2 >= address.size() || address[i] != ':' || address[i + 1] != '/' ||
      address[i + 2] != '/') {
    return {0, 0};
  }
  i += 3;
  // The authority ends at the first "/", "\\", "?" or "#"; a user name and
  // password end at its last "@", a port starts at the first ":" after that.
  size_t host_begin = i;
  size_t colon = std::basic_string_view<CharT>::npos;
  size_t end = i;
  for (; end < address.size(); ++end) {
    const CharT c = address[end];
    if (c == '/' || c == '\\' || c == '?' || c == '#') break;
    if (c == '@') {
      host_begin = end + 1;
      colon = std::basic_string_view<CharT>::npos;
    } else if (c == ':' && colon == std::basic_string_view<CharT>::npos) {
      colon = end;
    }
  }
  i = host_begin;
  const size_t host_end = colon == std::basic_string_view<CharT>::npos ? end : colon;
  if (host_end - i + 1 > kUrlBufferSize) return {0, 0};
  return {i, host_end - i};
}

}  // namespace veloxa
