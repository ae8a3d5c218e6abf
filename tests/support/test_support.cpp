/*
 * Gives test programs throwaway folders, redirected data-folder variables, a drain for queued
 * error reports, and a way to run the program again as its own child. Child functions enter one
 * shared map while static objects are initialised, before main() looks at the command line.
 * StartChild launches the same executable with a flag, a name and arguments, and
 * RunChildIfRequested in the new process finds the name in its own copy of that map. Parent and
 * child share no memory here; they meet through arguments, environment, files and the exit code.
 */
#include "support/test_support.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

namespace veloxa::testing {
namespace {

namespace fs = std::filesystem;

// A static local is built on first use, so registrations from static initialisers in other source
// files find a live map whatever order those files are initialised in.
std::map<std::string, ChildMain>& Children() {
  static std::map<std::string, ChildMain> children;
  return children;
}

constexpr char kChildFlag[] = "--veloxa-child";

// Removes a folder tree, visiting every entry once and leaving whatever
// cannot be removed. fs::remove_all is not used: under Wine it can keep
// retrying a folder whose file is still mapped by a loaded module (the
// compiled filters), and the test process never ends.
void RemoveTree(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link to a folder is removed as a link and the files
  // behind it stay.
  if (fs::is_directory(fs::symlink_status(path, error))) {
    for (fs::directory_iterator entry(path, error), end; !error && entry != end;
         entry.increment(error)) {
      RemoveTree(entry->path());
    }
  }
  fs::remove(path, error);
}

}  // namespace

TempFolder::TempFolder() {
  // Process id and counter keep names apart between parallel programs and between threads of one
  // program.
  static std::atomic<unsigned> counter{0};
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    const std::wstring name = L"veloxa-test-" + std::to_wstring(platform::CurrentProcessId()) +
                              L"-" + std::to_wstring(counter++);
    fs::path candidate = base / fs::path(name);
    std::error_code error;
    // False without an error means the folder already exists, perhaps left by an earlier process
    // with the same id; the loop then tries the next number, for example -1 after -0.
    if (fs::create_directory(candidate, error)) {
      path_ = candidate.wstring();
      return;
    }
    if (error) throw fs::filesystem_error("cannot create a temporary folder", candidate, error);
  }
}

TempFolder::~TempFolder() {
  RemoveTree(fs::path(path_));
}

std::wstring TempFolder::File(const std::wstring& name) const {
  return path_ + platform::kPathSeparator + name;
}

ScopedDataFolders::ScopedDataFolders()
    : old_data_(platform::GetEnvironmentValue(L"VELOXA_DATA_DIR")),
      old_cache_(platform::GetEnvironmentValue(L"VELOXA_CACHE_DIR")),
      old_runtime_(platform::GetEnvironmentValue(L"XDG_RUNTIME_DIR")) {
  platform::SetEnvironmentValue(L"VELOXA_DATA_DIR", data_.path());
  platform::SetEnvironmentValue(L"VELOXA_CACHE_DIR", cache_.path());
  platform::SetEnvironmentValue(L"XDG_RUNTIME_DIR", runtime_.path());
}

// The destructor body runs before the TempFolder members are destroyed, so the variables stop
// naming the folders before those are removed.
ScopedDataFolders::~ScopedDataFolders() {
  platform::SetEnvironmentValue(L"VELOXA_DATA_DIR", old_data_);
  platform::SetEnvironmentValue(L"VELOXA_CACHE_DIR", old_cache_);
  platform::SetEnvironmentValue(L"XDG_RUNTIME_DIR", old_runtime_);
}

std::wstring SourcePath(const std::wstring& relative) {
  return HostPath(platform::Utf8ToWide(VELOXA_SOURCE_DIR) + L"/" + relative);
}

std::wstring HostPath(const std::wstring& host_path) {
  std::wstring path = host_path;
#ifdef _WIN32
  // Wine shows the Unix root as drive Z:.
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  path = L"Z:" + path;
#endif
  return path;
}

OtherVolumeFolder::OtherVolumeFolder(const std::wstring& near) {
#ifdef _WIN32
  const std::wstring base = L"Z:\\dev\\shm";
#else
  const std::wstring base = L"/dev/shm";
#endif
  // path_ is set only at the very end, so after an early return it is empty and the destructor
  // removes nothing.
  static std::atomic<unsigned> counter{0};
  const std::wstring folder = base + platform::kPathSeparator + L"veloxa-volume-" +
                              std::to_wstring(platform::CurrentProcessId()) + L"-" +
                              std::to_wstring(counter++);
  if (platform::MakeFolder(folder) != platform::kErrorSuccess) {
    why_ = "no folder on another volume";
    return;
  }
  // Probe with a real move: only "not the same device" proves two volumes.
  const std::wstring from = folder + platform::kPathSeparator + L"probe";
  const std::wstring to = near + platform::kPathSeparator + L"veloxa-volume-probe";
  platform::WriteWholeFile(from, "x");
  const uint32_t move = platform::MoveFileReplacing(from, to);
  // The probe lies at `to` if the move worked and at `from` if it did not, so both are removed.
  platform::RemoveFile(from);
  platform::RemoveFile(to);
  if (move != platform::kErrorNotSameDevice) {
    std::error_code ignored;
    fs::remove_all(fs::path(folder), ignored);
    why_ = "the folders share a volume (move gave " + std::to_string(move) + ")";
    return;
  }
  path_ = folder;
}

OtherVolumeFolder::~OtherVolumeFolder() {
  if (!path_.empty()) RemoveTree(fs::path(path_));
}

std::vector<ErrorRecord> DrainErrors() {
  std::vector<ErrorRecord> records;
  ErrorRecord record;
  while (TakePendingError(&record)) records.push_back(record);
  return records;
}

std::vector<std::wstring> DrainErrorKeys() {
  std::vector<std::wstring> keys;
  for (const ErrorRecord& record : DrainErrors()) {
    keys.push_back(FormatErrorKey(record.area, record.code));
  }
  return keys;
}

bool WaitForFile(const std::wstring& path, uint32_t timeout_ms) {
  const uint64_t deadline = platform::TickCount() + timeout_ms;
  // The file is looked for before the clock, so one that already exists counts even with a timeout
  // of 0. Only existence is tested, not whether the writer has finished.
  while (!platform::FileExists(path)) {
    if (platform::TickCount() >= deadline) return false;
    platform::SleepMilliseconds(5);
  }
  return true;
}

bool RegisterChild(const std::string& name, ChildMain main) {
  // A second registration under the same name replaces the first. The result is there so that
  // VELOXA_TEST_CHILD can initialise a static with the call.
  Children()[name] = std::move(main);
  return true;
}

std::vector<std::wstring> ChildArguments(const std::string& name,
                                         const std::vector<std::wstring>& arguments) {
  // The order must match RunChildIfRequested: flag in argv[1], name in argv[2], the child's own
  // arguments from argv[3].
  std::vector<std::wstring> all = {platform::Utf8ToWide(kChildFlag), platform::Utf8ToWide(name)};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

uint32_t StartChild(const std::string& name, const std::vector<std::wstring>& arguments,
                    platform::ChildProcess* child) {
  return child->Start(platform::ExecutablePath(), ChildArguments(name, arguments));
}

bool RunChildIfRequested(int argc, char** argv, int* exit_code) {
  if (argc < 3 || std::string(argv[1]) != kChildFlag) return false;
  auto found = Children().find(argv[2]);
  if (found == Children().end()) {
    *exit_code = 99;
    return true;
  }
  std::vector<std::wstring> arguments;
  for (int i = 3; i < argc; ++i) arguments.push_back(platform::Utf8ToWide(argv[i]));
  *exit_code = found->second(arguments);
  return true;
}

}  // namespace veloxa::testing
