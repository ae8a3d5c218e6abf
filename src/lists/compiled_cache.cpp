// The compiled filter cache (see compiled_cache.h).
#include "lists/compiled_cache.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "filter/plugin_filter.h"
#include "lists/filter_files.h"
#include "lists/list_files.h"
#include "persistence/plugin_settings.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace veloxa {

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

std::wstring FilterFiles::CompiledFileName(const CPluginFilter::CompiledKey& key) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = L"filters-";
  for (size_t i = 0; i < 8; ++i) {
    name += kDigits[key[i] >> 4];
    name += kDigits[key[i] & 15];
  }
  return name + L".vxc";
}

std::shared_ptr<platform::MappedFile> OpenCompiledFile(const std::wstring& path) {
  auto mapped = std::make_shared<platform::MappedFile>();
  if (mapped->Open(path) != platform::kErrorSuccess) return nullptr;
  return mapped;
}

std::unique_ptr<CPluginFilter> LoadMappedCompiled(std::shared_ptr<platform::MappedFile> mapped,
                                                  const CPluginFilter::CompiledKey& key) {
  const uint8_t* data = mapped->data();
  const size_t size = mapped->size();
  // The checks read the file rather than the view: a page of the view is read
  // in only when an answer first needs it.
  const auto read = [&mapped](uint64_t offset, uint8_t* out, size_t count) {
    return mapped->Read(offset, out, count) == platform::kErrorSuccess;
  };
  std::unique_ptr<CPluginFilter> filter =
      CPluginFilter::LoadCompiled(mapped, data, size, key, nullptr, read);
  mapped->CloseFile();
  return filter;
}

bool WriteCompiledFile(const std::wstring& path, const CPluginFilter& filter,
                       const CPluginFilter::CompiledKey& key) {
  return platform::ReplaceFileContents(path, filter.Compile(key)) == platform::kErrorSuccess;
}

bool IsCompiledFileName(const std::wstring& name) {
  return name.size() > 12 && name.compare(0, 8, L"filters-") == 0 && EndsWith(name, L".vxc");
}

void RemoveOtherCompiledFiles(CPluginSettings& settings, const std::wstring& keep) {
  // Compiled forms of other lists are stale. A process that still maps one
  // keeps its pages (POSIX) or keeps the file from being deleted (Windows,
  // where a later load tries again). Temporary files are another writer's.
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(settings.GetDataPath()), error)) {
    const std::wstring name = entry.path().filename().wstring();
    if (name != keep && IsCompiledFileName(name)) {
      platform::RemoveFile(settings.GetDataPath(name));
    }
  }
}

}  // namespace veloxa
