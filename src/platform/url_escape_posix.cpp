// UrlEscapeW and UrlCanonicalizeW rebuilt from their documented behaviour for
// the flags the module uses (see url_escape.h). The test table of
// url_escape_test.cpp runs the same cases against the shell on Windows.
#include <string>
#include <vector>

#include "platform/url_escape.h"

namespace veloxa::platform {
namespace {

// Characters every escaping flag converts: control characters, DEL and the
// 8-bit range, space and the characters the documentation calls unsafe.
bool IsUnsafe(wchar_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xFF)) return true;
  switch (c) {
    case L'"':
    case L'<':
    case L'>':
    case L'\\':
    case L'^':
    case L'`':
    case L'{':
    case L'|':
    case L'}':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(wchar_t c, std::wstring* out) {
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  out->push_back(L'%');
  out->push_back(kHex[(c >> 4) & 0xF]);
  out->push_back(kHex[c & 0xF]);
}

uint32_t Deliver(std::wstring text, size_t capacity, std::wstring* result) {
  result->clear();
  if (capacity == 0) return kUrlInvalidArgument;
  if (text.size() + 1 > capacity) return kUrlBufferTooSmall;
  *result = std::move(text);
  return kUrlOk;
}

// The path with its "." and ".." segments resolved as the shell resolves
// them: a "." segment inside the path goes, a ".." segment takes the segment
// before it along; a first segment of "." or ".." and a last segment of "."
// stay as they are.
std::wstring SimplifyPath(const std::wstring& path) {
  const bool absolute = !path.empty() && path[0] == L'/';
  std::vector<std::wstring> input;
  for (size_t start = absolute ? 1 : 0;;) {
    const size_t end = path.find(L'/', start);
    input.push_back(path.substr(start, end == std::wstring::npos ? end : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  std::vector<std::wstring> output;
  for (size_t i = 0; i < input.size(); ++i) {
    const bool first = i == 0;
    const bool last = i + 1 == input.size();
    if (input[i] == L"." && !first && !last) continue;
    if (input[i] == L".." && !first && !output.empty() && output.back() != L"..") {
      output.pop_back();
      if (last) output.emplace_back();  // ends in "/"
      continue;
    }
    output.push_back(input[i]);
  }
  std::wstring result = absolute ? L"/" : L"";
  for (size_t i = 0; i < output.size(); ++i) {
    if (i > 0) result += L'/';
    result += output[i];
  }
  return result;
}

}  // namespace

uint32_t UrlEscape(const std::wstring& url, uint32_t flags, size_t capacity,
                   std::wstring* escaped) {
  if (flags != kUrlEscapeSegmentOnly) return kUrlInvalidArgument;
  std::wstring out;
  out.reserve(url.size());
  for (const wchar_t c : url) {
    const bool segment_char = c == L'/' || c == L'?' || c == L'#';
    if (IsUnsafe(c) || segment_char || c == L'&' || c == L'[' || c == L']') {
      AppendEscaped(c, &out);
    } else {
      out.push_back(c);
    }
  }
  return Deliver(std::move(out), capacity, escaped);
}

uint32_t UrlCanonicalize(const std::wstring& url, uint32_t flags, size_t capacity,
                         std::wstring* canonical) {
  if (flags != kUrlEscapeUnsafe) return kUrlInvalidArgument;
  // The query and the fragment are left as they are.
  const size_t query = url.find_first_of(L"?#");
  std::wstring out;
  for (const wchar_t c : SimplifyPath(url.substr(0, query))) {
    if (IsUnsafe(c)) {
      AppendEscaped(c, &out);
    } else {
      out.push_back(c);
    }
  }
  if (query != std::wstring::npos) out += url.substr(query);
  return Deliver(std::move(out), capacity, canonical);
}

}  // namespace veloxa::platform
