// One load of filter files (FilterFiles::LoadFilterFiles), as the stages it
// goes through: the compiled file found through the stamps; else every list
// read and hashed into the key; the compiled file of that key mapped, or
// built by parsing the lists and written; last the stamps of what was read,
// for the next load. Each stage adds what it cost to its figure of
// FilterFiles::LoadSteps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/plugin_filter.h"
#include "lists/filter_files.h"
#include "lists/stamp_table.h"
#include "platform/mapped_file.h"

namespace veloxa {

class CPluginMutex;
class CPluginSettings;

class ListLoad {
 public:
  // A load of `file_list` and last the personal file, from `files`'s data
  // folder (`settings`). `files`, `settings`, `file_list` and `steps` must
  // outlive this object; `steps` is cleared.
  ListLoad(FilterFiles& files, CPluginSettings& settings, const FilterFiles::FileList& file_list,
           int64_t stamp_settle_time, FilterFiles::LoadSteps* steps);
  ListLoad(const ListLoad&) = delete;
  ListLoad& operator=(const ListLoad&) = delete;

  // The engine of the compiled file that the stamp table names when no list
  // changed since, mapped without reading a list; null otherwise. It is only
  // ever renamed into place whole, so no lock is needed to map it.
  std::unique_ptr<CPluginFilter> MapFromStamps();

  // Reads every list, each stamped under its lock before it is read.
  void ReadLists();

  // Hashes the lists read into the key of the compiled file; false when
  // hashing failed.
  bool HashLists();

  // An engine parsed from the lists read.
  std::unique_ptr<CPluginFilter> Parse();

  // The engine of the key's compiled file. One process builds it, under the
  // file's mutex: it parses the lists and writes the file; the others wait
  // for it and map what it wrote. When the file can be neither mapped nor
  // written, the parsed engine.
  std::unique_ptr<CPluginFilter> MapOrBuildCompiled();

  // After MapOrBuildCompiled gave a compiled engine: removes the compiled
  // files of other lists and, when every list was read and stamped, writes
  // the stamp table anew.
  void KeepCompiled();

 private:
  bool KeyFromStampTable();
  std::unique_ptr<CPluginMutex> LockCompiledFile(const std::wstring& name);
  std::unique_ptr<CPluginFilter> MapCompiled(const std::wstring& path);
  std::shared_ptr<platform::MappedFile> OpenCompiled(const std::wstring& path);
  std::unique_ptr<CPluginFilter> CheckCompiled(std::shared_ptr<platform::MappedFile> mapped);
  bool WriteCompiled(const std::wstring& path, const CPluginFilter& filter);
  void ReadList(const std::wstring& file_name, const std::wstring& address);

  FilterFiles& files_;
  CPluginSettings& settings_;
  const FilterFiles::FileList& file_list_;
  const int64_t stamp_settle_time_;
  FilterFiles::LoadSteps* steps_;

  std::vector<std::wstring> file_names_;  // in reading order, the personal file last
  CPluginFilter::CompiledKey key_{};
  std::wstring compiled_name_;
  std::wstring failed_name_;  // the compiled file named by the stamps failed its checks
  std::vector<std::pair<std::wstring, std::string>> lists_;  // (file name, bytes) read
  StampTable stamps_;                                        // of the lists read, in the same order
  bool all_stamped_ = true;
};

}  // namespace veloxa
