// The compiled filter cache: the compiled form of a set of lists
// (CPluginFilter::Compile), kept in the data folder under a name made of the
// lists' key (FilterFiles::ListsKey, FilterFiles::CompiledFileName), mapped
// read-only and shared with every process that loads the same lists. A file
// is only ever renamed into place whole, so a reader never maps half a file.
#pragma once

#include <memory>
#include <string>

#include "filter/plugin_filter.h"
#include "platform/mapped_file.h"

namespace veloxa {

class CPluginSettings;

// The compiled file at `path`, opened and mapped; null when it is missing or
// cannot be mapped.
std::shared_ptr<platform::MappedFile> OpenCompiledFile(const std::wstring& path);

// An engine answering from `mapped`, the compiled form of the lists named by
// `key`, or null when it fails a check (CPluginFilter::LoadCompiled). The
// checks read the file rather than the view, and the file is closed after
// them; the view stays with the engine.
std::unique_ptr<CPluginFilter> LoadMappedCompiled(std::shared_ptr<platform::MappedFile> mapped,
                                                  const CPluginFilter::CompiledKey& key);

// Writes the compiled form of `filter`, built from the lists named by `key`,
// to `path` (beside it first, then renamed over it). True iff written.
bool WriteCompiledFile(const std::wstring& path, const CPluginFilter& filter,
                       const CPluginFilter::CompiledKey& key);

// True iff `name` has the form of a compiled file's name:
// "filters-<key>.vxc".
bool IsCompiledFileName(const std::wstring& name);

// Removes the compiled files of `settings`'s data folder but `keep`, which
// stand for other lists (best effort).
void RemoveOtherCompiledFiles(CPluginSettings& settings, const std::wstring& keep);

}  // namespace veloxa
