// Text helpers of the filter engine.
//
// The engine works on UTF-16 code units (std::u16string) whatever the width of
// wchar_t, because filter keys, separators and positions are defined on UTF-16
// code units: both builds then store the same keys and give the same answers.
// The engine keeps a string whose code units all lie below 0x100 in one byte
// per unit (NarrowView reads it); the helpers below that compare stored text
// with addresses and names take either width.
#pragma once

#include <cstdint>
#include <cstring>
#include <cwctype>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace veloxa::filter_text {

using Text = std::u16string;
using View = std::u16string_view;

inline Text ToText(std::wstring_view text) {
  return platform::ToUtf16(text);
}
inline std::wstring ToWide(View text) {
  return platform::FromUtf16(text);
}

// ToText into an existing string (keeps its capacity: no allocation per call
// once it is large enough).
inline void AssignText(std::wstring_view text, Text* out) {
  if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
    out->assign(reinterpret_cast<const char16_t*>(text.data()), text.size());
  } else {
    uint32_t widest = 0;
    for (wchar_t c : text) widest |= static_cast<uint32_t>(c);
    if (widest > 0xFFFF) {
      // A character beyond the first plane: surrogate pairs.
      *out = platform::ToUtf16(text);
      return;
    }
    out->resize(text.size());
    char16_t* target = out->data();
    for (size_t i = 0; i < text.size(); ++i) target[i] = static_cast<char16_t>(text[i]);
  }
}

// UTF-16 text whose code units are all below 0x100, one byte per unit: the
// part of View's interface the engine reads stored text through.
class NarrowView {
 public:
  static constexpr size_t npos = View::npos;

  NarrowView() = default;
  NarrowView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char16_t operator[](size_t i) const { return data_[i]; }
  char16_t back() const { return data_[size_ - 1]; }
  NarrowView substr(size_t pos, size_t count = npos) const {
    return NarrowView(data_ + pos, count < size_ - pos ? count : size_ - pos);
  }
  size_t find(char16_t c, size_t pos = 0) const {
    if (c > 0xFF || pos >= size_) return npos;
    const void* found = std::memchr(data_ + pos, c, size_ - pos);
    return found ? static_cast<size_t>(static_cast<const uint8_t*>(found) - data_) : npos;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// True iff `a` and `b` hold the same code units (of either width).
template <typename A, typename B>
bool SameText(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
inline bool SameText(View a, View b) {
  return a == b;
}

// Position of the first occurrence of `needle` in `text` at or after `from`,
// or npos (as View::find).
template <typename Hay, typename Needle>
size_t FindText(const Hay& text, const Needle& needle, size_t from = 0) {
  const size_t n = needle.size();
  if (n == 0) return from <= text.size() ? from : View::npos;
  if (from >= text.size() || text.size() - from < n) return View::npos;
  const char16_t first = needle[0];
  const size_t last = text.size() - n;
  for (size_t i = from; i <= last; ++i) {
    if (text[i] != first) continue;
    size_t k = 1;
    while (k < n && text[i + k] == needle[k]) ++k;
    if (k == n) return i;
  }
  return View::npos;
}
inline size_t FindText(View text, View needle, size_t from = 0) {
  return text.find(needle, from);
}

// True iff `name` ends with "." + `parent` (a strict subdomain; `parent`
// not empty).
template <typename Parent>
bool IsSubdomainOf(View name, const Parent& parent) {
  if (parent.empty() || name.size() <= parent.size()) return false;
  const size_t dot = name.size() - parent.size() - 1;
  return name[dot] == u'.' && SameText(name.substr(dot + 1), parent);
}

// ASCII-only lower case: A-Z become a-z, everything else stays.
inline char16_t Lower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c;
}

inline bool HasUpper(View text) {
  for (char16_t c : text) {
    if (c >= u'A' && c <= u'Z') return true;
  }
  return false;
}

inline Text LowerCopy(View text) {
  Text result(text);
  for (char16_t& c : result) c = Lower(c);
  return result;
}

inline bool IsAsciiAlnum(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// What "^" stands for in a pattern: any character but an ASCII letter or
// digit, ".", "-" and "%".
inline bool IsSeparator(char16_t c) {
  return !IsAsciiAlnum(c) && c != u'.' && c != u'-' && c != u'%';
}

// The C library's wide white-space test (printable ASCII, which no locale
// counts as space, is answered without asking it).
inline bool IsSpace(wchar_t c) {
  if (c > L' ' && c < 0x7F) return false;
  return std::iswspace(static_cast<wint_t>(c)) != 0;
}

inline View Trim(View text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The filter key: one more code unit rolled into a key. Four steps from 0 give
// the key of a four-unit window; every further step gives the key of the next
// window (bits shifted past bit 31 are lost, and each unit is OR-ed in with all
// its 16 bits).
inline uint32_t KeyStep(uint32_t key, char16_t c) {
  return (key << 8) | c;
}

inline uint32_t FilterKey(View window) {
  uint32_t key = 0;
  for (size_t i = 0; i < 4 && i < window.size(); ++i) key = KeyStep(key, window[i]);
  return key;
}

// Where the key windows of a first pattern piece start: after a leading
// "http://" (7) or "https://" (8) of the lower-cased text, else 0. Every
// address offers the windows of its own scheme, so they would make keys that
// every request meets; an address's windows start at 0.
inline size_t KeyStart(View lower) {
  if (lower.size() >= 7 && lower.substr(0, 7) == u"http://") return 7;
  if (lower.size() >= 8 && lower.substr(0, 8) == u"https://") return 8;
  return 0;
}

}  // namespace veloxa::filter_text
