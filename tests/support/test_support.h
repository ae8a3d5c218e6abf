// Helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error_report.h"
#include "platform/process.h"

namespace veloxa::testing {

// A fresh, empty folder under the system's temporary folder, removed with
// everything in it when the object is destroyed.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& path() const { return path_; }
  // path() + separator + name.
  std::wstring File(const std::wstring& name) const;

 private:
  std::wstring path_;
};

// Points VELOXA_DATA_DIR and VELOXA_CACHE_DIR (and XDG_RUNTIME_DIR, where the
// POSIX build keeps its mutex lock files) at fresh temporary folders for its
// lifetime and restores the previous values afterwards. Every test program
// runs with one of these for its whole run; tests that need an empty data
// folder make their own.
class ScopedDataFolders {
 public:
  ScopedDataFolders();
  ~ScopedDataFolders();
  ScopedDataFolders(const ScopedDataFolders&) = delete;
  ScopedDataFolders& operator=(const ScopedDataFolders&) = delete;

  const std::wstring& data_base() const { return data_.path(); }
  const std::wstring& cache() const { return cache_.path(); }

 private:
  TempFolder data_;
  TempFolder cache_;
  TempFolder runtime_;
  std::wstring old_data_;
  std::wstring old_cache_;
  std::wstring old_runtime_;
};

// A file of the source tree (for example L"data/easylist.txt"), as a path this
// build's file functions open.
std::wstring SourcePath(const std::wstring& relative);

// A path of this machine's file system ("/tmp/x") as this build's file
// functions open it (under Wine: "Z:\\tmp\\x").
std::wstring HostPath(const std::wstring& path);

// A fresh folder on another file system than the folder `near`, for tests of
// moves across volumes: Linux's RAM-backed /dev/shm (Wine's Z:\dev\shm).
// Removed with its contents on destruction. When the machine has no such
// folder, path() is empty and why() says so (the test then skips).
class OtherVolumeFolder {
 public:
  explicit OtherVolumeFolder(const std::wstring& near);
  ~OtherVolumeFolder();
  OtherVolumeFolder(const OtherVolumeFolder&) = delete;
  OtherVolumeFolder& operator=(const OtherVolumeFolder&) = delete;

  const std::wstring& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  std::wstring path_;
  std::string why_;
};

// Takes every queued error report of this process.
std::vector<ErrorRecord> DrainErrors();
// Takes every queued error report; their "%2.2d%2.2d" keys, in order.
std::vector<std::wstring> DrainErrorKeys();

// Waits until a file exists (children and parents signal each other with
// files). True when it appeared within `timeout_ms`.
bool WaitForFile(const std::wstring& path, uint32_t timeout_ms = 20000);

// Child processes: a test program started with
//   --veloxa-child <name> [arguments...]
// runs the child function registered under <name> instead of the tests and
// exits with its result.
using ChildMain = std::function<int(const std::vector<std::wstring>& arguments)>;
bool RegisterChild(const std::string& name, ChildMain main);
// Starts this test program as the child <name>. 0 or a Windows error.
uint32_t StartChild(const std::string& name, const std::vector<std::wstring>& arguments,
                    platform::ChildProcess* child);

// The arguments that make this test program run the child function `name`
// with `arguments` (what StartChild passes).
std::vector<std::wstring> ChildArguments(const std::string& name,
                                         const std::vector<std::wstring>& arguments);

// Runs a child function if the command line asks for one; returns true and its
// exit code then. Called by main().
bool RunChildIfRequested(int argc, char** argv, int* exit_code);

}  // namespace veloxa::testing

// Defines a child entry point: VELOXA_TEST_CHILD(holder) { ...; return 0; }
// with `args` the child's arguments.
#define VELOXA_TEST_CHILD(name)                                         \
  static int VeloxaChild_##name(const std::vector<std::wstring>& args); \
  static const bool kVeloxaChildRegistered_##name =                     \
      ::veloxa::testing::RegisterChild(#name, VeloxaChild_##name);      \
  static int VeloxaChild_##name([[maybe_unused]] const std::vector<std::wstring>& args)
