// Filter files (see filter_files.h). The name of a subscribed list's file
// comes from the account server (the last segment of the list's address), so
// it is checked before any path is made of it: only a file directly inside the
// data folder is read or written.
#include "lists/filter_files.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/default_list.h"
#include "filter/filter_manager.h"
#include "filter/plugin_filter.h"
#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "platform/download.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/file_stamp.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/mapped_file.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace veloxa {
namespace {

// The comment header of a new personal filter file.
constexpr char kPersonalFileHeader[] =
    "[Veloxa - personal filters]\r\n"
    "!\r\n"
    "! In this file you can enter your own filters.\r\n"
    "! Any updates to this file\r\n"
    "! will take effect the next time a new tab or window is opened in\r\n"
    "! Internet Explorer.\r\n"
    "!\r\n"
    "! To define filters you should use the adblockplus format, described on:\r\n"
    "! https://adblockplus.org/filters\r\n"
    "!\r\n"
    "! File encoding: ANSI\r\n"
    "!\r\n"
    "!-------------------------Ad blocking rules--------------------------!\r\n";

constexpr size_t kMaxFileNameLength = 200;

// The one process-wide lock of all filter files; never destroyed, so threads
// still running at process exit can use it.
std::recursive_mutex& FilterFileSection() {
  static std::recursive_mutex* section = new std::recursive_mutex;
  return *section;
}

// The filter file lock of one file. The process-wide lock is entered even when
// the mutex is not owned; the caller works on the file only when IsLocked().
// Released in reverse: the process-wide lock first, then the mutex.
class FilterFileLock {
 public:
  explicit FilterFileLock(const std::wstring& file_name)
      : mutex_(PLUGIN_MUTEX_FILTER_FILE + file_name, PLUGIN_MUTEX_BASE_FILTER_FILE),
        section_(FilterFileSection()) {}

  bool IsLocked() const { return mutex_.IsLocked(); }

 private:
  CPluginMutex mutex_;
  std::lock_guard<std::recursive_mutex> section_;
};

void ReportFilterError(uint32_t error, int32_t code, const std::wstring& description) {
  ReportError(error, PLUGIN_ERROR_FILTER, code, description, false);
}

void ReportInvalidFileName(const std::wstring& file_name) {
  ReportFilterError(platform::kErrorInvalidName, 8, L"Filter::Invalid file name:" + file_name);
}

// True iff Windows refuses `c` in a file name or takes it as a separator.
bool IsForbiddenInFileName(wchar_t c) {
  return c < 0x20 || c == 0x7F ||
         std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos;
}

// True iff `stem` (a name up to its first ".", trailing blanks ignored as
// Windows ignores them) names a Windows device.
bool IsDeviceName(std::wstring stem) {
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  const std::wstring lower = platform::AsciiLower(stem);
  for (const wchar_t* device : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$", L"clock$"}) {
    if (lower == device) return true;
  }
  // COM and LPT ports also answer to the superscript digits 1 to 3.
  return lower.size() == 4 &&
         (lower.compare(0, 3, L"com") == 0 || lower.compare(0, 3, L"lpt") == 0) &&
         ((lower[3] >= L'0' && lower[3] <= L'9') || lower[3] == L'\u00b9' ||
          lower[3] == L'\u00b2' || lower[3] == L'\u00b3');
}

// True iff `file_name` has no character that Windows refuses in a name or
// takes as a separator, and cannot name anything but a file directly inside
// the folder it is appended to (see FilterFiles::IsValidFileName).
bool IsPlainFileName(const std::wstring& file_name) {
  if (file_name.empty() || file_name.size() > kMaxFileNameLength) return false;
  if (std::any_of(file_name.begin(), file_name.end(), IsForbiddenInFileName)) return false;
  // Windows drops trailing dots and blanks from a name, which also covers "."
  // and "..".
  if (file_name.back() == L'.' || file_name.back() == L' ') return false;
  return !IsDeviceName(file_name.substr(0, file_name.find(L'.')));
}

// The files the module keeps in the data folder besides the filter lists. A
// list named after one of them, or after one of their companions (a name that
// starts with it and a "."), would replace it.
constexpr const wchar_t* kOwnFileNames[] = {
    L"settings.ini",
    L"settings_tab.ini",
    L"settings_whitelist.ini",
    L"dictionary_w.ini",
    L"dictionary.ini",  // an older dictionary, deleted when found
    FilterFiles::kPersonalFileName,
    FilterFiles::kStampTableName,
};

// The endings of the module's companion files: the temporary files that
// writes go through, the copies of damaged files, and the compiled lists
// ("filters-<key>.vxc") with the stamp table ("filters.vxs").
constexpr const wchar_t* kOwnEndings[] = {L".tmp", L".damaged", L".vxc", L".vxs"};

// A name as Windows compares names: upper and lower case alike, and the two
// letters outside ASCII whose capital is an ASCII letter (dotless i, long s)
// taken as that letter.
std::wstring FoldFileName(const std::wstring& file_name) {
  std::wstring folded = platform::AsciiLower(file_name);
  for (wchar_t& c : folded) {
    if (c == L'\u0131') c = L'i';
    if (c == L'\u017f') c = L's';
  }
  return folded;
}

bool EndsWith(const std::wstring& text, std::wstring_view ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// True iff `folded` (FoldFileName) has the form of a short 8.3 name with a
// "~", which Windows may have given to any file of the folder: at most eight
// characters, a "~" among them, and at most one "." followed by at most three.
bool MayBeShortAlias(const std::wstring& folded) {
  const size_t dot = folded.find(L'.');
  const std::wstring base = folded.substr(0, dot);
  if (base.empty() || base.size() > 8 || base.find(L'~') == std::wstring::npos) return false;
  if (dot == std::wstring::npos) return true;
  const std::wstring extension = folded.substr(dot + 1);
  return extension.size() <= 3 && extension.find(L'.') == std::wstring::npos;
}

// True iff a list named `file_name` could stand for one of the module's own
// files of the data folder or their companions, in any spelling Windows
// accepts for them.
bool IsOwnFileName(const std::wstring& file_name) {
  const std::wstring folded = FoldFileName(file_name);
  for (const wchar_t* own : kOwnFileNames) {
    const std::wstring_view name(own);
    if (folded.compare(0, name.size(), name) == 0 &&
        (folded.size() == name.size() || folded[name.size()] == L'.')) {
      return true;
    }
  }
  for (const wchar_t* ending : kOwnEndings) {
    if (EndsWith(folded, ending)) return true;
  }
  return MayBeShortAlias(folded);
}

}  // namespace

// ---- FilterFiles --------------------------------------------------------------

FilterFiles::FilterFiles(CPluginFilterManager* manager, CPluginSettings* settings)
    : manager_(manager), settings_(settings) {}

FilterFiles* FilterFiles::GetInstance() {
  static FilterFiles* instance = new FilterFiles;  // lives until the process ends
  return instance;
}

CPluginFilterManager* FilterFiles::Manager() const {
  return manager_ != nullptr ? manager_ : CPluginFilterManager::GetInstance();
}

CPluginSettings* FilterFiles::Settings() const {
  return settings_ != nullptr ? settings_ : CPluginSettings::GetInstance();
}

std::wstring FilterFiles::FilterFileText(std::string bytes) {
  // Converted in one piece, so characters of multi-byte code pages are never
  // split. Zero bytes, which no text line holds, are dropped rather than
  // ending the text.
  bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
  return platform::AnsiToWide(bytes);
}

std::wstring FilterFiles::GetFileName(const std::wstring& address) {
  const size_t slash = address.rfind(L'/');
  return slash == std::wstring::npos ? address : address.substr(slash + 1);
}

bool FilterFiles::IsValidFileName(const std::wstring& file_name) {
  return IsPlainFileName(file_name) && !IsOwnFileName(file_name);
}

bool FilterFiles::ListsKey(const std::vector<std::pair<std::wstring, std::string>>& lists,
                           CPluginFilter::CompiledKey* key) {
  std::vector<ListDigest> digests(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    digests[i].file_name = lists[i].first;
    digests[i].size = lists[i].second.size();
    if (platform::ComputeSha256(lists[i].second, &digests[i].digest) != platform::kErrorSuccess) {
      return false;
    }
  }
  return ListsKey(digests, key);
}

bool FilterFiles::ListsKey(const std::vector<ListDigest>& lists, CPluginFilter::CompiledKey* key) {
  std::string named =
      "veloxa filter lists " + std::to_string(CPluginFilter::kCompiledFormatVersion);
  for (const ListDigest& list : lists) {
    named += '\n' + platform::WideToUtf8(list.file_name) + '\0' + std::to_string(list.size) + '\0';
    named.append(reinterpret_cast<const char*>(list.digest.data()), list.digest.size());
  }
  return platform::ComputeSha256(named, key) == platform::kErrorSuccess;
}

namespace {

using StepClock = std::chrono::steady_clock;

double MsSince(StepClock::time_point start) {
  return std::chrono::duration<double, std::milli>(StepClock::now() - start).count();
}

// ---- The stamp table ----
//
// Layout (little-endian): magic "VXSTAMPS", format version (4 bytes), number
// of lists (4), the moment the stamps were taken (8, FileStamp's unit); per
// list the length of its UTF-8 name (4), the name, the five stamp fields (8
// each) and the SHA-256 of its bytes (32); last the SHA-256 of everything
// before it, so that a damaged table is never believed.

constexpr char kStampMagic[8] = {'V', 'X', 'S', 'T', 'A', 'M', 'P', 'S'};
constexpr uint32_t kStampFormatVersion = 1;
constexpr size_t kMaxStampedLists = 4096;

struct StampedList {
  FilterFiles::ListDigest list;
  platform::FileStamp stamp;
};

struct StampTable {
  int64_t stamped_at = 0;
  std::vector<StampedList> lists;
};

template <typename T>
void Put(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

template <typename T>
bool Take(std::string_view* in, T* value) {
  if (in->size() < sizeof(T)) return false;
  std::memcpy(value, in->data(), sizeof(T));
  in->remove_prefix(sizeof(T));
  return true;
}

bool EncodeStampTable(const StampTable& table, std::string* out) {
  out->assign(kStampMagic, sizeof(kStampMagic));
  Put(out, kStampFormatVersion);
  Put(out, static_cast<uint32_t>(table.lists.size()));
  Put(out, table.stamped_at);
  for (const StampedList& stamped : table.lists) {
    const std::string name = platform::WideToUtf8(stamped.list.file_name);
    Put(out, static_cast<uint32_t>(name.size()));
    out->append(name);
    const platform::FileStamp& stamp = stamped.stamp;
    for (const uint64_t field :
         {stamp.size, static_cast<uint64_t>(stamp.last_write), static_cast<uint64_t>(stamp.change),
          stamp.identity[0], stamp.identity[1]}) {
      Put(out, field);
    }
    out->append(reinterpret_cast<const char*>(stamped.list.digest.data()),
                stamped.list.digest.size());
  }
  platform::Sha256Digest sum{};
  if (platform::ComputeSha256(*out, &sum) != platform::kErrorSuccess) return false;
  out->append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return true;
}

// False when `bytes` is no stamp table of this format or fails its checksum.
bool DecodeStampTable(std::string_view bytes, StampTable* table) {
  platform::Sha256Digest sum{};
  if (bytes.size() < sizeof(kStampMagic) + sum.size() ||
      std::memcmp(bytes.data(), kStampMagic, sizeof(kStampMagic)) != 0) {
    return false;
  }
  std::string_view content = bytes.substr(0, bytes.size() - sum.size());
  if (platform::ComputeSha256(content, &sum) != platform::kErrorSuccess ||
      std::memcmp(sum.data(), bytes.data() + content.size(), sum.size()) != 0) {
    return false;
  }
  content.remove_prefix(sizeof(kStampMagic));
  uint32_t version = 0;
  uint32_t count = 0;
  if (!Take(&content, &version) || version != kStampFormatVersion || !Take(&content, &count) ||
      count > kMaxStampedLists || !Take(&content, &table->stamped_at)) {
    return false;
  }
  table->lists.assign(count, StampedList());
  for (StampedList& stamped : table->lists) {
    uint32_t name_size = 0;
    if (!Take(&content, &name_size) || name_size > content.size()) return false;
    stamped.list.file_name = platform::Utf8ToWide(std::string(content.substr(0, name_size)));
    content.remove_prefix(name_size);
    platform::FileStamp& stamp = stamped.stamp;
    uint64_t last_write = 0;
    uint64_t change = 0;
    if (!Take(&content, &stamp.size) || !Take(&content, &last_write) || !Take(&content, &change) ||
        !Take(&content, &stamp.identity[0]) || !Take(&content, &stamp.identity[1]) ||
        !Take(&content, &stamped.list.digest)) {
      return false;
    }
    stamp.last_write = static_cast<int64_t>(last_write);
    stamp.change = static_cast<int64_t>(change);
    stamped.list.size = stamp.size;
  }
  return content.empty();
}

// True iff `stamp` stands for the bytes read after it was taken at
// `stamped_at`: the file was last written or changed `settle_time` before
// that moment, so that a later write cannot have left its times as they were.
bool IsSettled(const platform::FileStamp& stamp, int64_t stamped_at, int64_t settle_time) {
  const int64_t latest = std::max(stamp.last_write, stamp.change);
  return latest != 0 && latest < stamped_at - settle_time;
}

// An engine answering from the compiled file at `path`, or null when the file
// is missing or fails a check.
std::unique_ptr<CPluginFilter> MapCompiled(const std::wstring& path,
                                           const CPluginFilter::CompiledKey& key,
                                           FilterFiles::LoadSteps* steps) {
  StepClock::time_point start = StepClock::now();
  auto mapped = std::make_shared<platform::MappedFile>();
  const uint32_t error = mapped->Open(path);
  steps->map_ms += MsSince(start);
  if (error != platform::kErrorSuccess) return nullptr;
  const uint8_t* data = mapped->data();
  const size_t size = mapped->size();
  // The checks read the file rather than the view: a page of the view is read
  // in only when an answer first needs it.
  const auto read = [&mapped](uint64_t offset, uint8_t* out, size_t count) {
    return mapped->Read(offset, out, count) == platform::kErrorSuccess;
  };
  start = StepClock::now();
  std::unique_ptr<CPluginFilter> filter =
      CPluginFilter::LoadCompiled(mapped, data, size, key, nullptr, read);
  mapped->CloseFile();
  steps->check_ms += MsSince(start);
  return filter;
}

}  // namespace

std::wstring FilterFiles::CompiledFileName(const CPluginFilter::CompiledKey& key) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = L"filters-";
  for (size_t i = 0; i < 8; ++i) {
    name += kDigits[key[i] >> 4];
    name += kDigits[key[i] & 15];
  }
  return name + L".vxc";
}

bool FilterFiles::KeyFromStamps(const std::vector<std::wstring>& file_names,
                                CPluginFilter::CompiledKey* key) {
  std::string bytes;
  StampTable table;
  if (platform::ReadWholeFile(Settings()->GetDataPath(kStampTableName), &bytes) !=
          platform::kErrorSuccess ||
      !DecodeStampTable(bytes, &table) || table.lists.size() != file_names.size()) {
    return false;
  }
  std::vector<ListDigest> digests;
  digests.reserve(file_names.size());
  for (size_t i = 0; i < file_names.size(); ++i) {
    const StampedList& stamped = table.lists[i];
    platform::FileStamp stamp;
    if (stamped.list.file_name != file_names[i] ||
        (file_names[i] != kPersonalFileName && !IsValidFileName(file_names[i])) ||
        platform::GetFileStamp(Settings()->GetDataPath(file_names[i]), &stamp) !=
            platform::kErrorSuccess ||
        stamp != stamped.stamp || !IsSettled(stamp, table.stamped_at, stamp_settle_time_)) {
      return false;
    }
    digests.push_back(stamped.list);
  }
  return ListsKey(digests, key);
}

std::unique_ptr<CPluginFilter> FilterFiles::LoadFilterFiles(const FileList& file_list,
                                                            LoadSteps* steps) {
  LoadSteps ignored;
  if (steps == nullptr) steps = &ignored;
  *steps = LoadSteps();
  std::vector<std::wstring> file_names;
  for (const auto& [file_name, address] : file_list) file_names.push_back(file_name);
  file_names.push_back(kPersonalFileName);

  // Nothing changed since the stamps were taken: the compiled file of the
  // recorded lists, mapped without reading a list. It is only ever renamed
  // into place whole, so no lock is needed to map it.
  StepClock::time_point start = StepClock::now();
  CPluginFilter::CompiledKey key{};
  std::wstring failed_name;
  if (use_compiled_ && KeyFromStamps(file_names, &key)) {
    steps->stamps_ms = MsSince(start);
    const std::wstring name = CompiledFileName(key);
    if (std::unique_ptr<CPluginFilter> filter =
            MapCompiled(Settings()->GetDataPath(name), key, steps)) {
      steps->from_stamps = true;
      return filter;
    }
    failed_name = name;
  } else {
    steps->stamps_ms = MsSince(start);
  }

  // Every list read and hashed, each stamped under its lock before it is read.
  std::vector<std::pair<std::wstring, std::string>> lists;
  StampTable stamps;
  stamps.stamped_at = platform::FileTimeNow();
  bool all_stamped = true;
  start = StepClock::now();
  const auto read = [&](const std::wstring& file_name, const std::wstring& address) {
    std::string bytes;
    platform::FileStamp stamp;
    if (!ReadFilterFile(file_name, address, &bytes, &stamp)) {
      all_stamped = false;
      return;
    }
    // A list that changed between its stamp and its read is stamped again
    // by a later load.
    all_stamped = all_stamped && stamp.last_write != 0 && stamp.size == bytes.size();
    stamps.lists.push_back({{file_name, bytes.size(), {}}, stamp});
    lists.emplace_back(file_name, std::move(bytes));
  };
  for (const auto& [file_name, address] : file_list) read(file_name, address);
  read(kPersonalFileName, std::wstring());
  steps->read_ms = MsSince(start);
  steps->lists_read = lists.size();

  const auto parse = [&] {
    const StepClock::time_point parse_start = StepClock::now();
    auto filter = std::make_unique<CPluginFilter>();
    for (const auto& [file_name, bytes] : lists) {
      filter->ParseFilterBytes(bytes, file_name);
    }
    steps->parse_ms = MsSince(parse_start);
    return filter;
  };
  if (!use_compiled_) return parse();
  start = StepClock::now();
  bool hashed = true;
  for (size_t i = 0; i < lists.size() && hashed; ++i) {
    hashed = platform::ComputeSha256(lists[i].second, &stamps.lists[i].list.digest) ==
             platform::kErrorSuccess;
  }
  std::vector<ListDigest> digests;
  for (const StampedList& stamped : stamps.lists) digests.push_back(stamped.list);
  hashed = hashed && ListsKey(digests, &key);
  steps->hash_ms = MsSince(start);
  if (!hashed) return parse();

  // One process builds the compiled form of these lists, under the file's
  // mutex; the others wait for it and map what it wrote.
  const std::wstring name = CompiledFileName(key);
  const std::wstring path = Settings()->GetDataPath(name);
  start = StepClock::now();
  CPluginMutex mutex(PLUGIN_MUTEX_FILTER_FILE + name, PLUGIN_MUTEX_BASE_FILTER_FILE);
  steps->lock_ms = MsSince(start);
  std::unique_ptr<CPluginFilter> filter;
  if (mutex.IsLocked() && name != failed_name) filter = MapCompiled(path, key, steps);
  if (!filter) {
    filter = parse();
    if (mutex.IsLocked()) {
      // Written beside its place and renamed over it, so that no reader ever
      // maps half a file; a file that failed its checks is replaced.
      start = StepClock::now();
      const bool written =
          platform::ReplaceFileContents(path, filter->Compile(key)) == platform::kErrorSuccess;
      steps->write_ms += MsSince(start);
      // Mapped like every other process's: its pages are shared, not ours.
      if (written) {
        if (std::unique_ptr<CPluginFilter> mapped = MapCompiled(path, key, steps)) {
          filter = std::move(mapped);
        }
      }
    }
  }
  mutex.Release();
  if (!filter->IsCompiled()) return filter;
  RemoveOtherCompiledFiles(name);
  if (all_stamped && lists.size() == file_names.size()) {
    // The stamps of what was just read, for the next loads. Written whole and
    // renamed into place under its own mutex; a reader that sees an older or
    // a damaged table only reads the lists again.
    start = StepClock::now();
    std::string table;
    CPluginMutex table_mutex(PLUGIN_MUTEX_FILTER_FILE + std::wstring(kStampTableName),
                             PLUGIN_MUTEX_BASE_FILTER_FILE);
    const std::wstring table_path = Settings()->GetDataPath(kStampTableName);
    if (table_mutex.IsLocked() && EncodeStampTable(stamps, &table)) {
      platform::ReplaceFileContents(table_path, table);
    }
    steps->write_ms += MsSince(start);
  }
  return filter;
}

void FilterFiles::RemoveOtherCompiledFiles(const std::wstring& keep) {
  // Compiled forms of other lists are stale. A process that still maps one
  // keeps its pages (POSIX) or keeps the file from being deleted (Windows,
  // where a later load tries again). Temporary files are another writer's.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(Settings()->GetDataPath()), error)) {
    const std::wstring name = entry.path().filename().wstring();
    if (name != keep && name.size() > 12 && name.compare(0, 8, L"filters-") == 0 &&
        name.compare(name.size() - 4, 4, L".vxc") == 0) {
      platform::RemoveFile(Settings()->GetDataPath(name));
    }
  }
}

namespace {

bool IsHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// True iff `name` is one of the download temporary files of the cache folder:
// "vx_" (GetTempFileName) or "vxd" (the download's own), one to four
// hexadecimal digits and ".tmp", in any case.
bool IsDownloadTemporaryName(const std::wstring& name) {
  const std::wstring lower = platform::AsciiLower(name);
  if (lower.size() < 8 || lower.size() > 11 || !EndsWith(lower, L".tmp") ||
      (lower.compare(0, 3, L"vx_") != 0 && lower.compare(0, 3, L"vxd") != 0)) {
    return false;
  }
  return std::all_of(lower.begin() + 3, lower.end() - 4, IsHexDigit);
}

bool IsCompiledFileName(const std::wstring& name) {
  return name.size() > 12 && name.compare(0, 8, L"filters-") == 0 && EndsWith(name, L".vxc");
}

// Removes the files of `folder` that `is_ours` accepts and that were last
// written `age` or longer before `now`.
template <typename IsOurs>
void RemoveOldFiles(const std::wstring& folder, int64_t now, int64_t age, IsOurs is_ours) {
  // The cache folder is shared with other programs: a failure to list it or
  // a name that is no text in our encoding ends or skips quietly.
  std::error_code error;
  std::filesystem::directory_iterator entry(std::filesystem::path(folder), error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    std::wstring name;
    try {
      name = entry->path().filename().wstring();
    } catch (const std::exception&) {
      continue;
    }
    if (!is_ours(name)) continue;
    const std::wstring path = folder + platform::kPathSeparator + name;
    platform::FileStamp stamp;
    if (platform::GetFileStamp(path, &stamp) == platform::kErrorSuccess && stamp.last_write != 0 &&
        now - stamp.last_write >= age) {
      platform::RemoveFile(path);
    }
  }
}

}  // namespace

void FilterFiles::RemoveStaleTemporaries(const FileList& file_list) {
  const int64_t now = platform::FileTimeNow();
  std::wstring data_folder = Settings()->GetDataPath();
  if (!data_folder.empty()) data_folder.pop_back();  // the separator
  RemoveOldFiles(data_folder, now, kStaleTemporaryAge, [&file_list](const std::wstring& name) {
    if (!EndsWith(name, L".tmp")) return false;
    const std::wstring written = name.substr(0, name.size() - 4);
    if (IsCompiledFileName(written) || written == kStampTableName) return true;
    return std::any_of(file_list.begin(), file_list.end(),
                       [&written](const auto& list) { return list.first == written; });
  });
  // Without a cache folder nothing was downloaded (and GetTempPath reports).
  std::wstring cache_folder;
  platform::CacheFolderSource source = platform::CacheFolderSource::kShell;
  if (platform::GetBrowserCacheFolder(&cache_folder, &source) == platform::kErrorSuccess) {
    RemoveOldFiles(cache_folder, now, kStaleTemporaryAge, IsDownloadTemporaryName);
  }
}

bool FilterFiles::ParseFilters(CPluginFilter* filter, const std::wstring& file_name,
                               const std::wstring& address) {
  std::string bytes;
  if (!ReadFilterFile(file_name, address, &bytes)) return false;
  filter->ParseFilterBytes(bytes, file_name);
  return true;
}

bool FilterFiles::ReadFilterFile(const std::wstring& file_name, const std::wstring& address,
                                 std::string* bytes, platform::FileStamp* stamp) {
  // The personal file is the one file of the module's own that is read as
  // filters; no list may be named after it.
  const bool personal = address.empty() && file_name == kPersonalFileName;
  if (!personal && !IsValidFileName(file_name)) {
    ReportInvalidFileName(file_name);
    return false;
  }
  FilterFileLock lock(file_name);
  if (!lock.IsLocked()) return false;

  const std::wstring path = Settings()->GetDataPath(file_name);
  if (stamp != nullptr && platform::GetFileStamp(path, stamp) != platform::kErrorSuccess) {
    *stamp = platform::FileStamp();
  }
  platform::ExclusiveFile file;
  const uint32_t open_error = file.Open(path, platform::ExclusiveFile::Access::kRead);
  if (open_error == platform::kErrorFileNotFound) {
    if (!address.empty()) {
      AddPendingDownload(file_name, address);
    } else if (personal) {
      platform::WriteWholeFile(path, kPersonalFileHeader);
    }
    return false;
  }
  if (open_error != platform::kErrorSuccess) {
    ReportFilterError(open_error, 3, L"Filter::ParseFilters - Open file:" + file_name);
    return false;
  }
  const uint32_t read_error = file.ReadAll(bytes);
  file.Close();
  if (read_error != platform::kErrorSuccess) {
    ReportFilterError(read_error, 3, L"Filter::ParseFilters - Read");
    return false;
  }
  return true;
}

void FilterFiles::Create(CPluginSettings* settings) {
  if (settings == nullptr) settings = CPluginSettings::GetInstance();
  bool written = false;
  {
    FilterFileLock lock(kDefaultFileName);
    if (!lock.IsLocked()) return;
    const std::wstring path = settings->GetDataPath(kDefaultFileName);
    {
      platform::ExclusiveFile existing;
      if (existing.Open(path, platform::ExclusiveFile::Access::kRead) == platform::kErrorSuccess) {
        return;
      }
    }
    platform::ExclusiveFile file;
    const uint32_t create_error = file.Open(path, platform::ExclusiveFile::Access::kWrite);
    if (create_error != platform::kErrorSuccess) {
      ReportFilterError(create_error, 1, L"Filter::Create - CreateFile");
      return;
    }
    const uint32_t write_error = file.Rewrite(DefaultFilterList());
    if (write_error != platform::kErrorSuccess) {
      ReportFilterError(write_error, 5, L"Filter::Create - WriteFile");
    }
    written = write_error == platform::kErrorSuccess;
  }
  // The settings file has its own mutex, taken after the filter file lock is
  // given up: no named mutex is waited for while an in-process lock is held.
  if (written) {
    settings->SetFilterVersion(DefaultFilterListUrl(), 1);
    settings->Write();
  }
}

bool FilterFiles::DownloadFilterFile(const std::wstring& address, const std::wstring& file_name,
                                     CPluginSettings* settings) {
  if (!IsValidFileName(file_name)) {
    ReportInvalidFileName(file_name);
    return false;
  }
  if (settings == nullptr) settings = CPluginSettings::GetInstance();
  const std::wstring temp_path = settings->GetTempFileName(L"vx_");
  // Without a cache folder the name is the data folder itself (reported).
  if (temp_path.empty() || temp_path == settings->GetDataPath()) return false;

  const uint32_t result =
      platform::DownloadUrlToFile(address, temp_path, {}, platform::kFilterListLimits);
  if (result != platform::kDownloadOk) {
    ReportFilterError(result, 2, L"Filter::Unable to download file: " + file_name);
    platform::RemoveFile(temp_path);
    return false;
  }

  bool moved = false;
  bool replaced = false;
  {
    FilterFileLock lock(file_name);
    if (lock.IsLocked()) {
      const std::wstring target = settings->GetDataPath(file_name);
      const uint32_t move_error = platform::MoveFileReplacing(temp_path, target);
      if (move_error == platform::kErrorNotSameDevice) {
        // Copied beside the list first and then swapped in, so that the list
        // is never half old and half new, even when the process ends midway.
        std::string bytes;
        uint32_t copy_error = platform::ReadWholeFile(temp_path, &bytes);
        if (copy_error == platform::kErrorSuccess) {
          copy_error = platform::ReplaceFileContents(target, bytes);
        }
        if (copy_error != platform::kErrorSuccess) {
          ReportFilterError(copy_error, 7, L"Filter::Unable to copy file:" + file_name);
        }
        replaced = copy_error == platform::kErrorSuccess;
      } else if (move_error != platform::kErrorSuccess) {
        ReportFilterError(move_error, 4, L"Filter::Unable to replace file:" + file_name);
      } else {
        moved = replaced = true;
      }
    }
  }
  if (!moved) platform::RemoveFile(temp_path);
  return replaced;
}

void FilterFiles::ReloadFilters() {
  CPluginSettings* settings = Settings();
  if (settings->IsMainProcess()) Create(settings);

  FileList files;
  for (const auto& [address, version] : settings->GetFilterUrlList()) {
    const std::wstring file_name = GetFileName(address);
    if (!IsValidFileName(file_name)) {
      ReportInvalidFileName(file_name);
      continue;
    }
    files.emplace(file_name, address);
  }
  if (settings->IsMainProcess()) RemoveStaleTemporaries(files);
  // Built on the side, taking no lock that a request check takes: requests
  // are answered by the engine in use until the new one is swapped in.
  Manager()->SetFilter(LoadFilterFiles(files));
}

void FilterFiles::AddPendingDownload(const std::wstring& file_name, const std::wstring& address) {
  std::lock_guard<std::mutex> lock(pending_lock_);
  pending_downloads_.emplace(file_name, address);
}

bool FilterFiles::DownloadNextPendingFilter() {
  std::pair<std::wstring, std::wstring> next;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    if (pending_downloads_.empty()) return false;
    next = *pending_downloads_.begin();
    pending_downloads_.erase(pending_downloads_.begin());
  }
  const auto& [file_name, address] = next;
  if (file_name.empty()) return false;
  CPluginSettings* settings = Settings();
  if (!DownloadFilterFile(address, file_name, settings)) return false;
  settings->IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
  return true;
}

std::vector<std::pair<std::wstring, std::wstring>> FilterFiles::GetPendingDownloads() {
  std::lock_guard<std::mutex> lock(pending_lock_);
  return {pending_downloads_.begin(), pending_downloads_.end()};
}

}  // namespace veloxa
