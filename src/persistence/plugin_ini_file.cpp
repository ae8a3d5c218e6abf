#include "persistence/plugin_ini_file.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace veloxa {
namespace {

constexpr wchar_t kChecksumSection[] = L"Checksum";
constexpr size_t kReadChunk = 1024;  // bytes; each chunk is cut at its first NUL unit

template <typename Char>
bool IsIniSpace(Char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename Char>
std::basic_string_view<Char> Trim(std::basic_string_view<Char> text) {
  while (!text.empty() && IsIniSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsIniSpace(text.back())) text.remove_suffix(1);
  return text;
}

template <typename Char>
int32_t ParseNumber(std::basic_string_view<Char> text) {
  size_t i = 0;
  while (i < text.size() && IsIniSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
      value = int64_t{std::numeric_limits<int32_t>::max()} + 1;  // saturated below
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

template <typename Char>
bool ParseChecksum(std::basic_string_view<Char> text, uint32_t* sum) {
  size_t i = 0;
  while (i < text.size() && IsIniSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return false;
  }
  if (negative && value != 0) return false;
  *sum = static_cast<uint32_t>(value);
  return true;
}

// The line-by-line parse shared by both variants; the callers split the text
// into lines (at CR and LF, or at LF only) and feed them one by one.
template <typename Char, typename Sections, typename Names>
class IniParser {
 public:
  using View = std::basic_string_view<Char>;
  using String = std::basic_string<Char>;

  IniParser(Sections* sections, Names* names, CPluginChecksum* checksum)
      : sections_(sections), names_(names), checksum_(checksum) {}

  void Line(View raw) {
    const View line = Trim(raw);
    if (line.empty() || line.front() == '#') return;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      StoreOpenSection();
      open_name_ = String(line.substr(1, line.size() - 2));
      open_ = true;
      in_checksum_ = open_name_ == ChecksumName();
      names_->insert(open_name_);
      if (!in_checksum_) checksum_->Add(View(open_name_));
      return;
    }
    if (!open_) return;
    const size_t equals = line.find(Char('='));
    if (equals != View::npos && equals >= 1) {
      const View key = Trim(line.substr(0, equals));
      const View value = Trim(line.substr(equals + 1));
      if (!key.empty()) open_values_[String(key)] = String(value);
      if (!in_checksum_) {
        checksum_->Add(key);
        checksum_->Add(value);
      }
    } else if (in_checksum_) {
      expected_known_ = ParseChecksum(line, &expected_);
    }
  }

  // Stores the open section; true iff `sum` is the number the "Checksum"
  // section names (0 when there is none).
  bool Finish(uint32_t sum) {
    StoreOpenSection();
    return expected_known_ && expected_ == sum;
  }

 private:
  static String ChecksumName() {
    const std::wstring_view name = kChecksumSection;
    return String(name.begin(), name.end());
  }

  void StoreOpenSection() {
    if (open_) (*sections_)[open_name_] = std::move(open_values_);
    open_values_ = typename Sections::mapped_type();
    open_ = false;
  }

  Sections* sections_;
  Names* names_;
  CPluginChecksum* checksum_;
  bool open_ = false;
  bool in_checksum_ = false;
  String open_name_;
  typename Sections::mapped_type open_values_;
  uint32_t expected_ = 0;
  bool expected_known_ = true;
};

bool IsLineBreaking(wchar_t c) {
  return c == L'\r' || c == L'\n' || c == L'\0';
}

}  // namespace

bool Utf16Less::operator()(const std::wstring& a, const std::wstring& b) const {
  if constexpr (sizeof(wchar_t) == 2) {
    return a < b;
  } else {
    // Code points above U+FFFF are surrogate pairs (0xD800..0xDFFF) in UTF-16,
    // so they sort below U+E000..U+FFFF there: lift those above them all.
    auto weight = [](wchar_t c) -> uint32_t {
      const uint32_t point = static_cast<uint32_t>(c);
      return point >= 0xE000 && point <= 0xFFFF ? point + 0x110000 : point;
    };
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      if (a[i] != b[i]) return weight(a[i]) < weight(b[i]);
    }
    return a.size() < b.size();
  }
}

int32_t ParseIniNumber(std::wstring_view text) {
  return ParseNumber(text);
}
int32_t ParseIniNumber(std::string_view text) {
  return ParseNumber(text);
}

bool ParseIniChecksum(std::wstring_view text, uint32_t* sum) {
  return ParseChecksum(text, sum);
}
bool ParseIniChecksum(std::string_view text, uint32_t* sum) {
  return ParseChecksum(text, sum);
}

std::wstring CleanIniValue(std::wstring_view value) {
  std::wstring clean(value);
  for (wchar_t& c : clean) {
    if (IsLineBreaking(c)) c = L' ';
  }
  return std::wstring(Trim(std::wstring_view(clean)));
}

bool IsStorableIniKey(std::wstring_view key, std::wstring_view value) {
  if (key.empty() || key.front() == L'#' || key.find(L'=') != std::wstring_view::npos) {
    return false;
  }
  if (IsIniSpace(key.front()) || IsIniSpace(key.back())) return false;
  for (const wchar_t c : key) {
    if (IsLineBreaking(c)) return false;
  }
  return !(key.front() == L'[' && !value.empty() && value.back() == L']');
}

std::map<int, std::pair<std::wstring, std::wstring>> NumberedPairs(const IniKeyValues& section,
                                                                   std::wstring_view prefix,
                                                                   std::wstring_view suffix) {
  constexpr size_t kMaxDigits = 9;  // fits an int
  std::map<int, std::pair<std::wstring, std::wstring>> pairs;
  for (const auto& [key, value] : section) {
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::wstring_view digits = std::wstring_view(key).substr(prefix.size());
    if (digits.size() > kMaxDigits || digits.front() == L'0') continue;
    if (!std::all_of(digits.begin(), digits.end(),
                     [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
      continue;
    }
    const auto second = section.find(key + std::wstring(suffix));
    if (second == section.end()) continue;
    pairs[ParseIniNumber(digits)] = {value, second->second};
  }
  return pairs;
}

// ---------------------------------------------------------------------------
// CPluginIniFile

CPluginIniFile::CPluginIniFile(const std::wstring& path, bool checksum_on)
    : path_(path), checksum_on_(checksum_on) {}

bool CPluginIniFile::Exists() const {
  platform::ExclusiveFile file;
  return file.Open(path_, platform::ExclusiveFile::Access::kRead) == platform::kErrorSuccess;
}

bool CPluginIniFile::Read() {
  last_error_ = 0;
  std::string bytes;
  if (const uint32_t error = platform::ReadWholeFile(path_, &bytes)) {
    last_error_ = error;
    return false;
  }
  // Each chunk is UTF-16 text up to its first NUL unit.
  std::string units;
  for (size_t start = 0; start < bytes.size(); start += kReadChunk) {
    const std::string_view chunk = std::string_view(bytes).substr(start, kReadChunk);
    size_t end = 0;
    while (end + 1 < chunk.size() && (chunk[end] != 0 || chunk[end + 1] != 0)) end += 2;
    units.append(chunk.substr(0, end));
  }
  Parse(platform::FromUtf16LeBytes(units));
  return true;
}

void CPluginIniFile::Parse(std::wstring_view text) {
  sections_.clear();
  section_names_.clear();
  checksum_.Reset();
  checksum_.Add(seed_);
  IniParser<wchar_t, IniSections, IniSectionNames> parser(&sections_, &section_names_, &checksum_);
  bool first = true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(L"\r\n", start);
    if (end == std::wstring_view::npos) end = text.size();
    std::wstring_view line = text.substr(start, end - start);
    if (!line.empty()) {
      if (first && line.front() == L'\uFEFF') line.remove_prefix(1);
      first = false;
      parser.Line(line);
    }
    start = end + 1;
  }
  checksum_valid_ = parser.Finish(checksum_.Get());
}

std::string CPluginIniFile::Serialize() const {
  CPluginChecksum checksum;
  std::wstring text;
  if (checksum_on_) text += L"# Please do not edit this file!\r\n\r\n";
  for (const auto& [name, values] : sections_) {
    // A "Checksum" section left from a Read would end up mixed into the sum;
    // the real one is written below.
    if (checksum_on_ && name == kChecksumSection) continue;
    text += L"[" + name + L"]\r\n";
    checksum.Add(name);
    for (const auto& [key, raw_value] : values) {
      const std::wstring value = CleanIniValue(raw_value);
      if (!IsStorableIniKey(key, value)) continue;
      text += key + L"=" + value + L"\r\n";
      checksum.Add(key);
      checksum.Add(value);
    }
    text += L"\r\n";
  }
  if (checksum_on_) {
    text += L"[Checksum]\r\n" + std::to_wstring(checksum.Get()) + L"\r\n";
  }
  return platform::ToUtf16LeBytes(text);
}

bool CPluginIniFile::Write() {
  last_error_ = 0;
  if (!changed_) return true;
  if (const uint32_t error = platform::ReplaceFileContents(path_, Serialize())) {
    last_error_ = error;
    return false;
  }
  changed_ = false;
  Clear();
  return true;
}

uint32_t CPluginIniFile::KeepDamagedCopy() const {
  std::string bytes;
  std::string newest;
  if (platform::ReadWholeFile(path_, &bytes) == platform::kErrorSuccess &&
      platform::ReadWholeFile(GetDamagedCopyPath(1), &newest) == platform::kErrorSuccess &&
      bytes == newest) {
    return platform::kErrorSuccess;
  }
  platform::RemoveFile(GetDamagedCopyPath(kDamagedCopies));
  for (int number = kDamagedCopies - 1; number >= 1; --number) {
    // A missing copy is no error: there were fewer damages so far. A copy
    // that cannot move up stays where it is and is not written over.
    const uint32_t error =
        platform::MoveFileReplacing(GetDamagedCopyPath(number), GetDamagedCopyPath(number + 1));
    if (error != platform::kErrorSuccess && error != platform::kErrorFileNotFound) return error;
  }
  return platform::CopyFileReplacing(path_, GetDamagedCopyPath(1));
}

bool CPluginIniFile::HasSection(const std::wstring& name) const {
  return section_names_.count(name) != 0;
}

IniKeyValues CPluginIniFile::GetSection(const std::wstring& name) const {
  const auto found = sections_.find(name);
  return found == sections_.end() ? IniKeyValues() : found->second;
}

void CPluginIniFile::UpdateSection(const std::wstring& name, const IniKeyValues& values) {
  sections_[name] = values;
  changed_ = true;
}

void CPluginIniFile::Clear() {
  sections_.clear();
  section_names_.clear();
  seed_.clear();
  checksum_.Reset();
}

// ---------------------------------------------------------------------------
// CPluginIniFileA

void CPluginIniFileA::Clear() {
  sections_.clear();
  section_names_.clear();
  seed_.clear();
  checksum_.Reset();
  checksum_valid_ = false;
}

bool CPluginIniFileA::Parse(std::string_view text) {
  sections_.clear();
  section_names_.clear();
  checksum_.Reset();
  checksum_.Add(seed_);
  checksum_valid_ = false;
  IniParser<char, std::map<std::string, IniKeyValuesA>, std::set<std::string>> parser(
      &sections_, &section_names_, &checksum_);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.size() > kMaxLine) {
      parser.Finish(checksum_.Get());
      return false;
    }
    parser.Line(line);
    start = end + 1;
  }
  checksum_valid_ = parser.Finish(checksum_.Get());
  return true;
}

bool CPluginIniFileA::HasSection(const std::string& name) const {
  return section_names_.count(name) != 0;
}

IniKeyValuesA CPluginIniFileA::GetSection(const std::string& name) const {
  const auto found = sections_.find(name);
  return found == sections_.end() ? IniKeyValuesA() : found->second;
}

}  // namespace veloxa
