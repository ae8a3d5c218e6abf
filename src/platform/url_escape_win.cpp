// The shell's own URL functions.
#include <shlwapi.h>
#include <windows.h>

#include <vector>

// shlwapi.h names its functions' A/W pair with macros of our functions' names.
#undef UrlEscape
#undef UrlCanonicalize

#include "platform/url_escape.h"

namespace veloxa::platform {
namespace {

// Runs one of the shell's functions into a buffer of `capacity` characters.
template <typename Function>
uint32_t IntoBuffer(Function function, const std::wstring& url, uint32_t flags, size_t capacity,
                    std::wstring* result) {
  result->clear();
  if (capacity == 0 || capacity > MAXDWORD) return kUrlInvalidArgument;
  std::vector<wchar_t> buffer(capacity, L'\0');
  DWORD length = static_cast<DWORD>(capacity);
  const HRESULT hr = function(url.c_str(), buffer.data(), &length, flags);
  if (FAILED(hr)) return static_cast<uint32_t>(hr);
  result->assign(buffer.data());
  return kUrlOk;
}

}  // namespace

uint32_t UrlEscape(const std::wstring& url, uint32_t flags, size_t capacity,
                   std::wstring* escaped) {
  return IntoBuffer(::UrlEscapeW, url, flags, capacity, escaped);
}

uint32_t UrlCanonicalize(const std::wstring& url, uint32_t flags, size_t capacity,
                         std::wstring* canonical) {
  return IntoBuffer(::UrlCanonicalizeW, url, flags, capacity, canonical);
}

}  // namespace veloxa::platform
