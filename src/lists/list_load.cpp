// One load of filter files (see list_load.h and FilterFiles::LoadFilterFiles).
#include "lists/list_load.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/plugin_filter.h"
#include "lists/compiled_cache.h"
#include "lists/filter_files.h"
#include "lists/stamp_table.h"
#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "platform/error.h"
#include "platform/file_stamp.h"
#include "platform/mapped_file.h"
#include "platform/sha256.h"

namespace veloxa {
namespace {

// Adds the time from its making to its end, in milliseconds, to one figure
// of FilterFiles::LoadSteps: a stage opens with one.
class StageTimer {
 public:
  // Adds to the figure instead of setting it, so a stage entered twice sums up: map_ms holds both
  // the attempt through the stamps and a later mapping in MapOrBuildCompiled.
  explicit StageTimer(double* ms) : ms_(ms), start_(Clock::now()) {}
  ~StageTimer() {
    *ms_ += std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
  }
  // A copy would add the same span to the figure a second time when it ends.
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  double* ms_;
  Clock::time_point start_;
};

}  // namespace

std::unique_ptr<CPluginFilter> FilterFiles::LoadFilterFiles(const FileList& file_list,
                                                            LoadSteps* steps) {
  // ListLoad writes its figures without checking the pointer, so a caller that wants none still
  // gets a place for them.
  LoadSteps ignored;
  ListLoad load(*this, *Settings(), file_list, stamp_settle_time_,
                steps != nullptr ? steps : &ignored);
  if (use_compiled_) {
    if (std::unique_ptr<CPluginFilter> filter = load.MapFromStamps()) return filter;
  }
  load.ReadLists();
  // Without a key there is no compiled file to look for or to write, so when hashing fails, or
  // compiled files are switched off, the lists already in memory are parsed and nothing on disk
  // changes.
  if (!use_compiled_ || !load.HashLists()) return load.Parse();
  std::unique_ptr<CPluginFilter> filter = load.MapOrBuildCompiled();
  // A parsed engine here means the compiled file could not be mapped or written; the other
  // compiled files and the stamp table then stay as they are.
  if (filter->IsCompiled()) load.KeepCompiled();
  return filter;
}

ListLoad::ListLoad(FilterFiles& files, CPluginSettings& settings,
                   const FilterFiles::FileList& file_list, int64_t stamp_settle_time,
                   FilterFiles::LoadSteps* steps)
    : files_(files),
      settings_(settings),
      file_list_(file_list),
      stamp_settle_time_(stamp_settle_time),
      steps_(steps) {
  *steps_ = FilterFiles::LoadSteps();
  // The same order as ReadLists uses. KeyFromStamps compares names by position, so the two orders
  // must stay equal or the table would not match.
  for (const auto& [file_name, address] : file_list_) file_names_.push_back(file_name);
  file_names_.push_back(FilterFiles::kPersonalFileName);
}

std::unique_ptr<CPluginFilter> ListLoad::MapFromStamps() {
  if (!KeyFromStampTable()) return nullptr;
  const std::wstring name = FilterFiles::CompiledFileName(key_);
  std::unique_ptr<CPluginFilter> filter = MapCompiled(settings_.GetDataPath(name));
  if (filter) {
    steps_->from_stamps = true;
  } else {
    // Remembered so that MapOrBuildCompiled, should the lists hash to this same key, does not try
    // the file again but parses and replaces it.
    failed_name_ = name;
  }
  return filter;
}

bool ListLoad::KeyFromStampTable() {
  StageTimer timer(&steps_->stamps_ms);
  return KeyFromStamps(settings_, file_names_, stamp_settle_time_, &key_);
}

void ListLoad::ReadLists() {
  // Taken before the first stamp, so a list written while the others are being read carries a time
  // too close to this moment, or after it, and IsSettled refuses it at the next load.
  stamps_.stamped_at = platform::FileTimeNow();
  StageTimer timer(&steps_->read_ms);
  for (const auto& [file_name, address] : file_list_) ReadList(file_name, address);
  ReadList(FilterFiles::kPersonalFileName, std::wstring());
  steps_->lists_read = lists_.size();
}

void ListLoad::ReadList(const std::wstring& file_name, const std::wstring& address) {
  std::string bytes;
  platform::FileStamp stamp;
  // A list that cannot be read is left out and the load goes on with the rest; clearing the flag
  // keeps KeepCompiled from recording an incomplete set.
  if (!files_.ReadFilterFile(file_name, address, &bytes, &stamp)) {
    all_stamped_ = false;
    return;
  }
  // A list that changed between its stamp and its read is stamped again by a
  // later load.
  all_stamped_ = all_stamped_ && stamp.last_write != 0 && stamp.size == bytes.size();
  // The digest stays empty until HashLists fills it. This entry must be added before the bytes are
  // moved away below, since it still needs their size.
  stamps_.lists.push_back({{file_name, bytes.size(), {}}, stamp});
  lists_.emplace_back(file_name, std::move(bytes));
}

bool ListLoad::HashLists() {
  StageTimer timer(&steps_->hash_ms);
  // lists_ and stamps_.lists grow together in ReadList, so index i means the same list in both.
  for (size_t i = 0; i < lists_.size(); ++i) {
    if (platform::ComputeSha256(lists_[i].second, &stamps_.lists[i].list.digest) !=
        platform::kErrorSuccess) {
      return false;
    }
  }
  std::vector<FilterFiles::ListDigest> digests;
  for (const StampedList& stamped : stamps_.lists) digests.push_back(stamped.list);
  return FilterFiles::ListsKey(digests, &key_);
}

std::unique_ptr<CPluginFilter> ListLoad::Parse() {
  StageTimer timer(&steps_->parse_ms);
  auto filter = std::make_unique<CPluginFilter>();
  for (const auto& [file_name, bytes] : lists_) filter->ParseFilterBytes(bytes, file_name);
  return filter;
}

std::unique_ptr<CPluginFilter> ListLoad::MapOrBuildCompiled() {
  compiled_name_ = FilterFiles::CompiledFileName(key_);
  const std::wstring path = settings_.GetDataPath(compiled_name_);
  // Held until the function returns, over the check, the parse and the write, so that processes
  // with the same key do not build the file side by side. Without the lock the lists are parsed
  // and nothing is written.
  const std::unique_ptr<CPluginMutex> mutex = LockCompiledFile(compiled_name_);
  std::unique_ptr<CPluginFilter> filter;
  // Looking again under the mutex finds a file that another process finished while this one
  // waited. failed_name_ is empty when the stamps gave no key, and then excludes nothing.
  if (mutex->IsLocked() && compiled_name_ != failed_name_) filter = MapCompiled(path);
  if (filter) return filter;
  filter = Parse();
  // Written beside its place and renamed over it, so that no reader ever maps
  // half a file; a file that failed its checks is replaced. Then mapped like
  // every other process's: its pages are shared, not ours.
  if (mutex->IsLocked() && WriteCompiled(path, *filter)) {
    // If the new file cannot be mapped, the parsed engine is still in hand and is returned.
    if (std::unique_ptr<CPluginFilter> mapped = MapCompiled(path)) filter = std::move(mapped);
  }
  return filter;
}

void ListLoad::KeepCompiled() {
  RemoveOtherCompiledFiles(settings_, compiled_name_);
  // With three names and two lists read, a table would hold two entries, and KeyFromStamps would
  // refuse it for its count; so it is not written.
  if (!all_stamped_ || lists_.size() != file_names_.size()) return;
  StageTimer timer(&steps_->write_ms);
  WriteStampTable(settings_, stamps_);
}

std::unique_ptr<CPluginMutex> ListLoad::LockCompiledFile(const std::wstring& name) {
  StageTimer timer(&steps_->lock_ms);
  return std::make_unique<CPluginMutex>(PLUGIN_MUTEX_FILTER_FILE + name,
                                        PLUGIN_MUTEX_BASE_FILTER_FILE);
}

std::unique_ptr<CPluginFilter> ListLoad::MapCompiled(const std::wstring& path) {
  // Opening and checking are separate methods so that each has its own timer, map_ms and check_ms.
  std::shared_ptr<platform::MappedFile> mapped = OpenCompiled(path);
  return mapped ? CheckCompiled(std::move(mapped)) : nullptr;
}

std::shared_ptr<platform::MappedFile> ListLoad::OpenCompiled(const std::wstring& path) {
  StageTimer timer(&steps_->map_ms);
  return OpenCompiledFile(path);
}

std::unique_ptr<CPluginFilter> ListLoad::CheckCompiled(
    std::shared_ptr<platform::MappedFile> mapped) {
  StageTimer timer(&steps_->check_ms);
  return LoadMappedCompiled(std::move(mapped), key_);
}

bool ListLoad::WriteCompiled(const std::wstring& path, const CPluginFilter& filter) {
  // Shares write_ms with the stamp table written in KeepCompiled.
  StageTimer timer(&steps_->write_ms);
  return WriteCompiledFile(path, filter, key_);
}

}  // namespace veloxa
